"""Mixed-load soak of `corvane serve` on one model: many closed-loop clients send short chat and
completion requests (streamed and not) over a fixed set of prompts, each answered once alone first.
Every answer must equal its lone answer (greedy), and none may fail. Prints the error count, the
requests served and the server's resident memory over the run.

    .venv/bin/python bench/serving_http/mixed_soak.py --minutes 30 --clients 8
"""

import argparse
import json
import pathlib
import random
import socket
import subprocess
import sys
import threading
import time

import httpx2 as httpx

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / ".cache" / "models" / "smollm2-135m-instruct"

TOPICS = ["the sea", "a red bicycle", "mountains in winter", "a busy kitchen", "old libraries",
          "a thunderstorm", "the night sky", "a quiet village"]


def prompts():
    """Eight prompts of different lengths (the longer ones cross the prefill chunk)."""
    out = []
    for i, topic in enumerate(TOPICS):
        filler = " ".join(f"w{k}" for k in range(12 * i))
        out.append(f"Write two sentences about {topic}. {filler}".strip())
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def request(http, kind, prompt, max_tokens, stream):
    """One request; returns its text, or raises with what went wrong."""
    body = {"model": "m", "max_tokens": max_tokens, "temperature": 0, "stream": stream}
    if kind == "chat":
        path = "/v1/chat/completions"
        body["messages"] = [{"role": "user", "content": prompt}]
    else:
        path = "/v1/completions"
        body["prompt"] = prompt
    if not stream:
        r = http.post(path, json=body)
        if r.status_code != 200:
            raise RuntimeError(f"{r.status_code} {r.text[:200]}")
        choice = r.json()["choices"][0]
        return choice["message"]["content"] if kind == "chat" else choice["text"]
    text = []
    with http.stream("POST", path, json=body) as r:
        if r.status_code != 200:
            raise RuntimeError(f"{r.status_code} {r.read()[:200]!r}")
        done = False
        for line in r.iter_lines():
            if not line.startswith("data: "):
                continue
            data = line[6:]
            if data == "[DONE]":
                done = True
                break
            chunk = json.loads(data)
            if "error" in chunk:
                raise RuntimeError(f"stream error {chunk['error']}")
            choice = chunk["choices"][0]
            text.append(choice["delta"].get("content") or "" if kind == "chat" else choice.get("text", ""))
        if not done:
            raise RuntimeError("stream ended without [DONE]")
    return "".join(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", default=str(DEMO))
    ap.add_argument("--minutes", type=float, default=1.0)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--corvane", default=str(ROOT / ".venv" / "bin" / "corvane"))
    ap.add_argument("--sample-seconds", type=float, default=30.0)
    args = ap.parse_args()

    port = free_port()
    log = open(f"/tmp/mixed_soak_{port}.log", "w")
    proc = subprocess.Popen([args.corvane, "serve", "--model", args.model, "--model-id", "m",
                             "--addr", f"127.0.0.1:{port}"], stdout=log, stderr=subprocess.STDOUT)
    http = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=300, trust_env=False)
    try:
        for _ in range(600):
            try:
                if http.get("/health").status_code == 200:
                    break
            except httpx.TransportError:
                pass
            time.sleep(0.1)
        texts = prompts()
        cases = [(kind, p, mt) for kind in ("chat", "completion") for p in texts for mt in (8, 20)]
        alone = {c: request(http, c[0], c[1], c[2], False) for c in cases}
        start_rss = rss_mib(proc.pid)
        print(f"warm: {len(cases)} lone answers; server RSS {start_rss:.1f} MiB", flush=True)

        stop = time.monotonic() + args.minutes * 60
        lock = threading.Lock()
        stats = {"ok": 0, "errors": 0, "mismatch": 0}
        failures = []

        def client(seed):
            rng = random.Random(seed)
            c = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=300, trust_env=False)
            while time.monotonic() < stop:
                case = rng.choice(cases)
                stream = rng.random() < 0.5
                try:
                    text = request(c, case[0], case[1], case[2], stream)
                    key = "ok" if text == alone[case] else "mismatch"
                    if key == "mismatch":
                        failures.append(f"mismatch {case[0]} mt={case[2]}: {text!r} != {alone[case]!r}")
                except Exception as e:  # noqa: BLE001 - every failure is counted and shown
                    key = "errors"
                    failures.append(f"error {case[0]} stream={stream}: {e}")
                with lock:
                    stats[key] += 1

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(args.clients)]
        for t in threads:
            t.start()
        t0 = time.monotonic()
        while time.monotonic() < stop:
            time.sleep(max(0.0, min(args.sample_seconds, stop - time.monotonic())))
            with lock:
                print(f"t={time.monotonic() - t0:6.0f}s served={stats['ok']} errors={stats['errors']} "
                      f"mismatches={stats['mismatch']} rss={rss_mib(proc.pid):.1f} MiB", flush=True)
        for t in threads:
            t.join(timeout=600)
        end_rss = rss_mib(proc.pid)
        for f in failures[:10]:
            print("  " + f)
        print(f"result: clients={args.clients} minutes={args.minutes} served={stats['ok']} "
              f"errors={stats['errors']} mismatches={stats['mismatch']} "
              f"rss_start={start_rss:.1f} MiB rss_end={end_rss:.1f} MiB", flush=True)
        return 0 if stats["errors"] == 0 and stats["mismatch"] == 0 else 1
    finally:
        proc.terminate()
        proc.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
