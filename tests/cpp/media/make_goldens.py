"""Reference images for the media tests, computed with Pillow at build time.

usage: make_goldens.py OUT_DIR

Writes raw RGB sources (*.rgb), Pillow's resizes of them (resize_*.rgb), encoded PNG and JPEG files
with their expected decoded pixels, and manifest.json describing every case.
"""

import io
import json
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

FILTERS = {
    "bicubic": Image.Resampling.BICUBIC,
    "bilinear": Image.Resampling.BILINEAR,
    "lanczos3": Image.Resampling.LANCZOS,
}


def pattern(width, height, seed):
    """Smooth gradients, hard edges and noise: every filter shows its character."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    r = 255 * x / max(width - 1, 1)
    g = 255 * (0.5 + 0.5 * np.sin(x / 7.0 + y / 5.0))
    b = np.where(((x // 8) + (y // 8)) % 2 == 0, 230.0, 20.0)
    img = np.stack([r, g, b], axis=-1) + rng.normal(0, 18, (height, width, 3))
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_png(path, width, height, bit_depth, color_type, rows):
    """A minimal PNG writer for what Pillow does not write (16-bit RGB, lying headers)."""
    raw = b"".join(b"\x00" + row for row in rows)
    data = b"\x89PNG\r\n\x1a\n"
    data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    data += png_chunk(b"IDAT", zlib.compress(raw, 9))
    data += png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def main(out):
    os.makedirs(out, exist_ok=True)
    manifest = {"sources": {}, "resizes": [], "decodes": [], "refused": [], "accepted": []}

    def add_source(name, array):
        h, w, _ = array.shape
        array.tofile(os.path.join(out, f"src_{name}.rgb"))
        manifest["sources"][name] = {"width": w, "height": h}

    sources = {
        "odd37x23": pattern(37, 23, 1),
        "col1x9": pattern(1, 9, 2),
        "row9x1": pattern(9, 1, 3),
        "px1x1": pattern(1, 1, 4),
        "strip300x2": pattern(300, 2, 5),
        "photo640x480": pattern(640, 480, 6),
        "wide1000x300": pattern(1000, 300, 7),
        "hd500x300": pattern(500, 300, 8),
    }

    # Decoder inputs: grey, grey+alpha, RGBA, palette, 16-bit, JPEG.
    base = pattern(31, 17, 9)
    grey = base[:, :, 1]
    alpha = base[:, :, 2]
    Image.fromarray(grey, "L").save(os.path.join(out, "grey.png"))
    Image.fromarray(np.stack([grey, alpha], -1), "LA").save(os.path.join(out, "grey_alpha.png"))
    Image.fromarray(np.dstack([base, alpha]), "RGBA").save(os.path.join(out, "rgba.png"))
    Image.fromarray(base, "RGB").convert("P", palette=Image.Palette.ADAPTIVE, colors=16).save(
        os.path.join(out, "palette.png"))
    palette_rgb = np.asarray(Image.open(os.path.join(out, "palette.png")).convert("RGB"))
    wide = base.astype(np.uint16) * 256 + 201  # high byte = base
    write_png(os.path.join(out, "rgb16.png"), 31, 17, 16, 2, [wide[y].astype(">u2").tobytes() for y in range(17)])
    write_png(os.path.join(out, "grey16.png"), 31, 17, 16, 0, [wide[y, :, 0].astype(">u2").tobytes() for y in range(17)])
    photo = pattern(64, 48, 10)
    Image.fromarray(photo, "RGB").save(os.path.join(out, "photo.jpg"), quality=92)
    jpeg_rgb = np.asarray(Image.open(os.path.join(out, "photo.jpg")).convert("RGB"))
    Image.fromarray(photo, "RGB").save(os.path.join(out, "progressive.jpg"), quality=85, progressive=True,
                                       subsampling=0)
    jpeg_progressive = np.asarray(Image.open(os.path.join(out, "progressive.jpg")).convert("RGB"))
    Image.fromarray(photo[:, :, 0], "L").save(os.path.join(out, "grey.jpg"), quality=92)
    jpeg_grey = np.asarray(Image.open(os.path.join(out, "grey.jpg")).convert("RGB"))

    def add_decode(file, expected, tolerance, name):
        expected.tofile(os.path.join(out, f"decoded_{name}.rgb"))
        h, w, _ = expected.shape
        manifest["decodes"].append({"file": file, "expected": f"decoded_{name}.rgb", "width": w, "height": h,
                                    "tolerance": tolerance})
        sources[name] = expected

    rep = lambda a: np.repeat(a[:, :, None], 3, axis=2)
    add_decode("grey.png", rep(grey), 0, "grey")
    add_decode("grey_alpha.png", rep(grey), 0, "grey_alpha")
    add_decode("rgba.png", base, 0, "rgba")
    add_decode("palette.png", palette_rgb, 0, "palette")
    add_decode("rgb16.png", base, 0, "rgb16")
    add_decode("grey16.png", rep(base[:, :, 0]), 0, "grey16")
    # Two JPEG decoders differ in their IDCT and chroma upsampling by a level or three.
    add_decode("photo.jpg", jpeg_rgb, 4, "jpeg")
    add_decode("progressive.jpg", jpeg_progressive, 4, "jpeg_progressive")
    add_decode("grey.jpg", jpeg_grey, 2, "jpeg_grey")

    # A 1 KB PNG that declares 60000 x 60000, and a JPEG whose frame header says the same.
    write_png(os.path.join(out, "bomb.png"), 60000, 60000, 8, 2, [b"\x00" * 16])
    buf = io.BytesIO()
    Image.fromarray(photo, "RGB").save(buf, "JPEG", quality=50)
    jpeg = bytearray(buf.getvalue())
    sof = jpeg.find(b"\xff\xc0")
    jpeg[sof + 5:sof + 9] = struct.pack(">HH", 60000, 60000)
    with open(os.path.join(out, "bomb.jpg"), "wb") as f:
        f.write(jpeg)
    Image.new("RGB", (4097, 4096), (10, 20, 30)).save(os.path.join(out, "over_limit.png"))
    Image.new("RGB", (4096, 4096), (10, 20, 30)).save(os.path.join(out, "at_limit.png"))
    manifest["refused"] = ["bomb.png", "bomb.jpg", "over_limit.png"]
    manifest["accepted"] = [{"file": "at_limit.png", "width": 4096, "height": 4096, "pixel": [10, 20, 30]}]

    for name, array in sources.items():
        add_source(name, array)

    sizes = {
        "odd37x23": [(16, 11), (80, 50), (37, 11), (13, 23), (5, 3), (1, 1)],
        "col1x9": [(1, 4), (3, 20)],
        "row9x1": [(4, 1), (2, 3)],
        "px1x1": [(5, 5)],
        "strip300x2": [(150, 1), (7, 7), (600, 4)],
        "photo640x480": [(299, 224), (224, 168), (224, 224)],
        "wide1000x300": [(1008, 336), (336, 336)],
        "hd500x300": [(746, 448), (448, 448)],
        "grey": [(12, 40)],
        "grey_alpha": [(20, 9)],
        "rgba": [(15, 8)],
        "rgb16": [(62, 34)],
        "grey16": [(10, 10)],
        "jpeg": [(336, 336), (21, 13)],
    }
    for name, targets in sizes.items():
        array = sources[name]
        image = Image.frombytes("RGB", (array.shape[1], array.shape[0]), array.tobytes())
        for filter_name, resample in FILTERS.items():
            for w, h in targets:
                file = f"resize_{name}_{filter_name}_{w}x{h}.rgb"
                with open(os.path.join(out, file), "wb") as f:
                    f.write(image.resize((w, h), resample=resample).tobytes())
                manifest["resizes"].append({"source": name, "filter": filter_name, "width": w, "height": h,
                                            "file": file})

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
