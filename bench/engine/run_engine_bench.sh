#!/usr/bin/env bash
# Builds engine_bench and runs it on a model directory (default: the tiny Llama fixture directory).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-$root/build/py/fixtures/model_dirs/plain}"
shift || true
cmake --build "$root/build/py" --target engine_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/engine/engine_bench" "$dir" "$@"
