"""Counts, per operator, the node-test outputs that the onnx package's own shape inference
(infer_shapes with strict_mode=False and data_prop=True) infers fully, on the same models and
with the same graph-output shapes cleared as the shape_conformance tool. Writes
onnx_reference.txt next to this file: "op count" per line.

usage: python tests/cpp/shape/conformance/onnx_reference.py
"""

import collections
import os
import sys
import time

import onnx
from onnx import numpy_helper, shape_inference


def op_key(graph, name):
    for node in graph.node:
        if name in node.output:
            return node.op_type if node.domain in ("", "ai.onnx") else f"{node.domain}::{node.op_type}"
    return "(input)"


def main():
    root = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node")
    counts = collections.Counter()
    elapsed = 0.0
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name, "model.onnx")
        if not os.path.exists(path):
            continue
        model = onnx.load(path)
        keys = [op_key(model.graph, o.name) for o in model.graph.output]
        for o in model.graph.output:
            if o.type.HasField("tensor_type"):
                o.type.tensor_type.ClearField("shape")
        start = time.perf_counter()
        try:
            inferred = shape_inference.infer_shapes(model, strict_mode=False, data_prop=True)
        except Exception:  # noqa: BLE001 - a failing model counts nothing
            continue
        finally:
            elapsed += time.perf_counter() - start
        for i, o in enumerate(inferred.graph.output):
            pb = os.path.join(root, name, "test_data_set_0", f"output_{i}.pb")
            if not o.type.HasField("tensor_type") or not os.path.exists(pb):
                continue
            truth = onnx.TensorProto()
            with open(pb, "rb") as f:
                truth.ParseFromString(f.read())
            t = o.type.tensor_type
            if not t.HasField("shape") or t.elem_type != truth.data_type:
                continue
            dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
            if dims == list(truth.dims):
                counts[keys[i]] += 1
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onnx_reference.txt")
    with open(out, "w") as f:
        f.write(f"# onnx {onnx.__version__} infer_shapes(strict_mode=False, data_prop=True): fully inferred outputs by op\n")
        for op in sorted(counts):
            f.write(f"{op} {counts[op]}\n")
    print(f"onnx infer_shapes: {sum(counts.values())} outputs inferred fully, {elapsed:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
