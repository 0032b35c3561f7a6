"""Run generative ONNX models with ONNX Runtime, on the command line and as an OpenAI-compatible server."""

import ctypes
import glob
import importlib.util
import os
import sys

_ort_handle = None


def _onnxruntime_library():
    """Path of the ONNX Runtime shared library shipped by the installed `onnxruntime` package, or None."""
    spec = importlib.util.find_spec("onnxruntime")
    if spec is None or not spec.submodule_search_locations:
        return None
    for root in spec.submodule_search_locations:
        capi = os.path.join(root, "capi")
        names = sorted(glob.glob(os.path.join(capi, "libonnxruntime.so*")))
        names += sorted(glob.glob(os.path.join(capi, "libonnxruntime*.dylib")))
        names += sorted(glob.glob(os.path.join(capi, "onnxruntime.dll")))
        if names:
            return names[0]
    return None


def preload_onnxruntime():
    """Loads ONNX Runtime with process-global symbols so the native module finds `OrtGetApiBase`."""
    global _ort_handle
    if _ort_handle is not None:
        return _ort_handle
    path = os.environ.get("CORVANE_ORT_DYLIB") or _onnxruntime_library()
    if path is None:
        raise RuntimeError(
            "ONNX Runtime is not installed: corvane needs the 'onnxruntime' Python package "
            "(pip install onnxruntime)"
        )
    _ort_handle = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
    return _ort_handle


try:
    preload_onnxruntime()
except (RuntimeError, OSError):
    pass  # main() reports it; `version` works without it

from ._corvane_server import __version__, _run_cli  # noqa: E402


def main():
    try:
        preload_onnxruntime()
    except (RuntimeError, OSError) as e:
        sys.stderr.write(f"error: {e}\n")
        sys.exit(1)
    sys.exit(_run_cli(sys.argv))


__all__ = ["__version__", "_run_cli", "main", "preload_onnxruntime"]
