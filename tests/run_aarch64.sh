#!/usr/bin/env bash
# Cross-builds the engine and its native tests for 64-bit ARM Linux with
# Debian's toolchain and runs the tests under qemu-user: the NEON kernels
# against the baseline and the plain walks, and the engine's joins on the
# version chosen by default and on the baseline. The Python package is not
# built. Part of CI after the sanitizer run; takes a few minutes.
# TELVARO_AARCH64_DIR moves the folder (default build/aarch64).
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/stages.sh

dir=${TELVARO_AARCH64_DIR:-$PWD/build/aarch64}
toolchain=$PWD/cmake/toolchain-aarch64-linux-gnu.cmake
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# CMake and Python: those tests/run.sh set up in .venv, where there is one.
[ -x .venv/bin/cmake ] && export PATH=$PWD/.venv/bin:$PATH

stage 1 5 "cross compiler, qemu-user and GoogleTest's sources (Debian packages)"
packages=(g++-aarch64-linux-gnu qemu-user libgtest-dev make)
command -v cmake >/dev/null || packages+=(cmake)
debian_packages "$dir/apt.log" "${packages[@]}"

# Built from the sources Debian's libgtest-dev carries, with the cross
# compiler, into the build folder: nothing of the build machine changes.
stage 2 5 "GoogleTest for aarch64 from /usr/src/googletest (log $dir/googletest.log)"
# (Steps joined with &&: a function run by `logged` does not stop at a
# failed step by itself.)
build_googletest() {
  cmake -S /usr/src/googletest -B "$dir/googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$dir/googletest" -DBUILD_GMOCK=OFF &&
    cmake --build "$dir/googletest-build" &&
    cmake --install "$dir/googletest-build"
}
logged "$dir/googletest.log" build_googletest

stage 3 5 "building the engine and the native tests for aarch64 (in $dir/build, log $dir/build.log)"
build_engine() {
  cmake -S . -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DTELVARO_BUILD_PYTHON=OFF \
    -DTELVARO_BUILD_TESTS=ON -DTELVARO_WERROR=ON \
    -DGTest_DIR="$dir/googletest/lib/cmake/GTest" &&
    cmake --build "$dir/build"
}
logged "$dir/build.log" build_engine

# ctest runs each test under the emulator the toolchain names. Every test
# compares every kernel version built with the baseline, whichever is
# active; the second run puts the engine's own joins on the baseline.
stage 4 5 "native engine tests under qemu-aarch64, default kernel version (log $dir/ctest.log)"
logged "$dir/ctest.log" ctest --test-dir "$dir/build" --output-on-failure -j "$(nproc)"
grep -E "tests passed|tests failed" "$dir/ctest.log"

stage 5 5 "the same with TELVARO_ISA=baseline (log $dir/ctest-baseline.log)"
logged "$dir/ctest-baseline.log" env TELVARO_ISA=baseline \
  ctest --test-dir "$dir/build" --output-on-failure -j "$(nproc)"
grep -E "tests passed|tests failed" "$dir/ctest-baseline.log"
