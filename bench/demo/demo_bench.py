#!/usr/bin/env python3
"""Decode speed and time to first token on the demo model (SmolLM2-135M-Instruct, 4-bit).

Three generators on the same files, alternating in one run with the same intra-op thread count:
- `corvane generate` (the one-shot engine path; measured through `corvane run`, which keeps the
  model loaded between prompts and streams the same way),
- `corvane serve`, streamed over HTTP (`/v1/completions`, greedy),
- the plain Python ONNX Runtime greedy loop (I/O binding, shared KV buffer) as the baseline.
Prompts of 4 and 512 tokens; greedy; the decode rate counts the tokens after the first.

Then concurrency, alternating in the same run: one streamed chat against four different ones at
once through `serve` (throughput ratio, each stream's time to first token), the same four chats
through a Python ONNX Runtime batched loop that prefills them in one padded pass (the peer's way:
right padding, each row's true length in the attention mask), and ONNX Runtime's own batch-4 decode
step against batch 1 (the ceiling of the ratio). `--concurrency-only` skips the single-stream tables.

Usage: .venv/bin/python bench/demo/demo_bench.py [--model DIR] [--threads N] [--new-tokens N] [--repeats N]
           [--concurrency-only] [--chat-tokens N] [--baseline-corvane PATH]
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
    def __init__(self, model: pathlib.Path, env: dict, binary: pathlib.Path = CORVANE):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.model_id = model.name
        self.proc = subprocess.Popen([str(binary), "serve", "--model", str(model), "--addr", f"127.0.0.1:{self.port}"],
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

    def stream_chat(self, question: str, tokens: int, start: float) -> tuple[float, float, int]:
        """One streamed greedy chat: seconds from `start` to its first and last content, and its pieces."""
        body = {"model": self.model_id, "messages": [{"role": "user", "content": question}], "max_tokens": tokens,
                "temperature": 0, "stream": True}
        times = []
        r = self.post("/v1/chat/completions", body)
        for raw in r:
            line = raw.decode().strip()
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            if json.loads(line[6:])["choices"][0].get("delta", {}).get("content"):
                times.append(time.perf_counter())
        return times[0] - start, times[-1] - start, len(times)

    def concurrent_chats(self, questions: list[str], tokens: int) -> tuple[float, list[float]]:
        """Streamed chats sent at once: pieces per second over the whole run, each stream's TTFT."""
        import threading

        results: list = [None] * len(questions)
        gate = threading.Barrier(len(questions) + 1)

        def ask(i: int):
            gate.wait()
            results[i] = self.stream_chat(questions[i], tokens, start)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(questions))]
        for t in threads:
            t.start()
        start = time.perf_counter()
        gate.wait()
        for t in threads:
            t.join()
        end = max(r[1] for r in results)
        return sum(r[2] for r in results) / end, [r[0] for r in results]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


class OrtBatchedGreedy:
    """The peer's batched greedy loop over the same graph: the prompts right-padded into one prefill
    pass (each row's true length in the attention mask), then one decode step for every row."""

    def __init__(self, peer: OrtGreedy, max_length: int):
        self.peer = peer
        self.max_length = max_length

    def generate(self, prompts: list[list[int]], max_new: int) -> tuple[float, float, int]:
        """Seconds to the first tokens (one pass for all), seconds in all, tokens generated."""
        import numpy as np

        p, b = self.peer, len(prompts)
        start = time.perf_counter()
        buffers = self._buffers(b)
        lengths = np.array([len(x) for x in prompts], np.int64)
        width = int(lengths.max())
        ids, mask = self._padded(prompts)

        def run(ids, mask, logits_shape):
            return self._run(buffers, ids, mask, logits_shape)

        out = run(ids, mask, [b, width, p.vocab])
        next_ids = np.array([int(np.argmax(out[r, lengths[r] - 1])) for r in range(b)], np.int64)
        ttft = time.perf_counter() - start
        done = np.array([t in p.eos for t in next_ids])
        generated = b
        for _ in range(max_new - 1):
            if done.all():
                break
            step_mask = np.zeros((b, int(lengths.max()) + 1), np.int64)
            for r in range(b):
                step_mask[r, :lengths[r] + 1] = 1
            out = run(next_ids[:, None], step_mask, [b, 1, p.vocab])
            lengths += 1
            next_ids = out[:, 0].argmax(axis=-1).astype(np.int64)
            generated += int((~done).sum())
            done |= np.array([t in p.eos for t in next_ids])
        return ttft, time.perf_counter() - start, generated


    def prefill_ms(self, prompts: list[list[int]], repeats: int = 5) -> float:
        """The padded prefill pass alone (its KV buffers allocated beforehand), median of `repeats`."""
        b, width = len(prompts), max(map(len, prompts))
        buffers = self._buffers(b)
        ids, mask = self._padded(prompts)
        times = []
        for _ in range(repeats + 1):
            start = time.perf_counter()
            self._run(buffers, ids, mask, [b, width, self.peer.vocab])
            times.append(time.perf_counter() - start)
        return statistics.median(times[1:]) * 1000

    def _buffers(self, rows: int) -> list:
        import numpy as np

        p = self.peer
        shape = [rows, p.kv_heads, self.max_length, p.head_size]
        return [[p.ort.OrtValue.ortvalue_from_shape_and_type(shape, np.float32) for _ in range(2)]
                for _ in range(p.layers)]

    @staticmethod
    def _padded(prompts: list[list[int]]):
        """Right-padded ids and the mask of each row's true length."""
        import numpy as np

        width = max(map(len, prompts))
        ids = np.zeros((len(prompts), width), np.int64)
        mask = np.zeros((len(prompts), width), np.int64)
        for r, x in enumerate(prompts):
            ids[r, :len(x)] = x
            mask[r, :len(x)] = 1
        return ids, mask

    def _run(self, buffers, ids, mask, logits_shape):
        import numpy as np

        p, ort = self.peer, self.peer.ort
        io = p.session.io_binding()
        io.bind_cpu_input("input_ids", ids)
        io.bind_cpu_input("attention_mask", mask)
        for (pk, pv), (ok, ov), (bk, bv) in zip(p.past, p.present, buffers):
            io.bind_ortvalue_input(pk, bk)
            io.bind_ortvalue_input(pv, bv)
            io.bind_ortvalue_output(ok, bk)
            io.bind_ortvalue_output(ov, bv)
        logits = ort.OrtValue.ortvalue_from_shape_and_type(logits_shape, np.float32)
        io.bind_ortvalue_output("logits", logits)
        p.session.run_with_iobinding(io)
        return logits.numpy()


