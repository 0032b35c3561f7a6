"""Differential test: our tokenizer engine against the `tokenizers` package on real tokenizer files.

For every tokenizer directory of the cache (and of CORVANE_EXTRA_TOKENIZERS, colon-separated), encodes
a varied corpus with and without special tokens and decodes it with and without skipping special
tokens, with both implementations, and requires identical ids and texts.

Usage: tokenizer_diff.py PROBE CACHE_DIR [NAME... | --extra]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from corpus import added_token_samples, corpus  # noqa: E402

from tokenizers import Tokenizer  # noqa: E402


def check(probe: str, directory: pathlib.Path) -> list[str]:
    path = directory / "tokenizer.json"
    spec = json.loads(path.read_text(encoding="utf-8"))
    texts = corpus(added_token_samples(spec))
    ref = Tokenizer.from_file(str(path))
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        json.dump(texts, f)
        texts_path = f.name
    try:
        out = subprocess.run([probe, "run", str(path), texts_path], capture_output=True, text=True, encoding="utf-8")
    finally:
        os.unlink(texts_path)
    if out.returncode != 0:
        return [f"{directory.name}: probe failed: {out.stderr.strip()}"]
    ours = json.loads(out.stdout)
    failures = []
    for text, got in zip(texts, ours):
        want_ids = ref.encode(text, add_special_tokens=True).ids
        want_plain = ref.encode(text, add_special_tokens=False).ids
        if "error" in got:
            failures.append(f"{directory.name}: {text[:60]!r}: error {got['error']}")
            continue
        checks = [
            ("ids", want_ids, got["ids"]),
            ("ids without specials", want_plain, got["ids_plain"]),
            ("decode", ref.decode(want_ids, skip_special_tokens=False), got["decoded"]),
            ("decode skipping specials", ref.decode(want_ids, skip_special_tokens=True), got["decoded_skip"]),
            ("streamed decode", ref.decode(want_ids, skip_special_tokens=True), got["streamed"]),
        ]
        for what, want, have in checks:
            if want != have:
                detail = ""
                if isinstance(want, list):
                    k = next((i for i, (a, b) in enumerate(zip(want, have)) if a != b), min(len(want), len(have)))
                    detail = f" first difference at {k}: want {want[k:k + 6]} {[ref.id_to_token(i) for i in want[k:k + 6]]}, have {have[k:k + 6]} {[ref.id_to_token(i) for i in have[k:k + 6]]}"
                else:
                    detail = f" want {want[:120]!r} have {have[:120]!r}"
                failures.append(f"{directory.name}: {what} differ for {text[:60]!r}:{detail}")
    failures += check_tables(probe, path, ref)
    print(f"{directory.name}: {len(texts)} texts, {sum(1 for f in failures)} differences")
    return failures


def check_tables(probe: str, path: pathlib.Path, ref: Tokenizer) -> list[str]:
    """Each id decoded alone matches the reference; ByteLevel raw bytes decode to the same text."""
    out = subprocess.run([probe, "texts", str(path), "-"], capture_output=True, text=True, encoding="utf-8")
    if out.returncode != 0:
        return [f"{path.parent.name}: probe texts failed: {out.stderr.strip()}"]
    tables = json.loads(out.stdout)
    spec = json.loads(path.read_text(encoding="utf-8"))
    byte_level = "ByteLevel" in json.dumps(spec.get("decoder"))
    specials = {a["id"] for a in spec.get("added_tokens") or [] if a.get("special")}
    failures = []
    for i, text in enumerate(tables["texts"]):
        want = ref.decode([i], skip_special_tokens=True) if ref.id_to_token(i) is not None else ""
        if text != want:
            failures.append(f"{path.parent.name}: token text of id {i} ({ref.id_to_token(i)!r}): want {want!r} have {text!r}")
        raw = bytes(tables["bytes"][i])
        if (i in specials) != tables["special"][i] or (i in specials and raw != ref.id_to_token(i).encode()):
            failures.append(f"{path.parent.name}: special marking of id {i}")
        elif byte_level and i not in specials and raw.decode("utf-8", errors="replace") != want:
            failures.append(f"{path.parent.name}: raw bytes of id {i}: {raw!r} vs {want!r}")
        if len(failures) > 20:
            break
    return failures


def main() -> int:
    probe, cache = sys.argv[1], pathlib.Path(sys.argv[2])
    names = sys.argv[3:]
    if names == ["--extra"]:
        dirs = [pathlib.Path(p) for p in os.environ.get("CORVANE_EXTRA_TOKENIZERS", "").split(":") if p]
        if not dirs:
            print("no CORVANE_EXTRA_TOKENIZERS given")
            return 0
    elif names:
        dirs = [cache / n for n in names]
    else:
        dirs = sorted(p for p in cache.iterdir() if (p / "tokenizer.json").is_file()) if cache.is_dir() else []
    missing = [d for d in dirs if not (d / "tokenizer.json").is_file()]
    if not dirs or missing:
        print(f"tokenizer files missing (run scripts/setup.sh): {missing or cache}")
        return 1
    failures = []
    for d in dirs:
        failures += check(probe, d)
    for f in failures[:60]:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
