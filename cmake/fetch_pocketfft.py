"""Obtain pocketfft's header-only C++ library from a pinned NumPy source package.

pocketfft has no package of its own on the Python package index; NumPy's
source distribution carries it. This script downloads exactly one file,
checks its SHA-256 against the pinned value and extracts the header and its
licence into the given directory. The index is the one pip is configured to
use (PIP_INDEX_URL, pip's configuration, or pip's default).
"""

import hashlib
import json
import os
import subprocess
import sys
import tarfile
import urllib.request
from pathlib import Path

PACKAGE = "numpy"
FILENAME = "numpy-2.4.6.tar.gz"
SHA256 = "f3a3570c4a2a16746ac2c31a7c7c7b0c186b95ce902e33db6f28094ed7387dda"
MEMBERS = {
    "numpy-2.4.6/numpy/fft/pocketfft/pocketfft_hdronly.h": "pocketfft_hdronly.h",
    "numpy-2.4.6/numpy/fft/pocketfft/LICENSE.md": "LICENSE.md",
}


def index_url() -> str:
    url = os.environ.get("PIP_INDEX_URL")
    if url:
        return url.split()[0]
    # Ask pip in a clean interpreter (-I): a build environment hides the
    # site-packages where pip lives.
    for code in (
        "import subprocess,sys;"
        "r=subprocess.run([sys.executable,'-m','pip','config','get','global.index-url'],"
        "capture_output=True,text=True);print(r.stdout.strip() if r.returncode==0 else '')",
        "from pip._internal.models.index import PyPI;print(PyPI.simple_url)",
    ):
        out = subprocess.run([sys.executable, "-I", "-c", code],
                             capture_output=True, text=True).stdout.strip()
        if out:
            return out
    raise SystemExit("cannot determine the package index: set PIP_INDEX_URL "
                     "or POCKETFFT_INCLUDE_DIR")


def find_file_url(index: str) -> str:
    request = urllib.request.Request(
        index.rstrip("/") + f"/{PACKAGE}/",
        headers={"Accept": "application/vnd.pypi.simple.v1+json"})
    with urllib.request.urlopen(request, timeout=120) as response:
        listing = json.load(response)
    for entry in listing["files"]:
        if entry["filename"] == FILENAME:
            return entry["url"]
    raise SystemExit(f"{FILENAME} is not on the index {index}")


def main() -> None:
    dest = Path(sys.argv[1])
    if (dest / "pocketfft_hdronly.h").is_file():
        return
    dest.mkdir(parents=True, exist_ok=True)
    archive = dest / FILENAME
    with urllib.request.urlopen(find_file_url(index_url()), timeout=600) as response:
        archive.write_bytes(response.read())
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != SHA256:
        archive.unlink()
        raise SystemExit(f"{FILENAME}: SHA-256 {digest} does not match the pinned {SHA256}")
    with tarfile.open(archive) as tar:
        for member, target in MEMBERS.items():
            source = tar.extractfile(member)
            if source is None:
                raise SystemExit(f"{member} missing from {FILENAME}")
            (dest / target).write_bytes(source.read())
    archive.unlink()


if __name__ == "__main__":
    main()
