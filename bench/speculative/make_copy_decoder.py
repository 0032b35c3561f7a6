#!/usr/bin/env python3
"""A decoder whose output repeats spans of its context, for the speculative decoding bench.

make_copy_decoder.py SOURCE.onnx OUT.onnx

Takes a past/present Llama decoder (the bench decoder, or the tiny fixture Llama as a draft) and adds
a 2-gram induction bias to its logits: where the last two tokens occurred together earlier in the
context, the token that followed them then gets +1000, so the continuation copies that span (as a
model editing code repeats long spans of the file it was given); elsewhere the logits are the
decoder's own. The context comes from one more KV pair, `past_key_values.copy.key/value`
[batch, 1, past, 1], that holds the token ids. OUT.onnx goes next to SOURCE and keeps using SOURCE's
external data file, so nothing large is written.
"""

import pathlib
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BIAS = 1000.0


def add_copy_bias(model):
    g = model.graph
    vocab = None
    for out in g.output:
        if out.name == "logits":
            vocab = out.type.tensor_type.shape.dim[-1].dim_value
    for node in g.node:
        node.output[:] = ["copy_logits_base" if o == "logits" else o for o in node.output]

    def const(name, value, dtype=np.int64):
        g.initializer.append(numpy_helper.from_array(np.asarray(value, dtype), name))
        return name

    g.input.append(helper.make_tensor_value_info("past_key_values.copy.key", TensorProto.FLOAT, ["batch_size", 1, "past_sequence_length", 1]))
    g.input.append(helper.make_tensor_value_info("past_key_values.copy.value", TensorProto.FLOAT, ["batch_size", 1, "past_sequence_length", 1]))
    g.output.append(helper.make_tensor_value_info("present.copy.key", TensorProto.FLOAT, ["batch_size", 1, "total_sequence_length", 1]))
    g.output.append(helper.make_tensor_value_info("present.copy.value", TensorProto.FLOAT, ["batch_size", 1, "total_sequence_length", 1]))
    n = helper.make_node
    g.node.extend([
        n("Cast", ["input_ids"], ["cp_ids_f"], to=TensorProto.FLOAT),
        n("Unsqueeze", ["cp_ids_f", const("cp_axes13", [1, 3])], ["cp_rows"]),
        n("Concat", ["past_key_values.copy.key", "cp_rows"], ["present.copy.key"], axis=2),
        n("Concat", ["past_key_values.copy.value", "cp_rows"], ["present.copy.value"], axis=2),
        n("Squeeze", ["present.copy.key", "cp_axes13"], ["cp_hist_f"]),
        n("Cast", ["cp_hist_f"], ["cp_hist"], to=TensorProto.INT64),  # [B, T]
        n("Shape", ["cp_hist"], ["cp_hshape"]),
        n("Gather", ["cp_hshape", const("cp_one", 1)], ["cp_total"], axis=0),
        n("Shape", ["input_ids"], ["cp_ishape"]),
        n("Gather", ["cp_ishape", "cp_one"], ["cp_count"], axis=0),
        n("Sub", ["cp_total", "cp_count"], ["cp_past"]),
        n("Range", [const("cp_zero", 0), "cp_count", "cp_one"], ["cp_steps"]),
        n("Add", ["cp_steps", "cp_past"], ["cp_pos"]),  # [S] absolute positions t
        n("Sub", ["cp_pos", "cp_one"], ["cp_pos1"]),
        n("Max", ["cp_pos1", "cp_zero"], ["cp_prevpos"]),
        n("Gather", ["cp_hist", "cp_pos"], ["cp_cur"], axis=1),  # x_t [B, S]
        n("Gather", ["cp_hist", "cp_prevpos"], ["cp_prev"], axis=1),  # x_{t-1}
        # x_{j-1}: the history shifted right by one, -1 in front.
        n("Slice", ["cp_hist", const("cp_s0", [0]), const("cp_sm1", [-1]), const("cp_ax1", [1])], ["cp_head"]),
        n("Shape", ["cp_hist"], ["cp_hs"]),
        n("Gather", ["cp_hs", "cp_zero"], ["cp_batch"], axis=0),
        n("Unsqueeze", ["cp_batch", "cp_zero"], ["cp_batch1"]),
        n("Concat", ["cp_batch1", const("cp_one1", [1])], ["cp_padshape"], axis=0),
        n("ConstantOfShape", ["cp_padshape"], ["cp_pad"], value=numpy_helper.from_array(np.array([-1], np.int64))),
        n("Concat", ["cp_pad", "cp_head"], ["cp_shifted"], axis=1),  # [B, T]
        n("Unsqueeze", ["cp_cur", const("cp_axm1", [-1])], ["cp_cur3"]),
        n("Unsqueeze", ["cp_prev", "cp_axm1"], ["cp_prev3"]),
        n("Unsqueeze", ["cp_hist", "cp_ax1"], ["cp_hist3"]),
        n("Unsqueeze", ["cp_shifted", "cp_ax1"], ["cp_shifted3"]),
        n("Equal", ["cp_cur3", "cp_hist3"], ["cp_eq_cur"]),  # [B, S, T]
        n("Equal", ["cp_prev3", "cp_shifted3"], ["cp_eq_prev"]),
        n("And", ["cp_eq_cur", "cp_eq_prev"], ["cp_eq"]),
        # Earlier positions only: 1 <= j < t.
        n("Range", ["cp_zero", "cp_total", "cp_one"], ["cp_j"]),  # [T]
        n("Unsqueeze", ["cp_pos", "cp_axm1"], ["cp_pos2"]),  # [S, 1]
        n("Less", ["cp_j", "cp_pos2"], ["cp_before"]),  # [S, T]
        n("GreaterOrEqual", ["cp_j", "cp_one"], ["cp_notfirst"]),
        n("And", ["cp_before", "cp_notfirst"], ["cp_valid"]),
        n("And", ["cp_eq", "cp_valid"], ["cp_match"]),
        n("Cast", ["cp_match"], ["cp_match_i"], to=TensorProto.INT64),
        n("Add", ["cp_j", "cp_one"], ["cp_j1"]),
        n("Mul", ["cp_match_i", "cp_j1"], ["cp_score"]),
        n("ReduceMax", ["cp_score"], ["cp_best"], axes=[-1], keepdims=0),  # j + 1 of the latest match, 0: none
        n("GatherElements", ["cp_hist", "cp_best"], ["cp_next"], axis=1),
        n("Greater", ["cp_best", "cp_zero"], ["cp_has"]),
        n("Cast", ["cp_has"], ["cp_has_f"], to=TensorProto.FLOAT),
        n("Unsqueeze", ["cp_has_f", "cp_axm1"], ["cp_has3"]),
        n("OneHot", ["cp_next", const("cp_depth", vocab), const("cp_hot", [0.0, BIAS], np.float32)], ["cp_hot_row"], axis=-1),
        n("Mul", ["cp_hot_row", "cp_has3"], ["cp_bias"]),
        n("Add", ["copy_logits_base", "cp_bias"], ["logits"]),
    ])
    return model


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, out = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    model = add_copy_bias(onnx.load(str(source), load_external_data=False))
    onnx.save(model, str(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
