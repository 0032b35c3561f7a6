#!/usr/bin/env bash
# corvane's engine (the road of `corvane generate`) against a plain Python ONNX Runtime loop (I/O
# binding, past/present by hand) on the same GenAI package: 128 new greedy tokens, alternating
# repeats, each run in a fresh process (model load not timed). Prints the medians and their ratios.
# Both use CORVANE_INTRA_OP_THREADS intra-op threads (default 4 here, so a busy machine disturbs less).
#
#   bench/genai/run_genai_bench.sh [PACKAGE_DIR] [repeats] [new_tokens]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
python="$root/.venv/bin/python"
dir="${1:-$root/build/bench/genai_package}"
repeats="${2:-5}"
steps="${3:-128}"
[ -f "$dir/genai_config.json" ] || "$python" "$root/bench/genai/make_bench_package.py" "$dir"
cmake --build "$root/build/py" --target genai_bench -j3 >/dev/null
export CORVANE_ORT_DYLIB="${CORVANE_ORT_DYLIB:-$(ls "$root"/.venv/lib/python3*/site-packages/onnxruntime/capi/libonnxruntime.so.* | head -1)}"
bench="$(find "$root/build/py/bench" -type f -name genai_bench | head -1)"
export SPDLOG_LEVEL=warn
export CORVANE_INTRA_OP_THREADS="${CORVANE_INTRA_OP_THREADS:-4}"

results="$(mktemp)"
trap 'rm -f "$results"' EXIT
for ((i = 0; i < repeats; i++)); do
  echo "corvane $("$bench" "$dir" "$steps" | tail -1)" | tee -a "$results"
  echo "ort_loop $("$python" "$root/bench/genai/ort_loop.py" "$dir" "$steps" | tail -1)" | tee -a "$results"
done
"$python" - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *fields = line.split()
    values = dict(f.split("=") for f in fields)
    rows.setdefault(name, []).append({k: float(v) for k, v in values.items()})
med = {n: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for n, rs in rows.items()}
c, p = med["corvane"], med["ort_loop"]
print(f"median corvane : ttft {c['ttft_ms']:.1f} ms, decode {c['decode_tok_s']:.1f} tok/s, overall {c['total_tok_s']:.1f} tok/s")
print(f"median ort_loop: ttft {p['ttft_ms']:.1f} ms, decode {p['decode_tok_s']:.1f} tok/s, overall {p['total_tok_s']:.1f} tok/s")
print(f"ratio corvane/ort_loop: decode tok/s {c['decode_tok_s'] / p['decode_tok_s']:.2f}x, "
      f"overall tok/s {c['total_tok_s'] / p['total_tok_s']:.2f}x, ttft {c['ttft_ms'] / p['ttft_ms']:.2f}x (lower is better)")
PY
