"""Log-mel features of 30 s of 16 kHz audio (80 bands, the 30-second path): ours against the numpy
reference of the tests (framing by index, rfft, mel matrix product, log10 and clamp), measured in
the same run on the same file.

usage: python bench/media/run_log_mel_bench.py BENCH_BINARY [REPEATS]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "cpp", "media"))
import make_audio_goldens as ref  # noqa: E402


def measure_numpy(pcm, repeats):
    wall, cpu = [], []
    for i in range(repeats + 2):
        w0, c0 = time.perf_counter(), time.thread_time()
        x = pcm.astype(np.float32) * np.float32(2.0**-15)
        feats = ref.log_mel(x, 80)
        w1, c1 = time.perf_counter(), time.thread_time()
        if i >= 2:
            wall.append((w1 - w0) * 1000)
            cpu.append((c1 - c0) * 1000)
    assert feats.shape == (80, 3000)
    return sorted(wall), sorted(cpu)


def main():
    binary = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    pcm = ref.speechy(30, 16000, 42)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech_30s.wav")
        ref.write_wav(path, pcm, 16000)
        out = subprocess.run([binary, path, str(repeats)], check=True, capture_output=True, text=True).stdout
    ours = dict(kv.split("=") for kv in out.split())
    # numpy's BLAS may use several threads: CPU time is the fairer single-thread comparison.
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    wall, cpu = measure_numpy(pcm, repeats)
    np_wall, np_cpu = wall[0], cpu[0]
    print(f"ours:  best {float(ours['wall_best_ms']):.2f} ms wall, {float(ours['cpu_best_ms']):.2f} ms cpu")
    print(f"numpy: best {np_wall:.2f} ms wall, {np_cpu:.2f} ms cpu")
    print(f"speed-up: {np_wall / float(ours['wall_best_ms']):.1f}x wall, {np_cpu / float(ours['cpu_best_ms']):.1f}x cpu")


if __name__ == "__main__":
    main()
