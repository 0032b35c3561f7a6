#!/usr/bin/env bash
# Builds prefill_bench and runs it on a model directory. Default: the shared-buffer variant of the
# ~100M-parameter bench decoder (generated on demand) whose metadata declares a maximum length of
# 8192, with the fixture's 32000-token tokenizer. Arguments after the directory ("" for the default):
# the long prompt's length (2048) and the ONNX Runtime intra-op threads.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/run_on_model.sh"
BENCH_MAX_LEN="${BENCH_MAX_LEN:-8192}" run_on_model prefill_bench _shared prefill_model "$@"
