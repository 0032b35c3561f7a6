# Sourced by the run scripts. run_on_model TARGET VARIANT NAME [MODEL_DIR] [ARGS...]: builds the bench
# TARGET and runs it on MODEL_DIR and ARGS. Without MODEL_DIR it runs on build/bench/NAME, the
# ~100M-parameter bench decoder of that variant ("" past/present, "_shared", "_static"; written once)
# with the fixture's 32000-token tokenizer; with BENCH_MAX_LEN set, a metadata document declaring that
# maximum length.
run_on_model() {
  local target="$1" variant="$2" name="$3"
  shift 3
  local root dir="${1:-}"
  shift || true
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  if [ -z "$dir" ]; then
    dir="$root/build/bench/$name"
    "$root/.venv/bin/python" "$root/bench/decode/make_bench_decoder.py" "$root/build/bench"
    mkdir -p "$dir"
    ln -sf "$root/build/bench/bench_decoder$variant.onnx" "$dir/model.onnx"
    ln -sf "$root/build/bench/bench_decoder$variant.onnx.data" "$dir/bench_decoder$variant.onnx.data"
    for f in tokenizer.json tokenizer_config.json; do
      cp "$root/build/py/fixtures/model_dirs/plain/$f" "$dir/$f"
    done
    if [ -n "${BENCH_MAX_LEN:-}" ]; then
      printf '{"schema_version": "1", "model": {"max_sequence_length": %s}}\n' "$BENCH_MAX_LEN" >"$dir/inference_metadata.json"
    fi
  fi
  cmake --build "$root/build/py" --target "$target" -j4
  export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
  "$(find "$root/build/py/bench" -type f -name "$target" | head -1)" "$dir" "$@"
}
