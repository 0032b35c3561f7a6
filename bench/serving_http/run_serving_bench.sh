#!/usr/bin/env bash
# Streamed chat over HTTP against the same generations submitted straight to the driver, at
# concurrency 1, 4 and 16. Default model: the ~100M-parameter bench decoder (generated on demand)
# with the fixture tokenizer and chat template.
# Usage: bench/serving_http/run_serving_bench.sh [MODEL_DIR] [max_tokens] [requests_per_client]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-}"
shift || true
[ -n "$dir" ] || dir="$("$root/bench/decode/make_bench_model_dir.sh" serving_model)"
cmake --build "$root/build/py" --target serving_http_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/serving_http/serving_http_bench" "$dir" "$@"
