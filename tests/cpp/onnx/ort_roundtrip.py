"""ONNX Runtime accepts the node-test models that our loader accepts.

Runs the load tool over every 7th model of the onnx package's node tests, then opens each model the
tool loaded with onnxruntime. A model ONNX Runtime cannot run for want of a kernel or operator schema
counts as unsupported, not as a disagreement. Exits 1 on any other disagreement.
"""

import os
import subprocess
import sys

import onnx
import onnxruntime as ort

UNSUPPORTED = ("NOT_IMPLEMENTED", "Could not find an implementation", "is not a registered function/op",
               "No Op registered", "No opset import for domain", "not supported", "Unsupported")


def main(argv):
    tool = argv[1]
    root = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node")
    names = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "model.onnx")))
    sample = [os.path.join(root, d, "model.onnx") for d in names[::7]]
    out = subprocess.run([tool, *sample], check=True, capture_output=True, text=True).stdout.splitlines()
    loaded = [line[3:] for line in out if line.startswith("OK ")]
    ort.set_default_logger_severity(4)
    accepted = unsupported = 0
    disagreements = []
    for path in loaded:
        try:
            ort.InferenceSession(path, providers=["CPUExecutionProvider"])
            accepted += 1
        except Exception as e:  # noqa: BLE001 - every rejection is classified below
            text = str(e)
            if any(marker in text for marker in UNSUPPORTED):
                unsupported += 1
            else:
                disagreements.append(f"{os.path.basename(os.path.dirname(path))}: {text.splitlines()[0][:200]}")
    print(f"sampled {len(sample)}, loaded {len(loaded)}, onnxruntime accepted {accepted}, unsupported {unsupported}")
    for d in disagreements:
        print("DISAGREE", d)
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
