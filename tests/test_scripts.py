"""The helpers of the test scripts: a quiet command still shows it is alive,
failures show their log, and nothing is installed system-wide unannounced."""

import os
import re
import subprocess
from pathlib import Path

STAGES = Path(__file__).with_name("stages.sh")


def bash(script, tmp_path, path_dirs=(), **env):
    environment = {**os.environ, **env}
    # The sanitizer run preloads its runtime; the shell and its tools are
    # not what it checks.
    environment.pop("LD_PRELOAD", None)
    environment["PATH"] = os.pathsep.join([*map(str, path_dirs), environment["PATH"]])
    return subprocess.run(["bash", "-c", f"set -euo pipefail; source {STAGES}; {script}"],
                          cwd=tmp_path, env=environment, capture_output=True, text=True, timeout=60)


def test_logged_command_reports_progress_and_shows_its_log_on_failure(tmp_path):
    slow = "echo '  [3/9] Building CXX object CMakeFiles/x.dir/src/join/kernels.cpp.o'; sleep 4"
    result = bash(f'logged log/out.txt bash -c "{slow}"', tmp_path, TELVARO_HEARTBEAT="1")
    assert result.returncode == 0, result.stderr
    # How many beats come, and at which second, depends on the machine's
    # load (the first came at 2 s under the sanitizers once); what each says
    # does not.
    beats = result.stdout.splitlines()
    assert beats and all(
        re.fullmatch(r"      \.\.\. \d+ s: \[3/9\] Building CXX object kernels\.cpp\.o", b)
        for b in beats), beats
    seconds = [int(b.split()[1]) for b in beats]
    assert seconds == sorted(seconds) and seconds[0] >= 1
    result = bash('logged out.txt bash -c "echo compiler says no; exit 3"', tmp_path)
    assert result.returncode == 3
    assert result.stdout.splitlines() == ["      failed (exit status 3); the end of out.txt:",
                                          "      | compiler says no"]


def fake_tools(tmp_path, installed, uid):
    """dpkg, id, sudo and apt-get stand-ins that record what was run."""
    tools = tmp_path / "bin"
    tools.mkdir()
    scripts = {
        "dpkg": f'[ "$2" = "{installed}" ]',
        "id": f"echo {uid}",
        "sudo": 'echo "sudo $*" >> "$RECORD"; "$@"',
        "apt-get": 'echo "apt-get $*" >> "$RECORD"',
    }
    for name, body in scripts.items():
        (tools / name).write_text(f"#!/bin/sh\n{body}\n")
        (tools / name).chmod(0o755)
    return tools


def test_debian_packages_says_what_it_installs_system_wide(tmp_path):
    record = tmp_path / "record"
    tools = fake_tools(tmp_path, installed="libfoo-dev", uid=1000)
    result = bash("debian_packages apt.log libfoo-dev libbar-dev", tmp_path, [tools], RECORD=str(record))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "      installing system-wide with sudo apt-get: libbar-dev\n"
    assert record.read_text().splitlines() == [
        "sudo apt-get update -qq", "apt-get update -qq",
        "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libbar-dev",
        "apt-get install -y -qq libbar-dev"]
    record.unlink()
    result = bash("debian_packages apt.log libfoo-dev", tmp_path, [tools], RECORD=str(record))
    assert result.stdout == "      already installed: libfoo-dev\n" and not record.exists()
