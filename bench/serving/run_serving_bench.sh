#!/usr/bin/env bash
# Builds serving_bench and runs it on a model directory. Default: the static-cache variant of the
# ~100M-parameter bench decoder (generated on demand) with the fixture's 32000-token tokenizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-}"
shift || true
if [ -z "$dir" ]; then
  "$root/.venv/bin/python" "$root/bench/decode/make_bench_decoder.py" "$root/build/bench"
  dir="$root/build/bench/serving_model"
  mkdir -p "$dir"
  ln -sf "$root/build/bench/bench_decoder_static.onnx" "$dir/model.onnx"
  ln -sf "$root/build/bench/bench_decoder_static.onnx.data" "$dir/bench_decoder_static.onnx.data"
  for f in tokenizer.json tokenizer_config.json; do
    cp "$root/build/py/fixtures/model_dirs/plain/$f" "$dir/$f"
  done
fi
cmake --build "$root/build/py" --target serving_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/serving/serving_bench" "$dir" "$@"
