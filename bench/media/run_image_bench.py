"""Preparing a 1024 x 768 JPEG into 336 x 336 tiles: ours against Pillow doing the same decode,
bicubic resizes, crops and normalisation (numpy), measured in the same run on the same file.

usage: python bench/media/run_image_bench.py BENCH_BINARY [REPEATS]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32).reshape(3, 1, 1)
STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32).reshape(3, 1, 1)
SCALE = np.float32(0.00392156862745098)
T = 336


def make_jpeg(path):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:768, 0:1024].astype(np.float32)
    img = np.stack([255 * x / 1023, 128 + 100 * np.sin(x / 31 + y / 17), 255 * y / 767], -1)
    img += rng.normal(0, 12, img.shape)
    Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB").save(path, quality=90)


def pillow_decode(path):
    with Image.open(path) as im:
        return im.convert("RGB")


def pillow_prepare(path):
    im = pillow_decode(path)
    # 1024 x 768 takes the 2 x 2 grid of 336-pixel tiles, plus the thumbnail first.
    canvas = im.resize((2 * T, 2 * T), resample=Image.Resampling.BICUBIC)
    tiles = [im.resize((T, T), resample=Image.Resampling.BICUBIC)]
    tiles += [canvas.crop((i * T, j * T, i * T + T, j * T + T)) for j in range(2) for i in range(2)]
    out = []
    for tile in tiles:
        planar = np.asarray(tile).transpose(2, 0, 1).astype(np.float32)
        out.append((planar * SCALE - MEAN) / STD)
    return out


def measure_pillow(path, repeats):
    wall, cpu = [], []
    for i in range(repeats + 3):
        w0, c0 = time.perf_counter(), time.thread_time()
        tiles = pillow_prepare(path)
        w1, c1 = time.perf_counter(), time.thread_time()
        if i >= 3:
            wall.append((w1 - w0) * 1000)
            cpu.append((c1 - c0) * 1000)
    return len(tiles), wall, cpu


def best_cpu(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        c0 = time.thread_time()
        fn()
        best = min(best, time.thread_time() - c0)
    return best * 1000


def main(argv):
    binary = argv[1]
    repeats = int(argv[2]) if len(argv) > 2 else 30
    rounds = 5
    pillow_wall, pillow_cpu, ours_wall, ours_cpu, ours_decode, pillow_decode_cpu = [], [], [], [], [], []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "photo_1024x768.jpg")
        make_jpeg(path)
        # Alternate the two sides so that both see the same machine load.
        for _ in range(rounds):
            pillow_tiles, wall, cpu = measure_pillow(path, repeats)
            pillow_wall += wall
            pillow_cpu += cpu
            pillow_decode_cpu.append(best_cpu(lambda: pillow_decode(path), repeats))
            out = subprocess.run([binary, path, str(repeats)], check=True, capture_output=True, text=True).stdout
            fields = dict(item.split("=") for item in out.split())
            ours_wall.append(float(fields["best_ms"]))
            ours_cpu.append(float(fields["best_cpu_ms"]))
            ours_decode.append(float(fields["best_decode_cpu_ms"]))
    pw, pc, ow, oc = min(pillow_wall), min(pillow_cpu), min(ours_wall), min(ours_cpu)
    pd, od = min(pillow_decode_cpu), min(ours_decode)
    print(f"pillow:  tiles={pillow_tiles} best_ms={pw:.3f} best_cpu_ms={pc:.3f} (decode {pd:.3f}, rest {pc - pd:.3f})")
    print(f"corvane: tiles={fields['tiles']} best_ms={ow:.3f} best_cpu_ms={oc:.3f} (decode {od:.3f}, rest {oc - od:.3f})")
    print(f"speedup (pillow / corvane): wall {pw / ow:.2f}x, cpu {pc / oc:.2f}x; "
          f"decode {pd / od:.2f}x, resize+tile+normalise {(pc - pd) / (oc - od):.2f}x")


if __name__ == "__main__":
    main(sys.argv)
