"""ValidateImage against Pillow's full check, Image.open(io.BytesIO(b)).load(), on the same
bytes, interleaved in one run: a 100 KB PNG, a 2 MB JPEG, and the PNG bytes of 1,000 small
icons. Prints medians and the time ratio (veltrane's time / Pillow's); the target is at most
0.7 on each.

Usage: python benchmarks/bench_validate.py [--rounds N] [--quick]
"""

import argparse
import io
import statistics
import time

import numpy as np
from PIL import Image, ImageDraw

from veltrane import lib

from bench_convert import photo_like

TARGET = 0.7


def encoded(image: Image.Image, fmt: str, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def sized(make, target: int, side: int) -> bytes:
    """An encoding of about `target` bytes: the size of these pictures grows with their area,
    so the side is scaled by the square root of the ratio, a few times over."""
    data = make(side)
    for _ in range(3):
        side = max(16, round(side * (target / len(data)) ** 0.5))
        data = make(side)
    return data


def icon(i: int, size: int = 32) -> bytes:
    """Icon art: a rounded square and a disc in colours that vary from icon to icon, on a
    transparent ground, anti-aliased by drawing large and scaling down."""
    rng = np.random.default_rng(i)
    big = Image.new("RGBA", (size * 4, size * 4), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    colour = tuple(int(c) for c in rng.integers(0, 256, 3))
    d.rounded_rectangle((size * 0.4, size * 0.4, size * 3.6, size * 3.6), radius=size * 0.6,
                        fill=colour + (255,))
    d.ellipse((size * 1.2, size * 1.0, size * 2.8, size * 2.6), fill=(255, 255, 255, 230))
    return encoded(big.resize((size, size), Image.LANCZOS), "PNG")


def pillow_check(data: bytes) -> None:
    with Image.open(io.BytesIO(data)) as im:
        im.load()


def timed(fn, items: list, calls: int) -> float:
    t0 = time.perf_counter()
    for _ in range(calls):
        for b in items:
            fn(b)
    return (time.perf_counter() - t0) / calls


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds = 5 if args.quick else args.rounds

    png = sized(lambda side: encoded(photo_like(side, side * 3 // 4), "PNG"), 100_000, 256)
    jpeg = sized(lambda side: encoded(photo_like(side, side * 3 // 4), "JPEG", quality=90),
                 2_000_000, 1024)
    icons = [icon(i) for i in range(1000)]
    cases = [
        (f"PNG {len(png) / 1e3:.0f} KB", [png], 20),
        (f"JPEG {len(jpeg) / 1e6:.1f} MB", [jpeg], 2),
        (f"1000 icons ({sum(map(len, icons)) / 1e3:.0f} KB)", icons, 1),
    ]

    def ours(b: bytes) -> None:
        assert lib.ValidateImage(b, len(b)) == 1

    print(f"{'input':26} {'veltrane':>11} {'Pillow':>11} {'ratio':>7}  target {TARGET}")
    met = True
    for label, items, calls in cases:
        for b in items[:3]:  # both agree that the bytes are a picture, and everything is warm
            ours(b)
            pillow_check(b)
        t_ours, t_theirs = [], []
        for _ in range(rounds):  # interleaved, so machine noise hits both alike
            t_ours.append(timed(ours, items, calls))
            t_theirs.append(timed(pillow_check, items, calls))
        mo, mt = statistics.median(t_ours), statistics.median(t_theirs)
        ratio = mo / mt
        met &= ratio <= TARGET
        print(f"{label:26} {mo * 1e3:9.3f}ms {mt * 1e3:9.3f}ms {ratio:7.2f}"
              f"  {'ok' if ratio <= TARGET else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    raise SystemExit(main())
