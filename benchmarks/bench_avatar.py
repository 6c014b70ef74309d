"""CreateAvatarFromInitials against Pillow doing the same job, interleaved in one run: an RGBA
square, a filled disc touching the edges, two white initials centred in DejaVu Sans, saved as
PNG. Pillow's font is loaded once and reused, as a program drawing many avatars would. Each
size runs twice: every call replacing the same file, and every call writing a new one. Prints
medians, the time ratio (veltrane's time / Pillow's) and the output-size ratio.

Usage: python benchmarks/bench_avatar.py [--repeat N] [--sizes 128,512]
"""

import argparse
import pathlib
import statistics
import tempfile
import time

from PIL import Image, ImageDraw, ImageFont

from veltrane import ffi, lib

FAMILY = "DejaVu Sans"
COLOUR = (51, 102, 153)
INITIALS = "AB"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=300)
    parser.add_argument("--sizes", default="128,512")
    args = parser.parse_args()
    rgb = ffi.new("int[3]", list(COLOUR))
    print(f"{'avatar':>8} {'file':>8} {'veltrane':>10} {'Pillow':>10} {'time ratio':>11} "
          f"{'size ratio':>11}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for size in (int(s) for s in args.sizes.split(",")):
            font_size = size * 2 // 5
            # Pillow finds the file in the system's font folders.
            pillow_font = ImageFont.truetype("DejaVuSans.ttf", font_size)
            for mode in ("replaced", "new"):
                def target(side, i):
                    return tmp / (f"{side}{size}.png" if mode == "replaced"
                                  else f"{side}{size}-{i}.png")

                def run_ours(i):
                    assert lib.CreateAvatarFromInitials(str(target("ours", i)), INITIALS, FAMILY,
                                                        font_size, size, rgb) == lib.NoError

                def run_pillow(i):
                    im = Image.new("RGBA", (size, size), (0, 0, 0, 0))
                    draw = ImageDraw.Draw(im)
                    draw.ellipse((0, 0, size - 1, size - 1), fill=COLOUR + (255,))
                    draw.text((size / 2, size / 2), INITIALS, font=pillow_font, fill="white",
                              anchor="mm")
                    im.save(target("theirs", i), "PNG")

                for i in range(5):  # warm caches on both sides
                    run_ours(-1 - i), run_pillow(-1 - i)
                t_ours, t_theirs = [], []
                for i in range(args.repeat):  # interleaved, so machine noise hits both alike
                    t0 = time.perf_counter()
                    run_ours(i)
                    t1 = time.perf_counter()
                    run_pillow(i)
                    t2 = time.perf_counter()
                    t_ours.append(t1 - t0)
                    t_theirs.append(t2 - t1)
                mo, mt = statistics.median(t_ours), statistics.median(t_theirs)
                size_ratio = target("ours", 0).stat().st_size / target("theirs", 0).stat().st_size
                print(f"{size:>6}px {mode:>8} {mo * 1e6:8.0f}us {mt * 1e6:8.0f}us {mo / mt:11.2f} "
                      f"{size_ratio:11.3f}")
                for p in tmp.iterdir():
                    p.unlink()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
