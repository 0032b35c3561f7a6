#!/usr/bin/env bash
# Sets everything up, then serves the small example model the build writes on
# http://127.0.0.1:${PORT:-8080} (any OpenAI client works against it). Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
./scripts/setup.sh
port="${PORT:-8080}"
model="${MODEL_DIR:-$root/build/py/fixtures/model_dirs/plain}"
cat <<MSG

corvane serves $model on http://127.0.0.1:$port (model id "$(basename "$model")"). Try:

  curl -s http://127.0.0.1:$port/v1/chat/completions -H 'content-type: application/json' \\
    -d '{"model":"$(basename "$model")","messages":[{"role":"user","content":"Hello"}],"max_tokens":16}'

  curl -sN http://127.0.0.1:$port/v1/chat/completions -H 'content-type: application/json' \\
    -d '{"model":"$(basename "$model")","messages":[{"role":"user","content":"Hello"}],"max_tokens":16,"stream":true}'

(The example model has tiny random weights: its words are nonsense, the protocol is real.)

MSG
exec "$root/.venv/bin/corvane" serve --model "$model" --addr "127.0.0.1:$port"
