"""SaveBitmapAsPng against Pillow's open-and-save-as-PNG on the same files, interleaved in one
run. Prints medians, the speed-up (Pillow's time / veltrane's) and the output-size ratio.

Usage: python benchmarks/bench_convert.py [--repeat N] [--quick]
"""

import argparse
import os
import pathlib
import statistics
import tempfile
import time

# numpy's BLAS threads spin for a while after any work and steal time from both sides.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from PIL import Image, ImageDraw, ImageFilter  # noqa: E402

from veltrane import lib  # noqa: E402


def photo_like(width: int, height: int) -> Image.Image:
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.dstack([
        128 + 90 * np.sin(x / 310 + y / 530),
        120 + 80 * np.cos(x / 410 - y / 290),
        110 + 70 * np.sin((x + y) / 610),
    ])
    texture = Image.fromarray(rng.integers(0, 255, (height // 4, width // 4, 3), dtype=np.uint8))
    texture = texture.filter(ImageFilter.GaussianBlur(2)).resize((width, height), Image.BICUBIC)
    pixels = base * 0.7 + np.asarray(texture, np.float32) * 0.3 + rng.normal(0, 4, base.shape)
    return Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8), "RGB")


def screenshot_like(size: int) -> Image.Image:
    im = Image.new("RGB", (size, size), (242, 242, 245))
    d = ImageDraw.Draw(im)
    rng = np.random.default_rng(3)
    d.rectangle((0, 0, size, 40), fill=(45, 52, 64))
    for _ in range(40):
        x, y = int(rng.integers(0, size - 200)), int(rng.integers(50, size - 60))
        d.rectangle((x, y, x + int(rng.integers(60, 200)), y + int(rng.integers(20, 60))),
                    fill=tuple(int(v) for v in rng.integers(150, 255, 3)), outline=(90, 90, 90))
    for row in range(60, size - 20, 18):
        d.text((20 + (row % 7) * 3, row), "The quick brown fox jumps over the lazy dog 0123456789",
               fill=(20, 20, 20))
    return im


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, fewer runs")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        w, h = (1000, 750) if args.quick else (4000, 3000)
        photo_like(w, h).save(tmp / "photo.jpg", quality=90)
        shot = screenshot_like(256 if args.quick else 1024)
        shot.save(tmp / "screenshot.png")
        shot.save(tmp / "screenshot.bmp")
        from bench_png_encoder import icon_art  # the same icon art as the encoder's benchmark
        icon_art(256).save(tmp / "icon.png")
        inputs = [(f"photo {w}x{h} JPEG", tmp / "photo.jpg"),
                  (f"screenshot {shot.width}x{shot.height} PNG", tmp / "screenshot.png"),
                  (f"screenshot {shot.width}x{shot.height} BMP", tmp / "screenshot.bmp"),
                  ("icon 256x256 RGBA PNG", tmp / "icon.png")]
        repeat = 3 if args.quick else args.repeat
        print(f"{'input':32} {'veltrane':>10} {'Pillow':>10} {'speed-up':>9} {'size ratio':>11}")
        for label, src in inputs:
            ours, theirs = tmp / "ours.png", tmp / "theirs.png"

            def run_ours():
                assert lib.SaveBitmapAsPng(str(src), str(ours)) == lib.NoError

            def run_pillow():
                with Image.open(src) as im:
                    im.save(theirs, "PNG")

            run_ours(), run_pillow()  # warm caches
            t_ours, t_theirs = [], []
            for _ in range(repeat):  # interleaved, so machine noise hits both alike
                t_ours.append(median_time(run_ours, 1))
                t_theirs.append(median_time(run_pillow, 1))
            mo, mt = statistics.median(t_ours), statistics.median(t_theirs)
            size_ratio = ours.stat().st_size / theirs.stat().st_size
            print(f"{label:32} {mo * 1000:8.1f}ms {mt * 1000:8.1f}ms {mt / mo:8.2f}x "
                  f"{size_ratio:11.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
