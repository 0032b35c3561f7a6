#!/usr/bin/env bash
# Generates the bench decoders if missing, builds decode_bench and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$root/build/bench"
"$root/.venv/bin/python" "$root/bench/decode/make_bench_decoder.py" "$out"
cmake --build "$root/build/py" --target decode_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/decode/decode_bench" "$out" "$@"
