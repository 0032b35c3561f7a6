#!/usr/bin/env python3
"""Memory of loading a large tokenizer.json: our engine (through tokenizer_probe) against the
`tokenizers` package on the same generated file in the same run, as multiples of the file's size.

The file is a BPE tokenizer of N vocabulary entries and about N merges, written into a temporary
directory by the generator of the tokenizer_memory test (tests/cpp/tokenizer/large_tokenizer.py).

Usage: bench/tokenizer_memory.py [--probe PATH] [--entries N]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "tests" / "cpp" / "tokenizer"))
import large_tokenizer  # noqa: E402

REFERENCE = """
import json, sys
def vm(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
from tokenizers import Tokenizer
before = vm("VmRSS")
tok = Tokenizer.from_file(sys.argv[1])
print(json.dumps({"vocab": tok.get_vocab_size(), "rss_before": before, "rss_peak": vm("VmHWM"),
                  "rss_after": vm("VmRSS")}))
"""


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", default=str(root / "build/py/tests/cpp/tokenizer/tokenizer_probe"))
    ap.add_argument("--entries", type=int, default=7_000_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "tokenizer.json"
        size = large_tokenizer.write(path, args.entries)
        print(f"file: {size / 1e6:.0f} MB, {args.entries} vocabulary entries, ~{args.entries} merges; "
              f"load average {os.getloadavg()[0]:.1f}")
        rows = {}
        r = large_tokenizer.load(args.probe, path)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        rows["corvane"] = json.loads(r.stdout)
        ref = subprocess.run([sys.executable, "-c", REFERENCE, str(path)], capture_output=True, text=True)
        if ref.returncode == 0:
            rows["tokenizers"] = json.loads(ref.stdout)
        else:
            print(f"tokenizers package: failed ({ref.stderr.strip().splitlines()[-1:]})")
        for name, m in rows.items():
            peak = m["rss_peak"] - m["rss_before"]
            after = m["rss_after"] - m["rss_before"]
            print(f"{name:>10}: peak +{peak / 1e6:7.0f} MB ({peak / size:4.2f}x the file), "
                  f"loaded +{after / 1e6:7.0f} MB ({after / size:4.2f}x)")
        if "tokenizers" in rows:
            ours = rows["corvane"]["rss_peak"] - rows["corvane"]["rss_before"]
            theirs = rows["tokenizers"]["rss_peak"] - rows["tokenizers"]["rss_before"]
            print(f"peak ratio corvane / tokenizers: {ours / theirs:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
