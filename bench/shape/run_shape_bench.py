"""Shape inference time of our engine against the onnx package's C++ shape inference
(onnx.shape_inference.infer_shapes with strict_mode=False and data_prop=True, called from Python),
in the same run: over a decoder-shaped graph in the form of real exports, and over every node-test
model shipped with the onnx package.

usage: python bench/shape/run_shape_bench.py BENCH_BINARY [WORK_DIR]
"""

import os
import subprocess
import sys
import timeit

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

HIDDEN, HEADS, KV_HEADS, FFN, LAYERS, VOCAB = 256, 8, 2, 512, 32, 1000
HEAD = HIDDEN // HEADS


def make_decoder(path):
    """A GQA decoder as model exporters write it: shape arithmetic through Shape/Gather/Concat."""
    rng = np.random.default_rng(0)
    inits, nodes = [], []

    def weight(name, shape, dtype=np.float32):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * 0.02).astype(dtype), name))
        return name

    def const(name, values):
        inits.append(numpy_helper.from_array(np.array(values, dtype=np.int64), name))
        return name

    ms = "com.microsoft"
    nodes.append(helper.make_node("Gather", [weight("embed", (VOCAB, HIDDEN)), "input_ids"], ["h0"]))
    nodes.append(helper.make_node("Shape", ["input_ids"], ["ids_shape"]))
    nodes.append(helper.make_node("Gather", ["ids_shape", const("zero", 0)], ["batch"]))
    nodes.append(helper.make_node("Gather", ["ids_shape", const("one", 1)], ["seq"]))
    nodes.append(helper.make_node("Unsqueeze", ["batch", const("axes0", [0])], ["batch1"]))
    nodes.append(helper.make_node("Unsqueeze", ["seq", const("axes0b", [0])], ["seq1"]))
    nodes.append(helper.make_node("Concat", ["batch1", "seq1", const("hidden", [HIDDEN])], ["hidden_shape"], axis=0))
    nodes.append(helper.make_node("ReduceSum", ["attention_mask", const("axes1", [1])], ["mask_sum"], keepdims=1))
    nodes.append(helper.make_node("Cast", ["mask_sum"], ["seqlens_k"], to=TensorProto.INT32))
    nodes.append(helper.make_node("Shape", ["attention_mask"], ["mask_shape"]))
    nodes.append(helper.make_node("Gather", ["mask_shape", const("one_b", 1)], ["total_len64"]))
    nodes.append(helper.make_node("Cast", ["total_len64"], ["total_len"], to=TensorProto.INT32))
    h = "h0"
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "total"])]
    outputs = []
    for i in range(LAYERS):
        p = f"l{i}_"
        nodes.append(helper.make_node("SimplifiedLayerNormalization", [h, weight(p + "ln1", (HIDDEN,))], [p + "n1"], axis=-1))
        for proj, width in (("q", HIDDEN), ("k", KV_HEADS * HEAD), ("v", KV_HEADS * HEAD)):
            nodes.append(helper.make_node("MatMul", [p + "n1", weight(p + proj, (HIDDEN, width))], [p + proj + "_out"]))
        nodes.append(helper.make_node("Reshape", [p + "q_out", const(p + "qshape", [0, 0, HEADS, HEAD])], [p + "q4"]))
        nodes.append(helper.make_node("Transpose", [p + "q4"], [p + "qt"], perm=[0, 2, 1, 3]))
        nodes.append(helper.make_node("Transpose", [p + "qt"], [p + "qb"], perm=[0, 2, 1, 3]))
        nodes.append(helper.make_node("Reshape", [p + "qb", "hidden_shape"], [p + "q3"]))
        past_k, past_v = f"past_key_values.{i}.key", f"past_key_values.{i}.value"
        inputs += [helper.make_tensor_value_info(n, TensorProto.FLOAT, ["batch", KV_HEADS, "past", HEAD]) for n in (past_k, past_v)]
        nodes.append(helper.make_node(
            "GroupQueryAttention", [p + "q3", p + "k_out", p + "v_out", past_k, past_v, "seqlens_k", "total_len"],
            [p + "attn", f"present.{i}.key", f"present.{i}.value"], domain=ms, num_heads=HEADS, kv_num_heads=KV_HEADS))
        outputs += [helper.make_tensor_value_info(f"present.{i}.{n}", TensorProto.FLOAT, None) for n in ("key", "value")]
        nodes.append(helper.make_node("MatMul", [p + "attn", weight(p + "o", (HIDDEN, HIDDEN))], [p + "o_out"]))
        nodes.append(helper.make_node("SkipSimplifiedLayerNormalization", [p + "o_out", h, weight(p + "ln2", (HIDDEN,))],
                                      [p + "n2", "", "", p + "res"], domain=ms))
        nodes.append(helper.make_node("MatMul", [p + "n2", weight(p + "gate", (HIDDEN, FFN))], [p + "g"]))
        nodes.append(helper.make_node("MatMul", [p + "n2", weight(p + "up", (HIDDEN, FFN))], [p + "u"]))
        nodes.append(helper.make_node("Sigmoid", [p + "g"], [p + "gs"]))
        nodes.append(helper.make_node("Mul", [p + "g", p + "gs"], [p + "silu"]))
        nodes.append(helper.make_node("Mul", [p + "silu", p + "u"], [p + "act"]))
        nodes.append(helper.make_node("MatMul", [p + "act", weight(p + "down", (FFN, HIDDEN))], [p + "d"]))
        nodes.append(helper.make_node("Add", [p + "res", p + "d"], [f"h{i + 1}"]))
        h = f"h{i + 1}"
    nodes.append(helper.make_node("MatMul", [h, weight("lm_head", (HIDDEN, VOCAB))], ["logits"]))
    outputs.insert(0, helper.make_tensor_value_info("logits", TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "bench_decoder", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid(ms, 1)], ir_version=8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Weights in an external file (small constants stay inline, as exporters write them): both sides
    # then infer over the graph alone, not its weight bytes.
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="decoder.bin",
                    size_threshold=1024)


