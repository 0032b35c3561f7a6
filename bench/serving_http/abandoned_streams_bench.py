"""Streams whose clients leave: `corvane serve` on a model directory (the demo model by default),
8 streamed chats asking for many tokens whose clients hang up after the first byte, then a fresh
8-token chat. Prints that chat's latency against the same chat on the idle server (measured in the
same run) and what the server's counters say the dropped generations cost.

Usage: .venv/bin/python bench/serving_http/abandoned_streams_bench.py [MODEL_DIR] [max_tokens] [repeats]
"""

import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parents[2]
DROPS = 8


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, model):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        corvane = pathlib.Path(sys.executable).parent / "corvane"
        self.proc = subprocess.Popen([str(corvane), "serve", "--model", str(model), "--addr", f"127.0.0.1:{self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(1200):
            try:
                urllib.request.urlopen(self.base + "/health")
                break
            except OSError:
                time.sleep(0.1)
        self.model = json.load(urllib.request.urlopen(self.base + "/v1/models"))["data"][0]["id"]

    def chat_seconds(self, max_tokens=8):
        body = json.dumps({"model": self.model, "messages": [{"role": "user", "content": "Say hi"}],
                           "max_tokens": max_tokens}).encode()
        start = time.perf_counter()
        request = urllib.request.Request(self.base + "/v1/chat/completions", body, {"content-type": "application/json"})
        json.load(urllib.request.urlopen(request))
        return time.perf_counter() - start

    def metrics(self):
        out = {}
        for line in urllib.request.urlopen(self.base + "/metrics").read().decode().splitlines():
            m = re.match(r"^([a-z_]+) ([0-9.e+-]+)$", line)
            if m:
                out[m.group(1)] = float(m.group(2))
        return out

    def drop(self, i, max_tokens):
        body = json.dumps({"model": self.model, "stream": True, "max_tokens": max_tokens, "messages": [
            {"role": "user", "content": f"Story {i}: write a very long story about a dragon."}]}).encode()
        with socket.create_connection(("127.0.0.1", self.port)) as conn:
            conn.sendall(("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            conn.recv(1)

    def settle(self):
        while True:
            m = self.metrics()
            if m["corvane_requests_waiting"] == 0 and m["corvane_batch_size_current"] == 0:
                return m
            time.sleep(0.05)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def main():
    model = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else ROOT / ".cache/models/smollm2-135m-instruct"
    max_tokens = int(sys.argv[2]) if len(sys.argv) > 2 else 1500
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    server = Server(model)
    try:
        server.chat_seconds()
        for r in range(repeats):
            idle = min(server.chat_seconds() for _ in range(3))
            before = server.settle()
            with ThreadPoolExecutor(DROPS) as pool:
                list(pool.map(lambda i: server.drop(i, max_tokens), range(DROPS)))
            after = server.chat_seconds()
            m = server.settle()
            delta = {k: int(m[k] - before[k]) for k in ("corvane_generations_abandoned_total",
                                                         "corvane_generations_abandoned_unstarted_total",
                                                         "corvane_abandoned_tokens_total")}
            print(f"run {r}: fresh 8-token chat {after * 1000:.0f} ms after {DROPS} dropped streams of "
                  f"{max_tokens} tokens, {idle * 1000:.0f} ms idle ({after / idle:.2f}x); abandoned "
                  f"{delta['corvane_generations_abandoned_total']} (never started "
                  f"{delta['corvane_generations_abandoned_unstarted_total']}), "
                  f"{delta['corvane_abandoned_tokens_total']} tokens generated for them")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        server.close()


if __name__ == "__main__":
    main()
