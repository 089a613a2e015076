#!/usr/bin/env bash
# Benchmarks telvaro against its peers (STUMPY, pyscamp) in an environment of
# its own, benchmarks/.venv: first checks that their results agree with
# telvaro's (tests/test_peers.py), then times all three at 1 and 2 threads
# and writes the table to benchmarks/peers.md.
#
#   bash benchmarks/run.sh            # full sizes
#   bash benchmarks/run.sh --quick    # smaller sizes, a smoke test
#
# The peers are dependencies of the benchmarks only. A peer that fails to
# install is left out: its tests are skipped and it has no rows.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-python3}
venv=benchmarks/.venv
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)

"${pip[@]}" --upgrade pip
# telvaro is rebuilt from the working tree on every run, in a build directory
# of its own so that it never races with a developer's build/.
CMAKE_BUILD_PARALLEL_LEVEL=2 "${pip[@]}" --force-reinstall --no-deps \
  -Cbuild-dir="$venv/build/{wheel_tag}" .
# telvaro's own dependencies (installed above without them) and the tests'.
"${pip[@]}" numpy tqdm pytest

"${pip[@]}" stumpy || echo "warning: STUMPY could not be installed; it is left out" >&2

if ! "$venv/bin/python" -c "import pyscamp" 2>/dev/null; then
  # pyscamp builds SCAMP with CMake and would pick up nvcc where one is
  # installed; FORCE_NO_CUDA gives the CPU-only build. Its setup.py hard-codes
  # four build jobs: a make that appends -j2 (the last -j wins) keeps the
  # build at two.
  shim=$(mktemp -d)
  printf '#!/bin/sh\nexec %s "$@" -j2\n' "$(command -v make)" > "$shim/make"
  chmod +x "$shim/make"
  FORCE_NO_CUDA=1 PYSCAMP_ADD_CMAKE_ARGS="-DCMAKE_MAKE_PROGRAM=$shim/make" \
    "${pip[@]}" --no-binary pyscamp --no-cache-dir pyscamp \
    || echo "warning: pyscamp could not be built; it is left out" >&2
  rm -rf "$shim"
fi

# A fast wrong answer is not worth timing: a disagreement stops the run here.
"$venv/bin/python" -m pytest -v tests/test_peers.py
# compare.py sets each measurement's thread count itself.
exec "$venv/bin/python" benchmarks/compare.py "$@"
