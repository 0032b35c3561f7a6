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


def pillow_prepare(path):
    with Image.open(path) as im:
        im = im.convert("RGB")
        # 1024 x 768 takes the 2 x 2 grid of 336-pixel tiles, plus the thumbnail first.
        canvas = im.resize((2 * T, 2 * T), resample=Image.Resampling.BICUBIC)
        tiles = [im.resize((T, T), resample=Image.Resampling.BICUBIC)]
        tiles += [canvas.crop((i * T, j * T, i * T + T, j * T + T)) for j in range(2) for i in range(2)]
    out = []
    for tile in tiles:
        planar = np.asarray(tile).transpose(2, 0, 1).astype(np.float32)
        out.append((planar * SCALE - MEAN) / STD)
    return out


def main(argv):
    binary = argv[1]
    repeats = int(argv[2]) if len(argv) > 2 else 50
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "photo_1024x768.jpg")
        make_jpeg(path)
        times = []
        for i in range(repeats + 3):
            start = time.perf_counter()
            tiles = pillow_prepare(path)
            if i >= 3:
                times.append((time.perf_counter() - start) * 1000)
        times.sort()
        pillow_best, pillow_median = times[0], times[len(times) // 2]
        result = subprocess.run([binary, path, str(repeats)], check=True, capture_output=True, text=True).stdout
        fields = dict(item.split("=") for item in result.split())
        ours_best, ours_median = float(fields["best_ms"]), float(fields["median_ms"])
    print(f"pillow: tiles={len(tiles)} best_ms={pillow_best:.3f} median_ms={pillow_median:.3f}")
    print(f"corvane: tiles={fields['tiles']} best_ms={ours_best:.3f} median_ms={ours_median:.3f}")
    print(f"speedup (pillow / corvane): best {pillow_best / ours_best:.2f}x, median {pillow_median / ours_median:.2f}x")


if __name__ == "__main__":
    main(sys.argv)
