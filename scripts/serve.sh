#!/usr/bin/env bash
# Sets everything up, then serves the demo chat model (SmolLM2-135M-Instruct, 4-bit, built once by
# scripts/demo_model.py) and beside it the speech model (Whisper base, built once by
# scripts/speech_model.py) on http://127.0.0.1:${PORT:-8080}; any OpenAI client works against them.
# The chat model is the default; transcriptions go to the model "whisper-base".
# MODEL_DIR=DIR serves another model directory alone instead. Ctrl-C stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
./scripts/setup.sh
port="${PORT:-8080}"
demo="$root/.cache/models/smollm2-135m-instruct"
if [ -n "${MODEL_DIR:-}" ]; then
  model="$MODEL_DIR"
elif [ -f "$demo/genai_config.json" ]; then
  model="$demo"
else
  model="$root/build/py/fixtures/model_dirs/plain"
  echo "serve: the demo model could not be built; serving the tiny example model (random weights, nonsense words)" >&2
fi
id="$(basename "$model")"
speech="$root/.cache/models/whisper-base"
serve_args=(--model "$model")
if [ -z "${MODEL_DIR:-}" ] && [ -f "$speech/.speech_model_format" ]; then
  # A models configuration: its first model is the default one.
  config="$root/build/serve-models.json"
  mkdir -p "$(dirname "$config")"
  "$root/.venv/bin/python" -c 'import json, sys
print(json.dumps({"models": [{"id": sys.argv[1], "path": sys.argv[2]}, {"id": "whisper-base", "path": sys.argv[3]}]}))' \
    "$id" "$model" "$speech" >"$config"
  serve_args=(--models-config "$config")
else
  speech=""
fi
cat <<MSG

corvane serves $model on http://127.0.0.1:$port (model id "$id"). Try:

  curl -s http://127.0.0.1:$port/v1/chat/completions -H 'content-type: application/json' \\
    -d '{"model":"$id","messages":[{"role":"user","content":"What is the capital of France?"}],"max_tokens":64}'

  curl -sN http://127.0.0.1:$port/v1/chat/completions -H 'content-type: application/json' \\
    -d '{"model":"$id","messages":[{"role":"user","content":"Tell me a short story."}],"max_tokens":128,"stream":true}'

  .venv/bin/python - <<'PY'
from openai import OpenAI
client = OpenAI(base_url="http://127.0.0.1:$port/v1", api_key="unused")
reply = client.chat.completions.create(model="$id", max_tokens=64,
    messages=[{"role": "user", "content": "What is the capital of France?"}])
print(reply.choices[0].message.content)
PY

MSG
if [ -n "$speech" ]; then
  cat <<MSG
The speech model "whisper-base" transcribes 16-bit PCM WAV files (any rate, mono or stereo). Try:

  espeak-ng -w /tmp/hello.wav "Hello, this is the speech model speaking."
  curl -s http://127.0.0.1:$port/v1/audio/transcriptions -F file=@/tmp/hello.wav -F model=whisper-base \\
    -F language=en -F response_format=text

MSG
fi
exec "$root/.venv/bin/corvane" serve "${serve_args[@]}" --addr "127.0.0.1:$port"
