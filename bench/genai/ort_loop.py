#!/usr/bin/env python3
"""The baseline of run_genai_bench.sh: a plain ONNX Runtime greedy loop in Python over a GenAI
package's model.onnx, with I/O binding and past/present fed back by hand. Prints one line in the
format of genai_bench.

    ort_loop.py PACKAGE_DIR [new_tokens]

CORVANE_INTRA_OP_THREADS sets ONNX Runtime's intra-op threads, as it does for corvane (0: its default).
"""

import json
import os
import pathlib
import sys
import time

import numpy as np
import onnxruntime as ort

PROMPT = [1, 450, 4996, 17354, 1701, 432, 17204, 975, 278, 17366, 11203]


def main(argv):
    package = pathlib.Path(argv[1])
    steps = int(argv[2]) if len(argv) > 2 else 128
    config = json.loads((package / "genai_config.json").read_text())
    decoder = config["model"]["decoder"]
    options = ort.SessionOptions()
    options.intra_op_num_threads = int(os.environ.get("CORVANE_INTRA_OP_THREADS", "0"))
    session = ort.InferenceSession(str(package / decoder["filename"]), options, providers=["CPUExecutionProvider"])
    kv_heads, head_size = decoder["num_key_value_heads"], decoder["head_size"]
    past_names = [i.name for i in session.get_inputs() if i.name.startswith("past_key_values.")]
    present_names = [n.replace("past_key_values.", "present.") for n in past_names]

    binding = session.io_binding()
    empty = np.zeros((1, kv_heads, 0, head_size), np.float32)
    past = [ort.OrtValue.ortvalue_from_numpy(empty) for _ in past_names]
    ids = list(PROMPT)
    step_ids = ids
    out = []
    first = None
    start = time.perf_counter()
    for _ in range(steps):
        binding.clear_binding_inputs()
        binding.clear_binding_outputs()
        binding.bind_cpu_input("input_ids", np.asarray([step_ids], np.int64))
        binding.bind_cpu_input("attention_mask", np.ones((1, len(ids)), np.int64))
        for name, value in zip(past_names, past):
            binding.bind_ortvalue_input(name, value)
        binding.bind_output("logits", "cpu")
        for name in present_names:
            binding.bind_output(name, "cpu")
        session.run_with_iobinding(binding)
        values = binding.get_outputs()
        token = int(np.argmax(values[0].numpy()[0, -1]))
        if first is None:
            first = time.perf_counter()
        out.append(token)
        ids.append(token)
        step_ids = [token]
        past = values[1:]
    end = time.perf_counter()
    n = len(out)
    decode = end - first
    print(f"tokens={n} ttft_ms={(first - start) * 1e3:.3f} decode_tok_s={(n - 1) / decode if n > 1 else 0:.2f} "
          f"total_tok_s={n / (end - start):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
