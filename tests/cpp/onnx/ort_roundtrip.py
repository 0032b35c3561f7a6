"""ONNX Runtime accepts the node-test models that our loader accepts, and their re-encoded forms.

Runs the load tool over every 7th model of the onnx package's node tests, then opens each model the
tool loaded with onnxruntime. A model ONNX Runtime cannot run for want of a kernel or operator schema
counts as unsupported, not as a disagreement. Each model onnxruntime accepts whose graph inputs and outputs
are tensors must also be accepted in the form our model encoder wrote back, and give the same outputs
on the test's first data set.
Exits 1 on any other disagreement.
"""

import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime as ort
from onnx import numpy_helper

UNSUPPORTED = ("NOT_IMPLEMENTED", "Could not find an implementation", "is not a registered function/op",
               "No Op registered", "No opset import for domain", "not supported", "Unsupported")


def _inputs(session, model_path):
    """The first data set's inputs by name, or None when they are not plain tensors."""
    files = sorted(glob.glob(os.path.join(os.path.dirname(model_path), "test_data_set_0", "input_*.pb")))
    names = [i.name for i in session.get_inputs()]
    if len(files) != len(names):
        return None
    feeds = {}
    for name, path in zip(names, files):
        tensor = onnx.TensorProto()
        with open(path, "rb") as f:
            tensor.ParseFromString(f.read())
        if not tensor.data_type:
            return None
        feeds[name] = numpy_helper.to_array(tensor)
    return feeds


def _tensor_io(path):
    """Whether every graph input and output is a tensor: the graph IR keeps no other value types."""
    graph = onnx.load(path, load_external_data=False).graph
    return all(v.type.HasField("tensor_type") for v in list(graph.input) + list(graph.output))


def _same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype.kind in "fc":
        return bool(np.array_equal(a, b, equal_nan=True))
    return bool(np.array_equal(a, b))


def main(argv):
    tool = argv[1]
    root = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node")
    names = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "model.onnx")))
    sample = [os.path.join(root, d, "model.onnx") for d in names[::7]]
    ort.set_default_logger_severity(4)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    accepted = unsupported = ran = 0
    disagreements = []
    with tempfile.TemporaryDirectory() as encoded_dir:
        out = subprocess.run([tool, "--encode", encoded_dir, *sample], check=True, capture_output=True, text=True).stdout
        loaded = [line[3:] for line in out.splitlines() if line.startswith("OK ")]
        for path in loaded:
            name = os.path.basename(os.path.dirname(path))
            try:
                session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
                accepted += 1
            except Exception as e:  # noqa: BLE001 - every rejection is classified below
                text = str(e)
                if any(marker in text for marker in UNSUPPORTED):
                    unsupported += 1
                else:
                    disagreements.append(f"{name}: {text.splitlines()[0][:200]}")
                continue
            if not _tensor_io(path):
                continue
            try:
                encoded = ort.InferenceSession(os.path.join(encoded_dir, name + ".onnx"), options,
                                               providers=["CPUExecutionProvider"])
            except Exception as e:  # noqa: BLE001
                disagreements.append(f"{name} (encoded): {str(e).splitlines()[0][:200]}")
                continue
            feeds = _inputs(session, path)
            if feeds is None:
                continue
            try:
                expected = session.run(None, feeds)
            except Exception:  # noqa: BLE001 - a test input the runtime cannot take; nothing to compare
                continue
            got = encoded.run(None, feeds)
            ran += 1
            if len(got) != len(expected) or not all(_same(a, b) for a, b in zip(expected, got)):
                disagreements.append(f"{name} (encoded): outputs differ")
    print(f"sampled {len(sample)}, loaded {len(loaded)}, onnxruntime accepted {accepted}, unsupported {unsupported}, "
          f"encoded models run {ran}")
    for d in disagreements:
        print("DISAGREE", d)
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
