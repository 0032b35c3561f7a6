#!/usr/bin/env python3
"""Writes a GenAI package of the bench decoder's shape (hidden 768, 12 layers, 12 heads, 4 KV heads,
vocabulary 32000, about 100M parameters) into OUT_DIR, once: GroupQueryAttention with built-in
rotary, weights in one external-data file, genai_config.json with a shared past/present buffer, and
the fixture's 32000-token tokenizer."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "fixtures" / "models"), str(ROOT / "tests" / "fixtures")]
import genai_packages  # noqa: E402

SHAPE = dict(layers=12, hidden=768, heads=12, kv_heads=4)
CONTEXT = 4096


def main(argv):
    out = pathlib.Path(argv[1] if len(argv) > 1 else ROOT / "build" / "bench" / "genai_package")
    if (out / "genai_config.json").exists():
        return 0
    tokenizer = ROOT / ".cache" / "tokenizers" / "llama2" / "tokenizer.json"
    model = genai_packages.make_gqa_llama(intermediate=2048, vocab=32000, max_positions=CONTEXT, **SHAPE)
    config = genai_packages.genai_config(vocab=32000, context=CONTEXT, **SHAPE)
    genai_packages.write_package(out, model, tokenizer, config)
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
