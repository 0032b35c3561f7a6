#!/usr/bin/env bash
# Streamed chat over HTTP against the same generations submitted straight to the driver, at
# concurrency 1, 4 and 16. Default model: the static-cache variant of the ~100M-parameter bench
# decoder (generated on demand) with the fixture's tokenizer and chat template.
# Usage: bench/serving_http/run_serving_http_bench.sh [MODEL_DIR] [max_tokens] [requests_per_client]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/run_on_model.sh"
run_on_model serving_http_bench _static serving_http_model "$@"
