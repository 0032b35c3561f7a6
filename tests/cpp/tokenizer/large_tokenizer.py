#!/usr/bin/env python3
"""A large BPE tokenizer.json, generated (never committed), and the checks on loading one.

The tokens are "t", the ten digits, then "t0", "t1", ... in id order; "t<K>" is the merge of
"t<K // 10>" (or "t" for K < 10) and K's last digit, so every merge is valid and every text unique.
A file of N entries has N vocabulary entries and about N merges.

Usage: large_tokenizer.py PROBE [ENTRIES]
Writes one into a temporary directory, loads it with `tokenizer_probe memory` (printing the resident
memory the load adds; bench/tokenizer_memory.py measures it against the `tokenizers` package), checks
that it encodes, and that a load without the memory it needs ends with the out-of-memory error
(exit 1), not an abort.
"""
import json
import pathlib
import subprocess
import sys
import tempfile



def token(k: int) -> str:
    return f"t{k}"


def write(path: pathlib.Path, entries: int) -> int:
    """Writes the tokenizer; returns its size in bytes."""
    base = ["t"] + [str(d) for d in range(10)]
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"version":"1.0","added_tokens":[],"normalizer":null,"pre_tokenizer":null,"post_processor":null,')
        f.write('"decoder":null,"model":{"type":"BPE","unk_token":null,"vocab":{')
        f.write(",".join(f'"{t}":{i}' for i, t in enumerate(base)))
        chunk = []
        for k in range(max(0, entries - len(base))):
            chunk.append(f',"{token(k)}":{k + len(base)}')
            if len(chunk) == 65536:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
        f.write('},"merges":[')
        chunk = []
        for k in range(max(0, entries - len(base))):
            left = "t" if k < 10 else token(k // 10)
            chunk.append(("," if k else "") + f'"{left} {k % 10}"')
            if len(chunk) == 65536:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
        f.write("]}}")
    return path.stat().st_size


def load(probe: str, path: pathlib.Path, extra: int | None = None) -> subprocess.CompletedProcess:
    args = [probe, "memory", str(path)] + ([str(extra)] if extra is not None else [])
    return subprocess.run(args, capture_output=True, text=True)


def main() -> int:
    probe = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 700_000
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "tokenizer.json"
        size = write(path, entries)
        r = load(probe, path)
        assert r.returncode == 0, r.stdout + r.stderr
        m = json.loads(r.stdout)
        assert m["vocab"] == entries, m
        added = m["rss_peak"] - m["rss_before"]
        ratio = added / size
        print(f"file {size / 1e6:.1f} MB, {entries} entries: peak +{added / 1e6:.1f} MB ({ratio:.2f}x the file), "
              f"after load +{(m['rss_after'] - m['rss_before']) / 1e6:.1f} MB")
        sanitized = m["address_sanitizer"]

        # The merges apply: the text of the last token is that one token.
        texts = pathlib.Path(tmp) / "texts.json"
        last = token(entries - 12)
        texts.write_text(json.dumps([last]))
        run = subprocess.run([probe, "run", str(path), str(texts)], capture_output=True, text=True, check=True)
        assert json.loads(run.stdout)[0]["ids_plain"] == [entries - 1], run.stdout

        # Room for the text but not for what is built from it: the load fails, the process does not.
        if sanitized:
            return 0
        r = load(probe, path, extra=size + size // 2)
        assert r.returncode == 1, (r.returncode, r.stdout, r.stderr)
        assert "out of memory while loading tokenizer.json" in r.stdout, r.stdout
        assert str(path) in r.stdout, r.stdout
    return 0


if __name__ == "__main__":
    sys.exit(main())
