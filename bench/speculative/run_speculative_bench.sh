#!/usr/bin/env bash
# Builds speculative_bench and runs it on the ~100M-parameter bench decoder with a copy bias (its
# continuation repeats spans of the context; weights shared with the bench decoder, generated on
# demand) and, as the draft model, the tiny fixture Llama with the same bias; then, when the demo
# model is there, on the demo model (prompt lookup, the model as its own draft, and a draft of its
# first DEMO_DRAFT_LAYERS layers, default 8, built from the demo package).
#   run_speculative_bench.sh [new_tokens] [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
py="$root/.venv/bin/python"
bench="$root/build/bench"
plain="$root/build/py/fixtures/model_dirs/plain"
"$py" - "$bench" <<'PY'
import importlib.util, pathlib, sys
import onnx
from onnx import TensorProto
out = pathlib.Path(sys.argv[1]); out.mkdir(parents=True, exist_ok=True)
target = out / "bench_decoder.onnx"
if not target.exists():
    spec = importlib.util.spec_from_file_location("llama", str(pathlib.Path(sys.argv[1]).parents[1] / "tests/fixtures/models/llama.py"))
    llama = importlib.util.module_from_spec(spec); spec.loader.exec_module(llama)
    model = llama.make_llama(TensorProto.FLOAT, kv="concat", layers=12, hidden=768, heads=12, kv_heads=4,
                             intermediate=2048, vocab=32000, max_positions=4096)
    onnx.save(model, str(target), save_as_external_data=True, location=target.name + ".data")
PY
"$py" "$root/bench/speculative/make_copy_decoder.py" "$bench/bench_decoder.onnx" "$bench/bench_decoder_copy.onnx"
mkdir -p "$bench/copy_target" "$bench/copy_draft"
ln -sf "$bench/bench_decoder_copy.onnx" "$bench/copy_target/model.onnx"
ln -sf "$bench/bench_decoder.onnx.data" "$bench/copy_target/bench_decoder.onnx.data"
"$py" "$root/bench/speculative/make_copy_decoder.py" "$plain/model.onnx" "$bench/copy_draft/model.onnx"
for d in copy_target copy_draft; do
  cp "$plain/tokenizer.json" "$plain/tokenizer_config.json" "$bench/$d/"
done
cmake --build "$root/build/py" --target speculative_bench -j3
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/speculative/speculative_bench" "$bench/copy_target" "$bench/copy_draft" "$@"
demo="$root/.cache/models/smollm2-135m-instruct"
if [ -f "$demo/model.onnx" ]; then
  layers="${DEMO_DRAFT_LAYERS:-8}"
  truncated="$bench/demo_draft_$layers"
  [ -f "$truncated/model.onnx" ] || "$py" "$root/bench/speculative/make_truncated_draft.py" "$demo" "$truncated" "$layers"
  "$root/build/py/bench/speculative/speculative_bench" --demo "$demo" "$truncated" "${DEMO_NEW_TOKENS:-160}" "${2:-3}"
fi