def chat_ids(model: pathlib.Path, tokenizer, question: str) -> list[int]:
    """The chat prompt's token ids as `serve` renders it (the package's template, generation prompt on)."""
    import jinja2

    template = jinja2.Environment().from_string((model / "chat_template.jinja").read_text())
    text = template.render(messages=[{"role": "user", "content": question}], add_generation_prompt=True)
    return tokenizer.encode(text, add_special_tokens=False).ids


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


QUESTIONS = ["Tell me a story about a dragon who guards a mountain.", "Write a short poem about the sea at night.",
             "Explain how a bicycle stays upright while it moves.",
             "List three reasons why people enjoy gardening, with one sentence each, please."]


def concurrency(args, tokenizer, peer: OrtGreedy, serve: ServeProcess, baseline: ServeProcess | None) -> None:
    """One chat against four at once through `serve` (and a baseline build's) and through the peer's
    batched loop, alternating."""
    ids = [chat_ids(args.model, tokenizer, q) for q in QUESTIONS]
    batched = OrtBatchedGreedy(peer, max(len(x) for x in ids) + args.chat_tokens + 16)
    serve_runs: dict[int, list] = {1: [], 4: []}
    baseline_runs: dict[int, list] = {1: [], 4: []}
    loop_runs: dict[int, list] = {1: [], 4: []}
    prefill_runs: dict[int, list] = {1: [], 4: []}
    loads = []
    for _ in range(args.repeats):
        loads.append(os.getloadavg()[0])
        for k in (1, 4):
            prefill_runs[k].append(batched.prefill_ms(ids[:k]))
        for server, runs in ((serve, serve_runs), (baseline, baseline_runs)):
            if server:
                runs[1].append(server.concurrent_chats(QUESTIONS[:1], args.chat_tokens))
                runs[4].append(server.concurrent_chats(QUESTIONS, args.chat_tokens))
        for k in (1, 4):
            ttft, total, generated = batched.generate(ids[:k], args.chat_tokens)
            loop_runs[k].append((generated / total, [ttft] * k))
    print(f"chat, up to {args.chat_tokens} tokens each, prompts of {min(map(len, ids))}-{max(map(len, ids))} "
          f"tokens, median of {args.repeats} (load average {statistics.median(loads):.1f})")
    print(f"{'generator':34} {'1 stream tok/s':>15} {'4 at once tok/s':>16} {'ratio':>7} "
          f"{'TTFT ms, 1':>11} {'TTFT ms, each of 4':>24}")
    ratios = {}
    ttfts = {}
    rows = [("python ORT batched loop", loop_runs), ("corvane serve (streamed)", serve_runs)]
    if baseline:
        rows.append(("baseline serve (streamed)", baseline_runs))
    for name, runs in rows:
        one = statistics.median(r[0] for r in runs[1])
        four = statistics.median(r[0] for r in runs[4])
        ttft1 = statistics.median(r[1][0] for r in runs[1]) * 1000
        each = [statistics.median(r[1][i] for r in runs[4]) * 1000 for i in range(4)]
        ratios[name], ttfts[name] = four / one, (ttft1, statistics.median(each))
        print(f"{name:34} {one:>15.1f} {four:>16.1f} {four / one:>6.2f}x {ttft1:>11.0f} "
              f"{' '.join(f'{t:.0f}' for t in each):>24}")
    loop_ratio, serve_ratio = ratios["python ORT batched loop"], ratios["corvane serve (streamed)"]
    ttft1, ttft4 = ttfts["corvane serve (streamed)"]
    print(f"serve's 4-stream ratio against the batched loop's: {serve_ratio / loop_ratio:.2f} (aim >= 0.95); "
          f"serve's median TTFT of 4 against 1: {ttft4 / ttft1:.2f}x (aim <= 1.5)")
    # The floor of that TTFT ratio on this CPU: however they are scheduled, the four prompts' first
    # tokens need the four prompts' pass (or passes), which ONNX Runtime alone takes this long to run.
    one, four = (statistics.median(prefill_runs[k]) for k in (1, 4))
    print(f"ONNX Runtime alone, the prompts' prefill pass: 1 prompt {one:.1f} ms, 4 padded prompts {four:.1f} ms "
          f"({four / one:.2f}x: the floor of the TTFT ratio, before HTTP and the template); serve's 4-stream TTFT "
          f"minus its 1-stream TTFT: {ttft4 - ttft1:.0f} ms, against the passes' {four - one:.0f} ms")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", type=pathlib.Path, default=ROOT / ".cache" / "models" / "smollm2-135m-instruct")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--new-tokens", type=int, default=64)
    ap.add_argument("--chat-tokens", type=int, default=128)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--concurrency-only", action="store_true")
    ap.add_argument("--baseline-corvane", type=pathlib.Path,
                    help="another build's corvane, served beside this one in the concurrency runs")
    args = ap.parse_args()
    if not (args.model / "genai_config.json").is_file():
        print(f"no demo model at {args.model}: run scripts/demo_model.py first", file=sys.stderr)
        return 1
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_file(str(args.model / "tokenizer.json"))
    texts = prompts(tokenizer)
    env = dict(os.environ, CORVANE_INTRA_OP_THREADS=str(args.threads), SPDLOG_LEVEL="warn")
    peer = OrtGreedy(args.model, threads=args.threads, max_length=max(texts) + args.new_tokens + 16)
    serve = ServeProcess(args.model, env)
    baseline = ServeProcess(args.model, env, args.baseline_corvane) if args.baseline_corvane else None
    try:
        if not args.concurrency_only:
            single_streams(args, tokenizer, texts, env, peer, serve)
        concurrency(args, tokenizer, peer, serve, baseline)
    finally:
        serve.close()
        if baseline:
            baseline.close()
    # The ceiling for that ratio: what four rows in one pass cost against one, in ONNX Runtime itself.
    steps = {b: statistics.median(batch_step_ms(peer, b) for _ in range(args.repeats)) for b in (1, 4)}
    print(f"ONNX Runtime alone, one decode step: batch 1 {steps[1]:.2f} ms, batch 4 {steps[4]:.2f} ms "
          f"(at most {4 * steps[1] / steps[4]:.2f}x the throughput of one stream)")
    return 0


