#!/usr/bin/env bash
# The test command: installs what the tests need, builds the package and the
# native tests in one build (build/test, kept between runs so that only what
# changed is rebuilt) and runs every test, native and Python. Fails on any
# failed test and on compiler warnings in telvaro's own code. Arguments go
# to pytest.
#
# The sanitizer run (tests/run_sanitizers.sh) and the fuzzer
# (tests/fuzz/run.sh) are separate commands.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/stages.sh

build=build/test
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

stage 1 5 "GoogleTest for the native tests (Debian package libgtest-dev)"
debian_packages "$build/apt.log" libgtest-dev

stage 2 5 "virtual environment .venv with the build requirements"
venv_for_building .venv "$build/venv.log"

stage 3 5 "building telvaro and the native tests into .venv (in $build, log $build/pip.log)"
build_with_tests .venv "$build" "$build/pip.log"

# The engine's own tests compare every kernel version with the baseline and
# with brute force; the whole suite then runs once more on each version
# this processor has (TELVARO_ISA), the Python tests' digest check too.
mapfile -t versions < <(env -u TELVARO_ISA .venv/bin/python -c \
  "import telvaro; i = telvaro.info(); print(' '.join(i.available)); print(', '.join(v for v in ('avx512', 'avx2', 'neon') if v not in i.available) or 'none')")
stage 4 5 "native engine tests, once per kernel version this processor runs (ctest, logs $build/ctest-*.log)"
echo "      kernel versions checked: ${versions[0]// /, }; not on this processor: ${versions[1]}"
for isa in ${versions[0]}; do
  echo "      $isa:"
  TELVARO_ISA=$isa native_tests .venv "$build" "$build/ctest-$isa.log"
done

stage 5 5 "Python tests (pytest, log $build/pytest.log)"
python_tests "$build/pytest.log" .venv/bin/python -m pytest -v "$@"
