#!/usr/bin/env bash
# Builds driver_bench and runs it on a model directory. Default: the serving bench's model
# (the static-cache bench decoder), prepared by bench/serving/run_serving_bench.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-$root/build/bench/serving_model}"
shift || true
if [ ! -f "$dir/model.onnx" ]; then
  echo "no model in $dir: run bench/serving/run_serving_bench.sh once first, or pass a model directory" >&2
  exit 1
fi
cmake --build "$root/build/py" --target driver_bench -j4
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
"$root/build/py/bench/driver/driver_bench" "$dir" "$@"
