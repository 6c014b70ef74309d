"""icon_bytes releases the buffer that GetIconAsBytes hands over: many calls keep the process's
memory flat, on success and after a failed read alike. Measured in a child process, whose
resident size no other test disturbs."""

from __future__ import annotations

import json
import os
import subprocess
import sys

CHILD = r"""
import json, os, sys
import numpy as np
import veltrane_tools as vt
from veltrane_tools import icons
from veltrane_tools import platform as vp

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

# Noise compresses badly: each PNG is about as large as the pixels (16 KiB).
pixels = np.random.default_rng(7).integers(0, 256, (64, 64, 4), dtype=np.uint8).tobytes()
calls, failed_reads, encoded = int(sys.argv[1]), 0, 0
with icons.owned(icons.icon_from_bgra(64, 64, pixels)) as icon:
    for _ in range(500):
        encoded += len(vt.icon_bytes(icon))
    before = resident_bytes()
    for i in range(calls):
        if i % 10 == 0:
            # The buffer is handed over before the read fails: it must be released too.
            vp.fail_next("IStream::Read", 1, -2147467259)
            try:
                vt.icon_bytes(icon)
            except vt.VeltraneError as e:
                failed_reads += e.code == 6
        else:
            encoded += len(vt.icon_bytes(icon))
    after = resident_bytes()
print(json.dumps({"before": before, "after": after, "failed_reads": failed_reads,
                  "average": encoded // (calls - calls // 10 + 500),
                  "alive": {k: n for k, n in vp.live_counts().items() if n}}))
"""


def test_twenty_thousand_icon_bytes_calls_keep_memory_flat():
    calls = 20_000
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # AddressSanitizer holds freed blocks back for a while; without that hold a freed
        # buffer is reused at once, as with the ordinary allocator.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    child = subprocess.run([sys.executable, "-c", CHILD, str(calls)], capture_output=True,
                           text=True, timeout=600, env=env)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout)
    assert got["failed_reads"] == calls // 10 and got["alive"] == {}
    # Kept buffers would add calls * average bytes (about 300 MiB); allocator slack is a few
    # MiB at most.
    assert got["average"] > 15_000
    growth = got["after"] - got["before"]
    assert growth < 8 * 2**20, f"grew by {growth / 2**20:.1f} MiB over {calls} calls"
