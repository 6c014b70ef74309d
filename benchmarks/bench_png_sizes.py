"""Sizes of our PNG files against Pillow's default PNG save of the same picture, over every
PngSuite file (but the broken x*.png), the pictures of bench_png_encoder.py and screenshots with
a photo in a part of them (a twentieth to a quarter; flat rows and smooth ones). Each source is
converted with SaveBitmapAsPng and opened and saved by Pillow (its default: zlib level 6, the
mode it opened); the script prints every file ours writes larger, the worst ratio and counts.

Pillow keeps what it reads but for 16-bit colour, which it reads as 8 bits: there its file
holds less than ours, and such files are listed apart.

Usage: python benchmarks/bench_png_sizes.py [--suite DIR] [--all]
"""

import argparse
import io
import pathlib
import sys
import tempfile

from PIL import Image

from veltrane import lib

HERE = pathlib.Path(__file__).resolve().parent
SUITE = HERE.parents[1] / "shared" / "testdata" / "pngsuite"


def pillow_png(src: pathlib.Path) -> bytes:
    buf = io.BytesIO()
    with Image.open(src) as im:
        im.save(buf, "PNG")
    return buf.getvalue()


def ours(src: pathlib.Path, tmp: pathlib.Path) -> bytes:
    dst = tmp / "ours.png"
    code = lib.SaveBitmapAsPng(str(src), str(dst))
    if code != lib.NoError:
        raise RuntimeError(f"{src.name}: SaveBitmapAsPng gave {code}")
    return dst.read_bytes()


def lossy_in_pillow(src: pathlib.Path) -> bool:
    """Whether Pillow drops bits of this file: 16-bit colour (it keeps 16-bit gray)."""
    data = src.read_bytes()
    return data[24] == 16 and data[25] in (2, 4, 6)


def screenshots_with_photos():
    """Screenshots with a photo pasted in, as a page shows one: a JPEG-decoded photo, scaled
    down (smoother than the benchmark's photo at full size). (label, picture)."""
    from bench_convert import screenshot_like
    from bench_png_encoder import jpeg_decoded

    out = []
    for size, share in ((1024, 20), (1024, 10), (1024, 4), (1600, 10), (1600, 4)):
        w = int(size * (2 / share) ** 0.5)  # a photo of 3:2 in 1/share of the screenshot
        photo = jpeg_decoded(2 * w, 2 * (w * 2 // 3)).resize((w, w * 2 // 3), Image.LANCZOS)
        im = screenshot_like(size)
        im.paste(photo, ((size - photo.width) // 2, size // 5))
        out.append((f"screenshot+photo-{size}-{share}", im))
    return out


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--suite", type=pathlib.Path, default=SUITE)
    parser.add_argument("--all", action="store_true", help="print every file, not only larger")
    args = parser.parse_args()
    sys.path.insert(0, str(HERE))
    from bench_png_encoder import pictures

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        sources = sorted(p for p in args.suite.glob("*.png") if not p.name.startswith("x"))
        named = [(label.split()[0] + f"-{im.width}x{im.height}", im)
                 for label, im in pictures(quick=False)] + screenshots_with_photos()
        for name, im in named:
            path = tmp / f"{name}.png"
            im.save(path, compress_level=1)
            sources.append(path)
        for src in sources:
            a, b = len(ours(src, tmp)), len(pillow_png(src))
            rows.append((a / b, src.name, a, b, lossy_in_pillow(src)))
    fair = [r for r in rows if not r[4]]
    larger = [r for r in fair if r[0] > 1]
    for ratio, name, a, b, lossy in sorted(rows, reverse=True):
        if args.all or ratio > 1:
            note = "  (Pillow keeps 8 bits of 16)" if lossy else ""
            print(f"{name:32} {a:9d} {b:9d} {ratio:7.3f}{note}")
    worst = max(fair)
    total_ours = sum(r[2] for r in fair)
    total_pillow = sum(r[3] for r in fair)
    print(f"{len(fair)} files Pillow keeps whole; larger than Pillow's: {len(larger)}; "
          f"worst {worst[0]:.3f} ({worst[1]}); all together {total_ours / total_pillow:.3f}")
    print(f"{len(rows) - len(fair)} files of 16-bit colour that Pillow writes with 8 bits")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
