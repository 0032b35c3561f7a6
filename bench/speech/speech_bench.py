#!/usr/bin/env python3
"""Transcription time of the speech model (Whisper base, built by scripts/speech_model.py).

A 5 s and a 20 s utterance (espeak-ng's voice, padded with silence to the length), each transcribed by
- `corvane serve` over POST /v1/audio/transcriptions, split by the server's own trace into the
  encoder run ("pipeline.prologue") and the decoding steps ("loop.next_logits"); the rest of the
  request (reading the form, resampling and log-mel features, tokenising, HTTP) is "features+other";
- the same two graphs driven from Python by ONNX Runtime (the engine's floor);
- the numpy reference of scripts/speech_model.py (numpy's BLAS on the same thread count).
All in one run with the same thread count; the ratios are what to read, the load average says how
busy the machine was.

Usage: .venv/bin/python bench/speech/speech_bench.py [--threads N] [--repeats N] [--model DIR] [--no-numpy]
"""
from __future__ import annotations

import argparse
import os
import sys

# numpy's BLAS reads its thread count once, at import.
_threads = next((sys.argv[i + 1] for i, a in enumerate(sys.argv[:-1]) if a == "--threads"), "4")
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = _threads

import json  # noqa: E402
import pathlib  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import wave  # noqa: E402

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "tests" / "py"))

import speech_model as sm  # noqa: E402
from serving import Server  # noqa: E402

CORVANE = ROOT / ".venv" / "bin" / "corvane"
TEXTS = {
    5: "Please send the quarterly report to the finance team by Friday.",
    20: ("Good morning, everyone. The meeting starts at nine in the small room on the second floor. "
         "Please bring the quarterly report and your notes from last week. "
         "After lunch we will visit the new office near the station. "
         "Remember to bring a coat, because it may rain in the afternoon."),
}


def utterance(seconds: int, tmp: pathlib.Path) -> tuple[pathlib.Path, np.ndarray]:
    """A 16 kHz WAV of TEXTS[seconds] padded with silence to exactly that length, and its samples."""
    raw, path = tmp / f"u{seconds}.raw.wav", tmp / f"u{seconds}.wav"
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", str(raw), TEXTS[seconds]], check=True)
    subprocess.run(["sox", str(raw), "-D", "-b", "16", "-r", "16000", "-c", "1", str(path)], check=True)
    with wave.open(str(path)) as w:
        spoken = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    pcm = np.zeros(seconds * 16000, np.int16)
    pcm[:min(len(spoken), len(pcm))] = spoken[:len(pcm)]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.astype("<i2").tobytes())
    return path, pcm


def load_average() -> str:
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def corvane_runs(model: pathlib.Path, files: dict, threads: int, repeats: int) -> dict:
    env = {"CORVANE_INTRA_OP_THREADS": str(threads), "CORVANE_TRACE": "1"}
    server = Server(CORVANE, "--model", model, "--enable-debug-endpoints", env=env, timeout=300)
    seen = 0

    def new_events():
        nonlocal seen
        events = server.get_json("/v1/debug/trace/perfetto")["traceEvents"]
        fresh, seen = events[seen:], len(events)
        return fresh

    out = {}
    try:
        for seconds, (path, _) in files.items():
            runs = []
            for i in range(repeats + 1):
                body = path.read_bytes()
                new_events()
                start = time.perf_counter()
                status, _, text = server.request(
                    "POST", "/v1/audio/transcriptions",
                    b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.wav\"\r\n\r\n" + body +
                    b"\r\n--b\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n--b--\r\n",
                    {"content-type": "multipart/form-data; boundary=b"})
                total = time.perf_counter() - start
                assert status == 200, text
                events = new_events()
                encoder = sum(e["dur"] for e in events if e["name"] == "pipeline.prologue") / 1e6
                steps = [e["dur"] / 1e6 for e in events if e["name"] == "loop.next_logits"]
                if i > 0:  # the first request warms the sessions up
                    runs.append({"total": total, "encoder": encoder, "decoding": sum(steps), "steps": len(steps),
                                 "text": json.loads(text)["text"]})
            out[seconds] = min(runs, key=lambda r: r["total"])
    finally:
        server.close()
    return out


