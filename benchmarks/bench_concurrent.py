"""SaveBitmapAsPng of a 4000x3000 JPEG from 1, 4 and as many threads as there are cores at
once (as `veltrane convert -j N` does), with the PNG encoder's worker threads allowed and
refused (the diagnostics step "PNG worker threads", set on each calling thread): the pool must
not make concurrent callers slower by running more threads than cores. Prints the median wall
time of a round in which every caller converts one file. Run it under taskset to see a
machine of fewer cores.

Usage: python benchmarks/bench_concurrent.py [--repeat N]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from veltrane import lib  # noqa: E402
from veltrane_tools import platform as vp  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_convert import photo_like  # noqa: E402


def round_time(src: pathlib.Path, out: pathlib.Path, callers: int, pool: bool) -> float:
    def convert(k: int):
        if not pool:
            vp.fail_next("PNG worker threads", 1 << 30)
        assert lib.SaveBitmapAsPng(str(src), str(out / f"{k}.png")) == lib.NoError
        vp.fail_next("PNG worker threads", 0)

    threads = [threading.Thread(target=convert, args=(k,)) for k in range(callers)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"cores: {len(os.sched_getaffinity(0))}")
    print(f"{'callers':>8} {'pool':>9} {'no pool':>9} {'no pool / pool':>15}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        src = tmp / "photo.jpg"
        photo_like(4000, 3000).save(src, quality=90)
        for callers in sorted({1, 4, len(os.sched_getaffinity(0))}):
            pooled, alone = [], []
            for _ in range(args.repeat):  # interleaved
                pooled.append(round_time(src, tmp, callers, True))
                alone.append(round_time(src, tmp, callers, False))
            p, a = statistics.median(pooled), statistics.median(alone)
            print(f"{callers:>8} {p * 1000:7.0f}ms {a * 1000:7.0f}ms {a / p:14.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
