#!/usr/bin/env bash
# Builds the module and the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own virtual environment and build
# folders, and runs both test suites under them with leak detection on.
# Arguments go to pytest. TELVARO_SANITIZE_DIR moves the folders (default
# build/sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
dir=${TELVARO_SANITIZE_DIR:-$PWD/build/sanitize}
sanitizers=address,undefined
mkdir -p "$dir"
[ -x "$dir/venv/bin/python" ] || "$python" -m venv "$dir/venv"
venv_python="$dir/venv/bin/python"
"$venv_python" -m pip install -q --upgrade pip
"$venv_python" -m pip install -q -Ccmake.define.TELVARO_SANITIZE=$sanitizers \
  -Ccmake.define.TELVARO_WERROR=ON -Cbuild-dir="$dir/wheel" ".[test]"

# GoogleTest comes from Debian's packages.
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq libgtest-dev >/dev/null
fi

cmake -S . -B "$dir/native" -DTELVARO_BUILD_TESTS=ON -DTELVARO_WERROR=ON \
  -DTELVARO_SANITIZE=$sanitizers -DPython_EXECUTABLE="$venv_python" >/dev/null
cmake --build "$dir/native" -j "$(nproc)"

# allocator_may_return_null: malloc returns null as it would without the
# sanitizer (NumPy then raises MemoryError) instead of stopping the process.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1
# The sanitizer's operator new reports a refused allocation as an error and
# stops instead of throwing std::bad_alloc, so the native test that makes the
# engine's allocations fail runs only in the plain build.
ctest --test-dir "$dir/native" --output-on-failure -j "$(nproc)" -E AllocationFailure

# The interpreter is not instrumented: the runtime is preloaded, with the C++
# library so that the sanitizer's exception interceptor finds it. Tests that
# need allocations to fail skip themselves when they see the preload. The
# consumer test is left out: it builds and runs an uninstrumented program
# with the system compiler, and those tools would run under the preload too.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" "$venv_python" -m pytest -q -p no:cacheprovider \
  --deselect tests/test_native_consumer.py "$@"
