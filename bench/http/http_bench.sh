#!/usr/bin/env bash
# HTTP throughput on loopback with wrk (Debian package `wrk`): GET /health against a minimal
# Beast hello-world measured in the same run, GET /metrics (also against a hello-world answering as
# many bytes, which shows what the larger answer costs by itself), and a streamed chat completion fed
# by a scripted engine, alone and next to stalled clients that never read.
# Usage: bench/http/http_bench.sh [seconds] [rounds]   (from the repository root, after scripts/setup.sh)
# HTTP_BENCH_PORT (18081) is the first of the three loopback ports it listens on.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
secs="${1:-5}"
rounds="${2:-3}"
port="${HTTP_BENCH_PORT:-18081}"
hello_port=$port corvane_port=$((port + 1)) sized_port=$((port + 2))
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
cmake --build "$root/build/py" --target corvane_http_bench >/dev/null
bin="$root/build/py/bench/http/corvane_http_bench"

"$bin" hello "$hello_port" & hello=$!
"$bin" corvane "$corvane_port" & corvane=$!
stalled=()
tmp="$(mktemp)"
hello_sized=""
cleanup() { kill "$hello" "$corvane" $hello_sized "${stalled[@]}" 2>/dev/null || true; rm -f "$tmp"; }
trap cleanup EXIT
sleep 0.5
# /metrics' body once both routes have been counted (its size then hardly moves).
metrics_bytes="$(python3 -c "
import urllib.request
get = lambda path: urllib.request.urlopen('http://127.0.0.1:$corvane_port' + path).read()
get('/health'); get('/metrics')
print(len(get('/metrics')))")"
"$bin" hello "$sized_port" "$metrics_bytes" & hello_sized=$!
sleep 0.3

lua="$(mktemp)"
printf 'wrk.method = "POST"\nwrk.body = "{}"\nwrk.headers["Content-Type"] = "application/json"\n' >"$lua"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The server's CPU time per request over the last run (microseconds): on a busy machine a steadier
# figure than throughput, which also depends on how much of the machine the server got.
last_cpu_us=0
run() {  # label url pid [extra wrk args] -> "label rps p99 cpu"
  local label=$1 url=$2 pid=$3; shift 3
  local out rps p99 reqs before after
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t4 -c64 -d"${secs}s" --latency "$@" "$url")"
  after="$(cpu_ticks "$pid")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
  last_cpu_us="$(python3 -c "print(f'{($after - $before) / $(getconf CLK_TCK) * 1e6 / $reqs:.2f}')")"
  printf '%-28s %12s req/s   p99 %-9s %7s us CPU/request\n' "$label" "$rps" "$p99" "$last_cpu_us" >&2
  echo "$rps"
}

# Alternating rounds: on a busy machine each pair sees about the same load, and the ratio is
# taken per pair (median of the rounds).
ratios=()
metrics_ratios=()
sized_ratios=()
cpu_ratios=()
metrics_cpu_ratios=()
sized_cpu_ratios=()
for round in $(seq "$rounds"); do
  run "hello-world /health" http://127.0.0.1:$hello_port/health "$hello" >"$tmp"
  base="$(cat "$tmp")"; base_cpu="$last_cpu_us"
  run "corvane /health" http://127.0.0.1:$corvane_port/health "$corvane" >"$tmp"
  health="$(cat "$tmp")"; health_cpu="$last_cpu_us"
  run "corvane /metrics" http://127.0.0.1:$corvane_port/metrics "$corvane" >"$tmp"
  metrics="$(cat "$tmp")"; metrics_cpu="$last_cpu_us"
  run "hello-world, /metrics' size" http://127.0.0.1:$sized_port/metrics "$hello_sized" >"$tmp"
  sized="$(cat "$tmp")"; sized_cpu="$last_cpu_us"
  ratios+=("$(python3 -c "print(float($health) / float($base))")")
  metrics_ratios+=("$(python3 -c "print(float($metrics) / float($base))")")
  sized_ratios+=("$(python3 -c "print(float($metrics) / float($sized))")")
  cpu_ratios+=("$(python3 -c "print(float($base_cpu) / float($health_cpu))")")
  metrics_cpu_ratios+=("$(python3 -c "print(float($base_cpu) / float($metrics_cpu))")")
  sized_cpu_ratios+=("$(python3 -c "print(float($sized_cpu) / float($metrics_cpu))")")
done

run "corvane stream (64 tokens)" http://127.0.0.1:$corvane_port/bench/stream "$corvane" -s "$lua" >/dev/null
for _ in 1 2 3 4; do
  python3 - "$corvane_port" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"POST /bench/stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
time.sleep(3600)
PY
  stalled+=($!)
done
sleep 0.3
run "stream next to 4 stalled" http://127.0.0.1:$corvane_port/bench/stream "$corvane" -s "$lua" >/dev/null
python3 - "${ratios[*]}" "${metrics_ratios[*]}" "${cpu_ratios[*]}" "${sized_ratios[*]}" "$metrics_bytes" \
  "${metrics_cpu_ratios[*]}" "${sized_cpu_ratios[*]}" <<'PY'
import statistics, sys
health = [float(x) for x in sys.argv[1].split()]
metrics = [float(x) for x in sys.argv[2].split()]
cpu = [float(x) for x in sys.argv[3].split()]
sized = [float(x) for x in sys.argv[4].split()]
metrics_cpu = [float(x) for x in sys.argv[6].split()]
sized_cpu = [float(x) for x in sys.argv[7].split()]
print("/health ratio to the hello-world baseline per round: " + " ".join(f"{r:.2f}" for r in health)
      + f"; median {statistics.median(health):.2f} (target >= 0.90)")
print("/metrics ratio to the hello-world baseline per round: " + " ".join(f"{r:.2f}" for r in metrics)
      + f"; median {statistics.median(metrics):.2f}")
print(f"/metrics ratio to a hello-world answering its {sys.argv[5]} bytes per round: "
      + " ".join(f"{r:.2f}" for r in sized) + f"; median {statistics.median(sized):.2f}")
print("/health CPU per request, hello-world's over corvane's, per round: " + " ".join(f"{r:.2f}" for r in cpu)
      + f"; median {statistics.median(cpu):.2f}")
print("/metrics CPU per request, hello-world's (/health; same size) over corvane's, per round: "
      + " ".join(f"{r:.2f}/{q:.2f}" for r, q in zip(metrics_cpu, sized_cpu))
      + f"; medians {statistics.median(metrics_cpu):.2f} and {statistics.median(sized_cpu):.2f}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$lua"
