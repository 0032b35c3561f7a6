#!/usr/bin/env bash
# Builds engine_bench and runs it on a model directory. Default: the ~100M-parameter bench decoder
# (generated on demand) with the fixture's 32000-token tokenizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-}"
shift || true
[ -n "$dir" ] || dir="$("$root/bench/decode/make_bench_model_dir.sh" engine_model)"
cmake --build "$root/build/py" --target engine_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/engine/engine_bench" "$dir" "$@"
