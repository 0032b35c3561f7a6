"""Load time of a decoder-shaped model with about 400 MB of external weights: our loader against
onnx.load in Python and against ONNX Runtime's session creation, measured in the same run.

usage: python bench/onnx/run_load_bench.py BENCH_BINARY [WORK_DIR]
"""

import os
import subprocess
import sys
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

HIDDEN, FFN, VOCAB, LAYERS = 1024, 4096, 16384, 8


def make_decoder(path):
    rng = np.random.default_rng(0)
    inits, nodes = [], []

    def weight(name, shape):
        inits.append(numpy_helper.from_array(rng.standard_normal(shape, dtype=np.float32) * 0.02, name))
        return name

    nodes.append(helper.make_node("Gather", [weight("embed", (VOCAB, HIDDEN)), "input_ids"], ["h0"]))
    h = "h0"
    for i in range(LAYERS):
        up = helper.make_node("MatMul", [h, weight(f"up{i}", (HIDDEN, FFN))], [f"u{i}"])
        act = helper.make_node("Relu", [f"u{i}"], [f"a{i}"])
        down = helper.make_node("MatMul", [f"a{i}", weight(f"down{i}", (FFN, HIDDEN))], [f"d{i}"])
        res = helper.make_node("Add", [h, f"d{i}"], [f"h{i + 1}"])
        nodes += [up, act, down, res]
        h = f"h{i + 1}"
    nodes.append(helper.make_node("MatMul", [h, weight("lm_head", (HIDDEN, VOCAB))], ["logits"]))
    graph = helper.make_graph(
        nodes, "bench_decoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", "seq", VOCAB])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="weights.bin",
                    size_threshold=0)


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main(argv):
    bench = argv[1]
    work = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(bench)), "bench_decoder")
    path = os.path.join(work, "model.onnx")
    if not os.path.exists(path):
        make_decoder(path)
    weight_bytes = os.path.getsize(os.path.join(work, "weights.bin"))

    out = subprocess.run([bench, path, "3"], check=True, capture_output=True, text=True).stdout.split()
    ours = dict(item.split("=") for item in out)
    ours_s = float(ours["load_seconds"])
    peak = int(ours["peak_rss_bytes"])

    onnx_s = best_of(lambda: onnx.load(path))
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    ort_s = best_of(lambda: ort.InferenceSession(path, options, providers=["CPUExecutionProvider"]))

    print(f"weights: {weight_bytes / 1e6:.1f} MB (external)")
    print(f"corvane load_model:      {ours_s * 1e3:9.2f} ms")
    print(f"onnx.load (Python):      {onnx_s * 1e3:9.2f} ms   ratio onnx/corvane = {onnx_s / ours_s:.1f}x")
    print(f"onnxruntime session:     {ort_s * 1e3:9.2f} ms   ratio ort/corvane  = {ort_s / ours_s:.1f}x")
    read_s = float(ours["read_seconds"])
    print(f"corvane load + read all: {read_s * 1e3:9.2f} ms   ratio onnx/corvane = {onnx_s / read_s:.1f}x, "
          f"ort/corvane = {ort_s / read_s:.1f}x")
    print(f"peak RSS while loading:  {peak / 1e6:9.1f} MB   ratio to weights   = {peak / weight_bytes:.2f}")
    if peak >= 2 * weight_bytes:
        print("FAIL: peak resident memory reached twice the weight bytes")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
