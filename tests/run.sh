#!/usr/bin/env bash
# Installs what the tests need, builds the package and the native tests, and
# runs every test (native and Python), then all of them again under the
# sanitizers. Fails on any failed test and on compiler warnings in telvaro's
# own code.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
venv_python="$PWD/.venv/bin/python"
"$venv_python" -m pip install -q --upgrade pip
"$venv_python" -m pip install -q -Ccmake.define.TELVARO_WERROR=ON ".[test,dask]"

# GoogleTest comes from Debian's packages.
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libgtest-dev >/dev/null
fi

cmake -S . -B build/native -DTELVARO_BUILD_TESTS=ON -DTELVARO_WERROR=ON \
  -DPython_EXECUTABLE="$venv_python" >/dev/null
cmake --build build/native -j "$(nproc)"
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

"$venv_python" -m pytest -q "$@"

# The same suites once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
bash tests/run_sanitizers.sh
