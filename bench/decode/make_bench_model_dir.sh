#!/usr/bin/env bash
# Writes a model directory around the ~100M-parameter bench decoder (generated on demand) with the
# fixture's 32000-token tokenizer and chat template, and prints its path.
# Usage: bench/decode/make_bench_model_dir.sh NAME   (the directory is build/bench/NAME)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
"$root/.venv/bin/python" "$root/bench/decode/make_bench_decoder.py" "$root/build/bench" >&2
dir="$root/build/bench/$1"
mkdir -p "$dir"
ln -sf "$root/build/bench/bench_decoder.onnx" "$dir/model.onnx"
ln -sf "$root/build/bench/bench_decoder.onnx.data" "$dir/bench_decoder.onnx.data"
for f in tokenizer.json tokenizer_config.json; do
  cp "$root/build/py/fixtures/model_dirs/plain/$f" "$dir/$f"
done
echo "$dir"
