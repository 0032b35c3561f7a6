#!/usr/bin/env python3
"""Tokenizer encode throughput, one thread: our engine (through tokenizer_probe) against the
`tokenizers` package, on the same corpus in the same run, printed as a ratio per tokenizer file.

Usage: bench/tokenizer_bench.py [--probe PATH] [--cache DIR] [--seconds S] [NAME...]
Further tokenizer directories come from CORVANE_EXTRA_TOKENIZERS (colon-separated).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "cpp" / "tokenizer"))
from corpus import added_token_samples, corpus  # noqa: E402

from tokenizers import Tokenizer  # noqa: E402


def reference(path: pathlib.Path, texts: list[str], seconds: float) -> tuple[float, float]:
    tok = Tokenizer.from_file(str(path))
    size = sum(len(t.encode("utf-8")) for t in texts)
    nbytes = ntokens = 0
    start = time.perf_counter()
    while True:
        for t in texts:
            ntokens += len(tok.encode(t).ids)
        nbytes += size
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return nbytes / elapsed, ntokens / elapsed


def ours(probe: str, path: pathlib.Path, texts: list[str], seconds: float) -> tuple[float, float]:
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        json.dump(texts, f)
    try:
        out = subprocess.run([probe, "bench", str(path), f.name, str(seconds)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    r = json.loads(out.stdout)
    return r["bytes"] / r["seconds"], r["tokens"] / r["seconds"]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", default=str(root / "build/py/tests/cpp/tokenizer/tokenizer_probe"))
    ap.add_argument("--cache", default=str(root / ".cache/tokenizers"))
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    cache = pathlib.Path(args.cache)
    dirs = [cache / n for n in args.names] or sorted(p for p in cache.iterdir() if (p / "tokenizer.json").is_file())
    dirs += [pathlib.Path(p) for p in os.environ.get("CORVANE_EXTRA_TOKENIZERS", "").split(":") if p]
    print(f"{'tokenizer':<20} {'ours MB/s':>10} {'ref MB/s':>10} {'ours tok/s':>12} {'ref tok/s':>12} {'ratio':>7}")
    worst = None
    for d in dirs:
        path = d / "tokenizer.json"
        texts = corpus(added_token_samples(json.loads(path.read_text(encoding="utf-8"))))
        ob, ot = ours(args.probe, path, texts, args.seconds)
        rb, rt = reference(path, texts, args.seconds)
        ratio = ob / rb
        worst = ratio if worst is None else min(worst, ratio)
        print(f"{d.name:<20} {ob / 1e6:>10.2f} {rb / 1e6:>10.2f} {ot:>12.0f} {rt:>12.0f} {ratio:>6.2f}x")
    print(f"lowest ratio (ours / reference): {worst:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
