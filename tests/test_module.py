"""Module definition, lifecycle functions, argument conversion and messages."""

import re

import numpy as np
import pytest

import _telvaro

NOT_INIT = "telvaro not initialized. Call initialize() first."
ALREADY = "telvaro already initialized. Call finalize() first."
IN1 = "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu', writable=False]"
IN2 = "numpy.ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
OUT1 = "numpy.ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
OUT2 = "numpy.ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
NORMALIZE = ("normalize: If True (default), use Z-normalized Euclidean distance. "
             "If False, use raw Euclidean distance.")


def docstring(*lines):
    """The module's docstring layout: leading newline, text at 8 spaces,
    entries under Args/Returns at 10, closing newline plus four spaces."""
    body = []
    for line in lines:
        if line == "":
            body.append("")
        elif line.startswith("  "):
            body.append(" " * 8 + line)
        else:
            body.append(" " * 8 + line)
    return "\n" + "\n".join(body) + "\n    "


EXPECTED = {
    "initialize": ("initialize() -> None",
                   docstring("Initialize the telvaro backend.", "",
                             "Initializes all available devices and selects device 0.")),
    "finalize": ("finalize() -> None", docstring("Finalize the telvaro backend.")),
    "get_device_count": ("get_device_count() -> int", docstring(
        "Get the number of available devices.", "", "Returns:",
        "  Number of available devices (accelerator: number of accelerator devices, CPU: always 1)")),
    "use_device": ("use_device(device: int) -> None", docstring(
        "Switch to the specified device.", "",
        "The device is selected per thread. Threads that have not called use_device() use device 0.",
        "", "Args:", "  device: Device ID to use")),
    "get_current_device": ("get_current_device() -> int", docstring(
        "Get the device ID selected for the calling thread.", "", "Returns:",
        "  Currently selected device ID")),
    "sliding_dot_product": (f"sliding_dot_product(T: {IN1}, Q: {IN1}) -> {OUT1}", docstring(
        "Compute the sliding dot product between time series T and Q.", "", "Args:",
        "  T: Time series", "  Q: Time series", "", "Returns:", "  Sliding dot product")),
    "compute_mean_std": (f"compute_mean_std(T: {IN1}, m: int) -> tuple[{OUT1}, {OUT1}]", docstring(
        "Compute the mean and standard deviation of every subsequence in time series T.", "",
        "Args:", "  T: Time series", "  m: Window size", "", "Returns:",
        "  Tuple of mean and standard deviation")),
    "selfjoin": (f"selfjoin(T: {IN1}, m: int, normalize: bool = True) -> {OUT1}", docstring(
        "Compute the matrix profile for time series T.", "",
        "The computation is parallelized over all cores of the device. To compute the matrix",
        "profiles of many time series, selfjoin_batch() is faster.", "", "Args:",
        "  T: Time series", "  m: Window size", "  " + NORMALIZE, "", "Returns:",
        "  Matrix profile")),
    "selfjoin_batch": (f"selfjoin_batch(T: {IN2}, m: int, normalize: bool = True) -> {OUT2}", docstring(
        "Compute the matrix profiles for a batch of time series of the same length.", "",
        "Time series are processed in parallel, which is faster than calling selfjoin() for each",
        "time series when there are many of them.", "", "Args:",
        "  T: 2D array where each row is a time series", "  m: Window size", "  " + NORMALIZE,
        "", "Returns:",
        "  2D array where each row is the matrix profile of the corresponding time series")),
    "abjoin": (f"abjoin(T1: {IN1}, T2: {IN1}, m: int, normalize: bool = True) -> {OUT1}", docstring(
        "Compute the matrix profile between time series T1 and T2.", "",
        "The computation is parallelized over all cores of the device.", "", "Args:",
        "  T1: Time series", "  T2: Time series", "  m: Window size", "  " + NORMALIZE, "",
        "Returns:", "  Matrix profile")),
}


@pytest.mark.parametrize("name", list(EXPECTED))
def test_signature_and_docstring(name):
    signature, doc = EXPECTED[name]
    assert getattr(_telvaro, name).__doc__ == signature + "\n" + doc


