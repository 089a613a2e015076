#!/usr/bin/env bash
# Builds the module and the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own virtual environment and build
# folder, and runs both test suites under them with leak detection on.
# Part of CI after the test command; takes a few minutes. Arguments go to
# pytest. TELVARO_SANITIZE_DIR moves the folders (default build/sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/stages.sh

dir=${TELVARO_SANITIZE_DIR:-$PWD/build/sanitize}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

stage 1 5 "GoogleTest for the native tests (Debian package libgtest-dev)"
debian_packages "$dir/apt.log" libgtest-dev

stage 2 5 "virtual environment $dir/venv with the build requirements"
venv_for_building "$dir/venv" "$dir/venv.log"

stage 3 5 "building telvaro and the native tests with the sanitizers (in $dir/build, log $dir/pip.log)"
build_with_tests "$dir/venv" "$dir/build" "$dir/pip.log" TELVARO_SANITIZE=address,undefined

# allocator_may_return_null: malloc returns null as it would without the
# sanitizer (NumPy then raises MemoryError) instead of stopping the process.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1

# The sanitizer's operator new reports a refused allocation as an error and
# stops instead of throwing std::bad_alloc, so the native test that makes the
# engine's allocations fail runs only in the plain build.
stage 4 5 "native engine tests under the sanitizers (log $dir/ctest.log)"
native_tests "$dir/venv" "$dir/build" "$dir/ctest.log" -E AllocationFailure

# The interpreter is not instrumented: the runtime is preloaded, with the C++
# library so that the sanitizer's exception interceptor finds it. Tests that
# need allocations to fail skip themselves when they see the preload. The
# consumer test is left out: it builds and runs an uninstrumented program
# with the system compiler, and those tools would run under the preload too.
stage 5 5 "Python tests under the sanitizers (log $dir/pytest.log)"
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# LeakSanitizer's tracer now and then crashes while it stops the threads at
# the Python process's exit ("Tracer caught signal 11 ... LeakSanitizer has
# encountered a fatal error", after every test passed): a fault of the
# sanitizer's runtime, not a finding, though that run's leak check is lost.
# Such a run counts as passed when the log holds no report of a leak, an
# address error or undefined behaviour and pytest's summary no failure.
tracer_crash_only() {
  local log=$1 summary
  summary=$(grep -E '^=+ .*[0-9]+ passed' "$log" | tail -n 1)
  grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
    grep -q "Tracer caught signal" "$log" &&
    ! grep -qE "ERROR: (LeakSanitizer|AddressSanitizer)|runtime error:" "$log" &&
    [ -n "$summary" ] && ! grep -qE "[0-9]+ (failed|errors?)" <<<"$summary"
}
if ! python_tests "$dir/pytest.log" env LD_PRELOAD="$preload" "$dir/venv/bin/python" -m pytest -v \
  -p no:cacheprovider --deselect tests/test_native_consumer.py "$@"; then
  tracer_crash_only "$dir/pytest.log" || exit 1
  echo "      every test passed; LeakSanitizer's tracer crashed at the process's exit (counted as passed)"
fi
