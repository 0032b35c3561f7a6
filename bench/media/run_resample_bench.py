"""resample_sinc on 11 s of speech-like audio at 8 kHz and at 44.1 kHz, to 16 kHz: ours (phase
weights computed once per phase), the direct windowed sinc it replaced (two sines per tap per
output) and a polyphase reference in the same run: SciPy's resample_poly when SciPy is installed,
else the numpy polyphase resampler below (the same Kaiser-windowed filter as resample_poly, each
output phase one gather and matrix-vector product).

usage: python bench/media/run_resample_bench.py BENCH_BINARY [REPEATS]
"""

import math
import os
import subprocess
import sys
import tempfile
import time

# One thread for numpy's BLAS: the comparison is single-threaded on both sides.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "cpp", "media"))
import make_audio_goldens as ref  # noqa: E402

SECONDS = 11
TO_RATE = 16000


class NumpyPolyphase:
    """Upsample by `up`, low-pass, downsample by `down`, computing only the kept outputs."""

    name = "numpy polyphase"

    def __init__(self, up, down):
        self.up, self.down = up, down
        max_rate = max(up, down)
        self.half = 10 * max_rate
        taps = 2 * self.half + 1
        m = np.arange(taps) - self.half
        h = np.sinc(m / max_rate) * np.kaiser(taps, 5.0)
        self.h = h / h.sum() * up
        self.phases = [self.h[p::up] for p in range(up)]

    def __call__(self, x):
        up, down, half = self.up, self.down, self.half
        n_out = -(-len(x) * up // down)
        pos = np.arange(n_out, dtype=np.int64) * down + half
        phase = pos % up
        base = (pos - phase) // up
        longest = max(len(p) for p in self.phases)
        pad = np.concatenate([np.zeros(longest), x, np.zeros(longest)])
        y = np.empty(n_out)
        for p, taps in enumerate(self.phases):
            k = np.nonzero(phase == p)[0]
            if len(k) == 0:
                continue
            idx = base[k, None] - np.arange(len(taps))[None, :] + longest
            y[k] = pad[idx] @ taps
        return y


def reference(up, down):
    try:
        from scipy.signal import resample_poly
    except ImportError:
        return NumpyPolyphase(up, down)

    def run(x):
        return resample_poly(x, up, down)

    run.name = "scipy resample_poly"
    return run


def best_ms(fn, x, repeats):
    times = []
    for i in range(repeats + 2):
        t0 = time.perf_counter()
        y = fn(x)
        if i >= 2:
            times.append((time.perf_counter() - t0) * 1000)
    return sorted(times), y


def main():
    binary = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    print(f"load average: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    for from_rate in (8000, 44100):
        pcm = ref.speechy(SECONDS, from_rate, 7)
        x = pcm.astype(np.float32) * np.float32(2.0**-15)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "speech.f32")
            x.astype("<f4").tofile(path)
            out = subprocess.run([binary, path, str(from_rate), str(repeats)], check=True, capture_output=True,
                                 text=True).stdout
        ours = {k: float(v) for k, v in (kv.split("=") for kv in out.split())}
        g = math.gcd(from_rate, TO_RATE)
        poly = reference(TO_RATE // g, from_rate // g)
        times, y = best_ms(poly, x.astype(np.float64), repeats)
        assert abs(len(y) - ours["samples"]) <= 1, (len(y), ours["samples"])
        print(f"{from_rate} Hz -> {TO_RATE} Hz, {SECONDS} s ({len(x)} samples):")
        print(f"  ours:   best {ours['best_ms']:.2f} ms, median {ours['median_ms']:.2f} ms")
        print(f"  direct: best {ours['direct_best_ms']:.2f} ms, median {ours['direct_median_ms']:.2f} ms "
              f"(outputs differing from ours: {int(ours['differing'])}, largest difference {ours['max_abs_diff']:.3g})")
        print(f"  {poly.name}: best {times[0]:.2f} ms, median {times[len(times) // 2]:.2f} ms")
        print(f"  ours against {poly.name}: {times[0] / ours['best_ms']:.2f}x (best), "
              f"{times[len(times) // 2] / ours['median_ms']:.2f}x (median); against direct: "
              f"{ours['direct_best_ms'] / ours['best_ms']:.1f}x")


if __name__ == "__main__":
    main()
