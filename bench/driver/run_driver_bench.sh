#!/usr/bin/env bash
# Builds driver_bench and runs it on a model directory. Default: the static-cache variant of the
# ~100M-parameter bench decoder (generated on demand) with the fixture's 32000-token tokenizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/run_on_model.sh"
run_on_model driver_bench _static serving_model "$@"