def ours(bench, paths, work, repeats):
    listing = os.path.join(work, "models.txt")
    with open(listing, "w") as f:
        f.write("\n".join(paths) + "\n")
    out = subprocess.run([bench, str(repeats), listing], check=True, capture_output=True, text=True).stdout.split()
    fields = dict(item.split("=") for item in out)
    return int(fields["models"]), float(fields["seconds"])


def theirs(paths, repeats):
    models = [onnx.load(p, load_external_data=False) for p in paths]

    def infer_all():
        for m in models:
            try:
                shape_inference.infer_shapes(m, strict_mode=False, data_prop=True)
            except Exception:  # noqa: BLE001 - a model onnx rejects still costs its time
                pass

    return min(timeit.repeat(infer_all, number=1, repeat=repeats))


def main(argv):
    bench = argv[1]
    work = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(bench)), "shape_bench")
    os.makedirs(work, exist_ok=True)
    decoder = os.path.join(work, "decoder.onnx")
    if not os.path.exists(decoder):
        make_decoder(decoder)
    root = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node")
    corpus = sorted(os.path.join(root, d, "model.onnx") for d in os.listdir(root)
                    if os.path.exists(os.path.join(root, d, "model.onnx")))
    for label, paths, repeats in (("decoder graph", [decoder], 20), ("node-test corpus", corpus, 5)):
        n, ours_s = ours(bench, paths, work, repeats)
        theirs_s = theirs(paths, repeats)
        print(f"{label} ({n} models): corvane {ours_s * 1e3:8.2f} ms   onnx infer_shapes {theirs_s * 1e3:8.2f} ms   "
              f"ratio onnx/corvane = {theirs_s / ours_s:.2f}x")


if __name__ == "__main__":
    main(sys.argv)
