#!/usr/bin/env bash
# Builds speculative_bench and runs it on the ~100M-parameter bench decoder (generated on demand)
# with the tiny fixture Llama as its draft model, or on MODEL_DIR [DRAFT_DIR] [new_tokens] [rounds].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/common/run_on_model.sh"
model="${1:-}"
shift || true
draft="${1:-$root/build/py/fixtures/model_dirs/plain}"
shift || true
run_on_model speculative_bench "" engine_model "$model" "$draft" "$@"
