#!/usr/bin/env python3
"""Decode speed and time to first token on the demo model (SmolLM2-135M-Instruct, 4-bit).

Three generators on the same files, alternating in one run with the same intra-op thread count:
- `corvane generate` (the one-shot engine path; measured through `corvane run`, which keeps the
  model loaded between prompts and streams the same way),
- `corvane serve`, streamed over HTTP (`/v1/completions`, greedy),
- the plain Python ONNX Runtime greedy loop (I/O binding, shared KV buffer) as the baseline.
Prompts of 4 and 512 tokens; greedy; the decode rate counts the tokens after the first.

Usage: .venv/bin/python bench/demo/demo_bench.py [--model DIR] [--threads N] [--new-tokens N] [--repeats N]
"""
from __future__ import annotations

import argparse
import http.client
import json
import os
import pathlib
import select
import socket
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))

from ort_greedy import OrtGreedy  # noqa: E402

CORVANE = ROOT / ".venv" / "bin" / "corvane"
STORY = ("The old lighthouse keeper climbed the spiral stairs every evening, counting each step as his father "
         "had taught him, and when he reached the lamp room he wiped the salt from the glass, trimmed the wick "
         "and watched the ships find their way home through the fog. ")


def prompts(tokenizer) -> dict[int, str]:
    out = {4: "Once upon a time"}
    ids = tokenizer.encode(STORY * 40, add_special_tokens=False).ids[:512]
    out[512] = tokenizer.decode(ids)
    return out


