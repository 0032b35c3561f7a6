#!/usr/bin/env bash
# HTTP throughput on loopback with wrk (Debian package `wrk`): GET /health against a minimal
# Beast hello-world measured in the same run, GET /metrics, and a streamed chat completion fed
# by a scripted engine, alone and next to stalled clients that never read.
# Usage: bench/http/http_bench.sh [seconds]   (from the repository root, after scripts/setup.sh)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
secs="${1:-5}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$root/build/py" --target corvane_http_bench >/dev/null
bin="$root/build/py/bench/http/corvane_http_bench"

"$bin" hello 18081 & hello=$!
"$bin" corvane 18082 & corvane=$!
stalled=()
cleanup() { kill "$hello" "$corvane" "${stalled[@]}" 2>/dev/null || true; }
trap cleanup EXIT
sleep 0.5

lua="$(mktemp)"
printf 'wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Content-Type"] = "application/json"\n' >"$lua"

run() {  # label url [extra wrk args] -> "label rps p99"
  local label=$1 url=$2; shift 2
  local out rps p99
  out="$(wrk -t4 -c64 -d"${secs}s" --latency "$@" "$url")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  printf '%-28s %12s req/s   p99 %s\n' "$label" "$rps" "$p99" >&2
  echo "$rps"
}

base="$(run "hello-world /health" http://127.0.0.1:18081/health)"
health="$(run "corvane /health" http://127.0.0.1:18082/health)"
run "corvane /metrics" http://127.0.0.1:18082/metrics >/dev/null
run "corvane stream (64 tokens)" http://127.0.0.1:18082/bench/stream -s "$lua" >/dev/null
for _ in 1 2 3 4; do
  python3 - <<'PY' &
import socket, time
s = socket.create_connection(("127.0.0.1", 18082))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"POST /bench/stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
time.sleep(3600)
PY
  stalled+=($!)
done
sleep 0.3
run "stream next to 4 stalled" http://127.0.0.1:18082/bench/stream -s "$lua" >/dev/null
python3 -c "print(f'/health ratio to the hello-world baseline: {float($health) / float($base):.2f} (target >= 0.80)')"
rm -f "$lua"
