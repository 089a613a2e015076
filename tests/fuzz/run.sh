#!/usr/bin/env bash
# Builds the engine and tests/fuzz/fuzz_engine.cpp with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the fuzzer for a
# bounded time (first argument, seconds, default 300) and prints how many
# inputs it ran and what it found. Not part of CI: its time is open-ended.
# TELVARO_FUZZ_DIR moves the build and corpus (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/stages.sh
seconds=${1:-300}
dir=${TELVARO_FUZZ_DIR:-$PWD/build/fuzz}

# clang, its fuzzer runtime and its OpenMP runtime come from Debian's packages.
echo "clang 14 with libFuzzer (Debian packages)"
debian_packages "$dir/apt.log" clang-14 libclang-rt-14-dev libomp-14-dev
echo "building the engine and the fuzzer in $dir"

# Baseline kernels only: the instruction-set versions give the same bits, and
# their run-time check names x86-64 levels that clang 14 does not know.
cmake -S . -B "$dir/engine" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTELVARO_HAS_X86_64_V4=OFF -DTELVARO_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
cmake --build "$dir/engine" --target telvaro -j "$(nproc)"
clang++-14 -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I include tests/fuzz/fuzz_engine.cpp -L "$dir/engine" -ltelvaro \
  -Wl,-rpath,"$dir/engine" -o "$dir/fuzz_engine"

mkdir -p "$dir/corpus" "$dir/findings"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
status=0
OMP_NUM_THREADS=2 "$dir/fuzz_engine" -max_total_time="$seconds" -max_len=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/findings/" "$dir/corpus" 2>"$dir/fuzz.log" || status=$?
grep -E "^stat::number_of_executed_units|^Done" "$dir/fuzz.log" || true
echo "corpus: $(ls "$dir/corpus" | wc -l) inputs; findings: $(ls "$dir/findings" | wc -l) (in $dir/findings, log $dir/fuzz.log)"
exit $status
