#!/usr/bin/env bash
# Builds engine_bench and runs it on a model directory. Default: the ~100M-parameter bench decoder
# (generated on demand) with the fixture's 32000-token tokenizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-}"
shift || true
if [ -z "$dir" ]; then
  "$root/.venv/bin/python" "$root/bench/decode/make_bench_decoder.py" "$root/build/bench"
  dir="$root/build/bench/engine_model"
  mkdir -p "$dir"
  ln -sf "$root/build/bench/bench_decoder.onnx" "$dir/model.onnx"
  ln -sf "$root/build/bench/bench_decoder.onnx.data" "$dir/bench_decoder.onnx.data"
  for f in tokenizer.json tokenizer_config.json; do
    cp "$root/build/py/fixtures/model_dirs/plain/$f" "$dir/$f"
  done
fi
cmake --build "$root/build/py" --target engine_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/engine/engine_bench" "$dir" "$@"
