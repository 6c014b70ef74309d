"""GetIconAsBytes to PNG against Pillow's Image.frombuffer(..., "BGRA") + save to a BytesIO,
on the same 32-bit icon pixels, interleaved in one run. Prints medians per call, the time
ratio (veltrane's time / Pillow's) and the output-size ratio.

Each GetIconAsBytes call hands over a buffer that the module offers no way to free, so this
run leaves every encoded icon allocated (a few tens of MB at most).

Usage: python benchmarks/bench_icon.py [--rounds N] [--quick]
"""

import argparse
import io
import statistics
import time

import numpy as np
from PIL import Image, ImageDraw

from veltrane import ffi, lib
from veltrane_tools import icons


def drawn_icon(size: int) -> np.ndarray:
    """Icon art as icons usually are: flat shapes with anti-aliased edges on a transparent
    ground, drawn at four times the size and scaled down. Straight BGRA."""
    big = Image.new("RGBA", (size * 4, size * 4), (0, 0, 0, 0))
    d = ImageDraw.Draw(big)
    d.rounded_rectangle((size * 0.4, size * 0.4, size * 3.6, size * 3.6), radius=size * 0.6,
                        fill=(52, 120, 220, 255))
    d.ellipse((size * 1.2, size * 1.0, size * 2.8, size * 2.6), fill=(255, 255, 255, 230))
    d.polygon([(size * 1.3, size * 3.0), (size * 2.7, size * 3.0), (size * 2.0, size * 2.2)],
              fill=(250, 190, 40, 255))
    pixels = np.asarray(big.resize((size, size), Image.LANCZOS))
    return np.ascontiguousarray(pixels[..., [2, 1, 0, 3]])


def shaded_icon(size: int) -> np.ndarray:
    """Harder art: a disc whose every pixel differs (smooth shading over a checker pattern),
    with a soft edge on a transparent ground. Straight BGRA."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float32)
    c = (size - 1) / 2
    r = np.hypot(x - c, y - c) / (size / 2)
    alpha = np.clip((0.92 - r) * size / 3, 0, 1)
    shade = np.clip(1.1 - 0.6 * (x + y) / (2 * size), 0, 1)
    cell = max(size // 8, 1)
    b = 200 * shade
    g = 120 * shade + 40 * (((x // cell) + (y // cell)) % 2)
    red = 40 + 30 * shade
    pixels = np.dstack([b, g, red, 255 * alpha]).astype(np.uint8)
    pixels[alpha == 0] = 0
    return pixels


def timed(fn, calls: int) -> float:
    t0 = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - t0) / calls


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args()
    rounds = 5 if args.quick else args.rounds
    print(f"{'icon':16} {'veltrane':>11} {'Pillow':>11} {'time ratio':>11} {'size ratio':>11}")
    cases = [(name, art, size, calls) for name, art in (("drawn", drawn_icon),
                                                         ("shaded", shaded_icon))
             for size, calls in ((32, 400), (256, 20))]
    for name, art, size, calls in cases:
        raw = art(size).tobytes()
        icon = icons.icon_from_bgra(size, size, raw)
        try:
            handle = ffi.cast("void *", icon)
            cell = ffi.new("void **")
            length = ffi.new("uint32_t *")

            def run_ours():
                assert lib.GetIconAsBytes("image/png", handle, cell, length) == lib.NoError

            def run_pillow():
                im = Image.frombuffer("RGBA", (size, size), raw, "raw", "BGRA", 0, 1)
                out = io.BytesIO()
                im.save(out, "PNG")
                return out

            run_ours()
            ours_size = length[0]
            theirs_size = len(run_pillow().getvalue())
            t_ours, t_theirs = [], []
            for _ in range(rounds):  # interleaved, so machine noise hits both alike
                t_ours.append(timed(run_ours, calls))
                t_theirs.append(timed(run_pillow, calls))
            mo, mt = statistics.median(t_ours), statistics.median(t_theirs)
            label = f"{name} {size}x{size}"
            print(f"{label:16} {mo * 1e6:9.1f}us {mt * 1e6:9.1f}us {mo / mt:11.2f} "
                  f"{ours_size / theirs_size:11.3f}")
        finally:
            icons.destroy_icon(icon)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
