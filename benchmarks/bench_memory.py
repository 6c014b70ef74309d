"""Peak memory of converting a 4000x3000 photo (JPEG and BMP sources) to PNG: SaveBitmapAsPng
with the encoder's worker threads and on the calling thread alone, and Pillow's open and save,
each in a child process of its own, measured as how far the call raised the child's
resident-set peak. Prints medians of a few runs and the ratio to Pillow's (target: at most
1.2).

Usage: python benchmarks/bench_memory.py [--repeat N]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_bombs import measure  # noqa: E402
from bench_convert import photo_like  # noqa: E402

WHO = [("veltrane, worker threads", "veltrane", "save"),
       ("veltrane, one thread", "veltrane", "save-single-thread"),
       ("Pillow", "Pillow", "save")]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        photo = photo_like(4000, 3000)
        sources = {"JPEG": tmp / "photo.jpg", "BMP": tmp / "photo.bmp"}
        photo.save(sources["JPEG"], quality=90)
        photo.save(sources["BMP"])
        del photo
        print(f"{'source':6} {'who':26} {'peak rise':>10} {'vs Pillow':>10}")
        for kind, src in sources.items():
            rises = {}
            for label, who, what in WHO:
                grown = [measure(who, what, src, tmp / "out.png")["grown"]
                         for _ in range(args.repeat)]
                rises[label] = statistics.median(grown) / (1 << 20)
            for label, _, _ in WHO:
                ratio = rises[label] / rises["Pillow"]
                print(f"{kind:6} {label:26} {rises[label]:7.1f} MiB {ratio:9.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