def single_streams(args, tokenizer, texts, env, peer: OrtGreedy, serve: ServeProcess) -> None:
    # Each generator produces the same greedy tokens; the peer's count (to its end of sequence) is used for all.
    counts = {}
    for n, text in texts.items():
        ids = tokenizer.encode(text, add_special_tokens=False).ids
        counts[n] = len(peer.generate(ids, args.new_tokens)[0])
    run = RunProcess(args.model, args.new_tokens, env)
    results: dict[tuple[str, int], list[tuple[float, float]]] = {}
    try:
        for _ in range(args.repeats):
            for n, text in texts.items():
                ids = tokenizer.encode(text, add_special_tokens=False).ids
                tokens, ttft, steps = peer.generate(ids, args.new_tokens)
                results.setdefault(("python ORT loop", n), []).append((ttft, len(steps) / sum(steps)))
                results.setdefault(("corvane generate", n), []).append(run.measure(text, counts[n]))
                results.setdefault(("corvane serve (streamed)", n), []).append(serve.measure(text, counts[n]))
    finally:
        run.close()

    print(f"demo model {args.model.name}: greedy, {args.threads} intra-op threads, up to {args.new_tokens} new "
          f"tokens, median of {args.repeats} (load average {os.getloadavg()[0]:.1f})")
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


if __name__ == "__main__":
    sys.exit(main())
