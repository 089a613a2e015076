# Helpers of the test scripts (source it): numbered stages, quiet commands
# that still show they are alive, and Debian packages installed only after
# saying so.

# stage N TOTAL TEXT: the one line that opens a stage.
stage() {
  echo "[$1/$2] $3"
}

# Every TELVARO_HEARTBEAT seconds (default 15) while a logged command runs:
# how long it has run and the log's last line (a build step, the last test),
# without folder names.
_heartbeat() {
  local log=$1 parent=$2 start=$SECONDS last nap
  # The pause is killed with the heartbeat and holds no output open, so
  # that whoever reads this script's output sees it end with the command.
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  while :; do
    sleep "${TELVARO_HEARTBEAT:-15}" >/dev/null 2>&1 &
    nap=$!
    wait "$nap"
    kill -0 "$parent" 2>/dev/null || return 0
    last=$(grep -a . "$log" 2>/dev/null | tail -n 1 | sed -E 's#(^| )[^][ ]*/#\1#g; s/^ +//' | cut -c 1-90)
    echo "      ... $((SECONDS - start)) s${last:+: ${last% }}"
  done
}

# logged LOG COMMAND...: runs COMMAND with its output in LOG; on failure
# prints the end of LOG and returns COMMAND's status. The command runs in
# the foreground, so that Ctrl-C stops it.
logged() {
  local log=$1 status=0 beat
  shift
  mkdir -p "$(dirname "$log")"
  : >"$log"
  _heartbeat "$log" $$ &
  beat=$!
  "$@" >"$log" 2>&1 || status=$?
  kill "$beat" 2>/dev/null || true
  wait "$beat" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "      failed (exit status $status); the end of $log:"
    tail -n 40 "$log" | sed 's/^/      | /'
  fi
  return "$status"
}

# debian_packages LOG PACKAGE...: installs the packages that are missing with
# apt-get, system-wide (as root or through sudo), after saying which.
debian_packages() {
  local log=$1 missing=() package sudo_cmd=""
  shift
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "      already installed: $*"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "      installing system-wide with ${sudo_cmd:+sudo }apt-get: ${missing[*]}"
  logged "$log" $sudo_cmd apt-get update -qq
  logged "$log" $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# venv_for_building VENV LOG: the virtual environment VENV (created if
# missing) with what building the package needs. Builds then run without
# pip's build isolation, so that the paths in their build folder stay the
# same and a second run rebuilds only what changed.
venv_for_building() {
  local venv=$1 log=$2 requirements
  [ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
  # Config settings need pip 23.1 or later.
  "$venv/bin/python" -c "import pip, sys; sys.exit(int(pip.__version__.split('.')[0]) < 23)" ||
    logged "$log" "$venv/bin/python" -m pip install --upgrade pip
  mapfile -t requirements < <("$venv/bin/python" tests/build_requirements.py static)
  logged "$log" "$venv/bin/python" -m pip install "${requirements[@]}"
  # CMake and Ninja too, when the ones on the PATH are missing or too old.
  mapfile -t requirements < <("$venv/bin/python" tests/build_requirements.py dynamic)
  [ ${#requirements[@]} -eq 0 ] || logged "$log" "$venv/bin/python" -m pip install "${requirements[@]}"
}

# build_with_tests VENV BUILD LOG [CMAKE_DEFINE=VALUE...]: builds the package
# with the native tests in BUILD and installs it with its test extras into
# VENV; warnings in telvaro's own code are errors.
build_with_tests() {
  local venv=$1 build=$2 log=$3 define settings=()
  shift 3
  for define in TELVARO_WERROR=ON TELVARO_BUILD_TESTS=ON "$@"; do
    settings+=("--config-settings=cmake.define.$define")
  done
  # The build backend imports every installed package that offers CMake
  # prefixes, telvaro too; an earlier sanitized telvaro cannot be imported
  # without the sanitizer's runtime preloaded, so it goes first.
  logged "$log" "$venv/bin/python" -m pip uninstall -y telvaro
  logged "$log" "$venv/bin/python" -m pip install -v --no-build-isolation \
    --config-settings=build-dir="$build" "${settings[@]}" ".[test,dask]"
}

# native_tests VENV BUILD LOG [CTEST_ARGUMENT...]: runs the native tests built
# in BUILD and prints ctest's summary.
native_tests() {
  local venv=$1 build=$2 log=$3
  shift 3
  logged "$log" "$venv/bin/ctest" --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
  # ctest's and pytest's closing lines are shown as they are.
  grep -E "tests passed|tests failed" "$log"
}

# python_tests LOG COMMAND...: runs COMMAND, which runs pytest -v, and prints
# pytest's summary.
python_tests() {
  local log=$1
  shift
  logged "$log" "$@"
  tail -n 1 "$log"
}