def test_module_attributes_in_registration_order():
    assert re.fullmatch(r"[^\n]*matrix profiles[^\n]*", _telvaro.__doc__)
    own = [k for k in vars(_telvaro) if not (k.startswith("__") and k.endswith("__"))]
    assert own == list(EXPECTED) + ["_cleanup"]


def test_lifecycle_state_table(run_python):
    result = run_python(f"""
        import _telvaro as t
        def err(f, *a):
            try:
                f(*a)
            except Exception as e:
                return type(e).__name__ + ": " + str(e)
        assert err(t.get_device_count) == "RuntimeError: {NOT_INIT}"
        assert err(t.get_current_device) == "RuntimeError: {NOT_INIT}"
        assert err(t.use_device, 0) == "RuntimeError: {NOT_INIT}"
        assert err(t.finalize) == "RuntimeError: telvaro not initialized."
        assert t.initialize() is None
        assert (t.get_device_count(), t.get_current_device()) == (1, 0)
        assert err(t.initialize) == "RuntimeError: {ALREADY}"
        assert t.get_device_count() == 1          # still initialized
        assert t.finalize() is None
        assert err(t.get_device_count) == "RuntimeError: {NOT_INIT}"
        t.initialize(); t.finalize(); t.initialize(); t.finalize()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize("initialize", [False, True])
@pytest.mark.parametrize("device", ["0", 0.0, None, 2**31, -(2**31) - 1, b"0"])
def test_use_device_rejects_non_integers(device, initialize, run_python):
    result = run_python(f"""
        import _telvaro as t
        if {initialize}: t.initialize()
        try:
            t.use_device({device!r})
        except TypeError as e:
            print("TypeError", "incompatible function arguments" in str(e))
    """)
    assert result.stdout == "TypeError True\n", result.stderr


def test_use_device(initialized):
    t = initialized
    assert t.use_device(0) is None
    assert t.use_device(device=0) is None
    assert t.use_device(np.int64(0)) is None  # objects with __index__
    for device in (1, -1, True):  # True counts as device 1
        with pytest.raises(RuntimeError, match=r"^CPU backend only supports device 0\.$"):
            t.use_device(device)
    with pytest.raises(TypeError):
        t.use_device()
    with pytest.raises(TypeError):
        t.use_device(0, 1)


def test_deleting_cleanup_finalizes_at_once(run_python):
    result = run_python("""
        import _telvaro as t
        t.initialize()
        del t._cleanup
        try:
            t.finalize()
        except RuntimeError as e:
            print(e)
        t.initialize()   # a fresh start still works
        t.finalize()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "telvaro not initialized.\n"


@pytest.mark.parametrize("finalize_first", [False, True])
def test_interpreter_exits_cleanly(finalize_first, run_python):
    result = run_python(f"""
        import _telvaro as t
        t.initialize()
        if {finalize_first}: t.finalize()
    """)
    assert (result.returncode, result.stderr) == (0, "")


def test_teardown_finalizes_the_backend_exactly_once(tmp_path, run_python):
    """The capsule's cleanup calls the backend's finalize only while the
    module is initialized; observed through the engine library with ctypes."""
    result = run_python("""
        import ctypes, gc, sys, _telvaro as t, telvaro
        lib = ctypes.CDLL(telvaro.cmake_prefix() + "/lib/libtelvaro.so")
        t.initialize()
        capsule = t._cleanup
        del t._cleanup           # nothing else refers to it ... but we do
        del capsule              # now it is destroyed: backend finalized
        gc.collect()
        # The backend is stopped: starting it directly works exactly once.
        init = lib._ZN7telvaro10initializeEv
        init()
        print("restarted")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "restarted\n"


def test_second_init_call_returns_the_same_definition(run_python):
    result = run_python("""
        import ctypes, _telvaro
        lib = ctypes.PyDLL(_telvaro.__file__)
        lib.PyInit__telvaro.restype = ctypes.py_object
        a = lib.PyInit__telvaro(); b = lib.PyInit__telvaro()
        print(a is b, type(a).__name__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True moduledef\n"
