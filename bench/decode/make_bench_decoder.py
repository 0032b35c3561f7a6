#!/usr/bin/env python3
"""Writes the benchmark decoders (about 100M parameters: hidden 768, 12 layers, vocabulary 32000) into OUT_DIR:
bench_decoder.onnx (past/present), bench_decoder_shared.onnx (one shared KV buffer per pair) and
bench_decoder_static.onnx (a static cache of STATIC_MAX_LEN positions, for continuous batching)."""

import importlib.util
import pathlib
import sys

import onnx
from onnx import TensorProto

STATIC_MAX_LEN = 512


def main(argv):
    out = pathlib.Path(argv[1] if len(argv) > 1 else "build/bench")
    out.mkdir(parents=True, exist_ok=True)
    path = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "models" / "llama.py"
    spec = importlib.util.spec_from_file_location("corvane_fixture_llama", path)
    llama = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(llama)
    shape = dict(layers=12, hidden=768, heads=12, kv_heads=4, intermediate=2048, vocab=32000, max_positions=4096)
    variants = (
        ("bench_decoder.onnx", dict(kv="concat")),
        ("bench_decoder_shared.onnx", dict(kv="shared")),
        ("bench_decoder_static.onnx", dict(kv="static", static_max_len=STATIC_MAX_LEN)),
    )
    for name, kv in variants:
        target = out / name
        if target.exists():
            continue
        model = llama.make_llama(TensorProto.FLOAT, **kv, **shape)
        onnx.save(model, str(target), save_as_external_data=True, location=name + ".data")
        print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
