"""Start-up of the veltrane command beyond the interpreter's own: `python -c pass`,
`veltrane --help` and a one-file `veltrane convert`, each run many times, interleaved, in fresh
processes (as hyperfine does). Prints medians and minimums, each command's time beyond
`python -c pass`, the target (at most 40 ms beyond), and the imports that cost most
(`python -X importtime`).

Usage: python benchmarks/bench_startup.py [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_MS = 40.0


def timed(cmd: list[str], cwd: str) -> float:
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd,
                   check=False)
    return (time.perf_counter() - start) * 1000


def import_costs(cmd: list[str], cwd: str, top: int) -> list[tuple[int, str]]:
    done = subprocess.run([sys.executable, "-X", "importtime", *cmd], capture_output=True,
                          text=True, cwd=cwd)
    costs = []
    for line in done.stderr.splitlines():
        if line.startswith("import time:") and "|" in line:
            _, cumulative, name = line.split("|")
            if cumulative.strip().isdigit() and not name.startswith("  "):
                costs.append((int(cumulative), name.strip()))
    return sorted(costs, reverse=True)[:top]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    command = pathlib.Path(sys.executable).with_name("veltrane")
    with tempfile.TemporaryDirectory() as folder:
        from PIL import Image

        Image.new("RGB", (64, 48), (20, 90, 160)).save(os.path.join(folder, "in.bmp"))
        cases = {
            "python -c pass": [sys.executable, "-c", "pass"],
            "veltrane --help": [str(command), "--help"],
            "veltrane convert in.bmp out.png": [str(command), "convert", "in.bmp", "out.png"],
        }
        for cmd in cases.values():  # warm the file cache
            timed(cmd, folder)
        times: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(args.rounds):
            for name, cmd in cases.items():
                times[name].append(timed(cmd, folder))
        base = statistics.median(times["python -c pass"])
        base_min = min(times["python -c pass"])
        print(f"{'command':34} {'median':>9} {'min':>9} {'beyond python (median, min)':>30}")
        for name, values in times.items():
            median, low = statistics.median(values), min(values)
            beyond = "" if name.startswith("python") else (
                f"{median - base:7.1f} ms {low - base_min:7.1f} ms "
                f"{'ok' if median - base <= TARGET_MS else 'OVER'} (target {TARGET_MS:.0f})")
            print(f"{name:34} {median:6.1f} ms {low:6.1f} ms   {beyond}")
        print("\nlargest imports of a one-file convert (cumulative, python -X importtime):")
        for micros, name in import_costs([str(command), "convert", "in.bmp", "out2.png"],
                                         folder, 8):
            print(f"  {micros / 1000:6.1f} ms  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