class RunProcess:
    """`corvane run`: one engine, prompts on stdin, pieces streamed on stdout."""

    MARK = b">>> "

    def __init__(self, model: pathlib.Path, new_tokens: int, env: dict):
        self.proc = subprocess.Popen([str(CORVANE), "run", "--model", str(model), "--max-new-tokens", str(new_tokens)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self._read_until_mark(time.monotonic() + 120)

    def _read_until_mark(self, deadline: float) -> list[tuple[float, bytes]]:
        chunks, tail = [], b""
        fd = self.proc.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                continue
            data = os.read(fd, 65536)
            if not data:
                raise RuntimeError("corvane run ended")
            chunks.append((time.perf_counter(), data))
            tail = (tail + data)[-8:]
            if tail.endswith(self.MARK):
                return chunks
        raise RuntimeError("corvane run timed out")

    def measure(self, prompt: str, tokens: int) -> tuple[float, float]:
        start = time.perf_counter()
        self.proc.stdin.write(prompt.encode() + b"\n")
        self.proc.stdin.flush()
        chunks = self._read_until_mark(time.monotonic() + 300)
        # The last chunk ends with the newline after the answer and the next prompt mark.
        times = [t for t, data in chunks if data.rstrip(b"\n").removesuffix(self.MARK).rstrip(b"\n")]
        return times[0] - start, (tokens - 1) / max(times[-1] - times[0], 1e-9)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class ServeProcess:
    def __init__(self, model: pathlib.Path, env: dict):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.model_id = model.name
        self.proc = subprocess.Popen([str(CORVANE), "serve", "--model", str(model), "--addr", f"127.0.0.1:{self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                conn.request("GET", "/health")
                if conn.getresponse().status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("corvane serve did not start")

    def post(self, path: str, body: dict) -> http.client.HTTPResponse:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request("POST", path, json.dumps(body), {"content-type": "application/json"})
        r = conn.getresponse()
        if r.status != 200:
            raise RuntimeError(f"{path}: {r.status} {r.read()!r}")
        return r

    def measure(self, prompt: str, tokens: int) -> tuple[float, float]:
        body = {"model": self.model_id, "prompt": prompt, "max_tokens": tokens, "temperature": 0, "stream": True}
        times = []
        start = time.perf_counter()
        r = self.post("/v1/completions", body)
        for raw in r:
            line = raw.decode().strip()
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            if json.loads(line[6:])["choices"][0].get("text"):
                times.append(time.perf_counter())
        return times[0] - start, (tokens - 1) / max(times[-1] - times[0], 1e-9)

    def chat_tokens(self, question: str, tokens: int) -> int:
        body = {"model": self.model_id, "messages": [{"role": "user", "content": question}], "max_tokens": tokens,
                "temperature": 0}
        return json.loads(self.post("/v1/chat/completions", body).read())["usage"]["completion_tokens"]

    def concurrent_throughput(self, questions: list[str], tokens: int) -> float:
        """Completion tokens per second of the questions asked at once."""
        from concurrent.futures import ThreadPoolExecutor

        start = time.perf_counter()
        with ThreadPoolExecutor(len(questions)) as pool:
            total = sum(pool.map(lambda q: self.chat_tokens(q, tokens), questions))
        return total / (time.perf_counter() - start)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def batch_step_ms(peer: OrtGreedy, batch: int, past: int = 100, steps: int = 30) -> float:
    """One decode step of the same graph at `batch` rows straight through ONNX Runtime (shared KV buffers)."""
    import numpy as np

    ort = peer.ort
    shape = [batch, peer.kv_heads, 512, peer.head_size]
    buffers = [[ort.OrtValue.ortvalue_from_shape_and_type(shape, np.float32) for _ in range(2)]
               for _ in range(peer.layers)]
    logits = ort.OrtValue.ortvalue_from_shape_and_type([batch, 1, peer.vocab], np.float32)
    io = peer.session.io_binding()
    io.bind_cpu_input("input_ids", np.ones((batch, 1), np.int64))
    io.bind_cpu_input("attention_mask", np.ones((batch, past + 1), np.int64))
    for (pk, pv), (ok, ov), (bk, bv) in zip(peer.past, peer.present, buffers):
        io.bind_ortvalue_input(pk, bk)
        io.bind_ortvalue_input(pv, bv)
        io.bind_ortvalue_output(ok, bk)
        io.bind_ortvalue_output(ov, bv)
    io.bind_ortvalue_output("logits", logits)
    for _ in range(5):
        peer.session.run_with_iobinding(io)
    start = time.perf_counter()
    for _ in range(steps):
        peer.session.run_with_iobinding(io)
    return (time.perf_counter() - start) / steps * 1000


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", type=pathlib.Path, default=ROOT / ".cache" / "models" / "smollm2-135m-instruct")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--new-tokens", type=int, default=64)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    if not (args.model / "genai_config.json").is_file():
        print(f"no demo model at {args.model}: run scripts/demo_model.py first", file=sys.stderr)
        return 1
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(args.model / "tokenizer.json"))
    texts = prompts(tokenizer)
    env = dict(os.environ, CORVANE_INTRA_OP_THREADS=str(args.threads), SPDLOG_LEVEL="warn")
    peer = OrtGreedy(args.model, threads=args.threads, max_length=max(texts) + args.new_tokens + 16)
    # Each generator produces the same greedy tokens; the peer's count (to its end of sequence) is used for all.
    counts = {}
    for n, text in texts.items():
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        counts[n] = len(peer.generate(ids, args.new_tokens)[0])
    run = RunProcess(args.model, args.new_tokens, env)
    serve = ServeProcess(args.model, env)
    results: dict[tuple[str, int], list[tuple[float, float]]] = {}
    questions = ["Tell me a story about a dragon.", "Tell me a story about a ship.", "Tell me a story about a cat.",
                 "Tell me a story about a robot."]
    concurrency: dict[int, list[float]] = {1: [], 4: []}
    try:
        for _ in range(args.repeats):
            for n, text in texts.items():
                ids = tokenizer.encode(text, add_special_tokens=False).ids
                tokens, ttft, steps = peer.generate(ids, args.new_tokens)
                results.setdefault(("python ORT loop", n), []).append((ttft, len(steps) / sum(steps)))
                results.setdefault(("corvane generate", n), []).append(run.measure(text, counts[n]))
                results.setdefault(("corvane serve (streamed)", n), []).append(serve.measure(text, counts[n]))
            concurrency[1].append(serve.concurrent_throughput(questions[:1], args.new_tokens))
            concurrency[4].append(serve.concurrent_throughput(questions, args.new_tokens))
    finally:
        run.close()
        serve.close()

    print(f"demo model {args.model.name}: greedy, {args.threads} intra-op threads, up to {args.new_tokens} new "
          f"tokens, median of {args.repeats}")
    print(f"{'generator':28} {'prompt':>6} {'TTFT ms':>9} {'decode tok/s':>13} {'vs python':>10}")
    for n in texts:
        base = statistics.median(r[1] for r in results[("python ORT loop", n)])
        for name in ("python ORT loop", "corvane generate", "corvane serve (streamed)"):
            rows = results[(name, n)]
            ttft = statistics.median(r[0] for r in rows) * 1000
            rate = statistics.median(r[1] for r in rows)
            print(f"{name:28} {n:>6} {ttft:>9.1f} {rate:>13.1f} {rate / base:>9.2f}x")
        gen = statistics.median(r[1] for r in results[("corvane generate", n)])
        srv = statistics.median(r[1] for r in results[("corvane serve (streamed)", n)])
        print(f"{'serve / generate':28} {n:>6} {'':>9} {srv / gen:>13.3f}")
    one, four = (statistics.median(concurrency[k]) for k in (1, 4))
    print(f"serve chat, {args.new_tokens} tokens each: 1 request {one:.1f} tok/s, 4 concurrent {four:.1f} tok/s "
          f"({four / one:.2f}x)")
    # The ceiling for that ratio: what four rows in one pass cost against one, in ONNX Runtime itself.
    steps = {b: statistics.median(batch_step_ms(peer, b) for _ in range(args.repeats)) for b in (1, 4)}
    print(f"ONNX Runtime alone, one decode step: batch 1 {steps[1]:.2f} ms, batch 4 {steps[4]:.2f} ms "
          f"(at most {4 * steps[1] / steps[4]:.2f}x the throughput of one stream)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