def ort_runs(model: pathlib.Path, files: dict, threads: int, repeats: int) -> dict:
    graphs = sm.OrtWhisper(*sm.ort_sessions(model, threads))
    out = {}
    for seconds, (_, pcm) in files.items():
        runs = []
        for i in range(repeats + 1):
            t0 = time.perf_counter()
            features = sm.log_mel_features(pcm.astype(np.float32) * np.float32(2.0**-15))
            t1 = time.perf_counter()
            encoded = graphs.encode(features)
            t2 = time.perf_counter()
            tokens, _ = graphs.greedy(features, encoded=encoded)
            t3 = time.perf_counter()
            if i > 0:
                runs.append({"total": t3 - t0, "features": t1 - t0, "encoder": t2 - t1, "decoding": t3 - t2,
                             "steps": len(tokens) + 1})
        out[seconds] = min(runs, key=lambda r: r["total"])
    return out


def numpy_runs(files: dict) -> dict:
    ref = sm.NumpyWhisper(sm.load_weights(ROOT / ".cache" / "downloads" / sm.MODEL_ID))
    out = {}
    for seconds, (_, pcm) in files.items():
        t0 = time.perf_counter()
        features = sm.log_mel_features(pcm.astype(np.float32) * np.float32(2.0**-15))
        t1 = time.perf_counter()
        cross = ref.cross_kv(ref.encode(features))
        t2 = time.perf_counter()
        cache: list = []
        logits = ref.decode(list(sm.PROMPT), 0, cache, cross)
        tokens = []
        while len(tokens) < sm.MAX_NEW_TOKENS and int(np.argmax(logits[-1])) != sm.EOT:
            tokens.append(int(np.argmax(logits[-1])))
            logits = ref.decode(tokens[-1:], len(sm.PROMPT) + len(tokens) - 1, cache, cross)
        t3 = time.perf_counter()
        out[seconds] = {"total": t3 - t0, "features": t1 - t0, "encoder": t2 - t1, "decoding": t3 - t2,
                        "steps": len(tokens) + 1}
    return out


def row(name: str, r: dict) -> str:
    features = r.get("features", r["total"] - r["encoder"] - r["decoding"])
    per_step = 1000 * r["decoding"] / max(r["steps"], 1)
    return (f"  {name:<22} {1000 * r['total']:8.0f} ms  features+other {1000 * features:6.0f}  "
            f"encoder {1000 * r['encoder']:6.0f}  decoding {1000 * r['decoding']:6.0f} "
            f"({r['steps']} steps, {per_step:5.1f} ms/step)")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--model", type=pathlib.Path, default=ROOT / ".cache" / "models" / sm.MODEL_ID)
    ap.add_argument("--no-numpy", action="store_true", help="skip the (slow) numpy reference")
    args = ap.parse_args()
    if not (args.model / "decoder.onnx").exists():
        print(f"speech_bench: no speech model at {args.model} (scripts/speech_model.py builds it)", file=sys.stderr)
        return 1
    print(f"load average before: {load_average()}; {args.threads} threads; best of {args.repeats}")
    with tempfile.TemporaryDirectory() as tmp:
        files = {s: utterance(s, pathlib.Path(tmp)) for s in TEXTS}
        ours = corvane_runs(args.model, files, args.threads, args.repeats)
        ort = ort_runs(args.model, files, args.threads, args.repeats)
        ref = None if args.no_numpy else numpy_runs(files)
    for seconds in TEXTS:
        print(f"{seconds} s utterance: {ours[seconds]['text'].strip()!r}")
        print(row("corvane serve", ours[seconds]))
        print(row("ONNX Runtime (Python)", ort[seconds]))
        if ref:
            print(row("numpy reference", ref[seconds]))
        ratios = [f"corvane / ONNX Runtime {ours[seconds]['total'] / ort[seconds]['total']:.2f}x"]
        if ref:
            ratios.append(f"numpy / corvane {ref[seconds]['total'] / ours[seconds]['total']:.1f}x")
        print("  " + ", ".join(ratios))
    print(f"load average after: {load_average()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
