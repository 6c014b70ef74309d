"""All four services at once: sixteen threads calling them in a random mix on good and broken
inputs, every result the expected code and nothing left alive afterwards; then a soak of many
mixed calls in a child process whose resident memory must stay flat.

GetIconAsBytes hands every successful caller a buffer that nothing frees, by contract: the soak
counts those bytes and leaves them out of the growth it judges."""

from __future__ import annotations

import json
import os
import pathlib
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from PIL import Image

from veltrane import ffi, lib
from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import dib_entry, encoded, gradient

THREADS = 16
STRESS_SECONDS = 3.0
SOAK_WARM_UP, SOAK_CALLS = 2_000, 20_000
# Growth of the soak's resident memory, beyond the icon buffers it was handed, that passes.
SOAK_GROWTH_LIMIT = 4 << 20
# glibc's bookkeeping per allocation, and its rounding, counted generously for each buffer.
MALLOC_OVERHEAD = 32

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Mix:
    """The inputs and the table of calls: each case makes one service call and returns what it
    got, for comparison with what it must give. Files live in `folder`; every thread writes
    only its own outputs."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        noise = np.random.default_rng(3).integers(0, 256, (24, 32, 4)).astype(np.uint8)
        photo = gradient(40, 30)
        files = {
            "good.png": encoded(gradient(24, 16, alpha=True), "PNG"),
            "good.jpg": encoded(photo, "JPEG"),
            "good.gif": encoded(gradient(20, 12, "P"), "GIF"),
            "good.bmp": encoded(gradient(12, 8), "BMP"),
        }
        files["cut.png"] = files["good.png"][: len(files["good.png"]) // 2]
        files["cut.jpg"] = files["good.jpg"][: len(files["good.jpg"]) * 2 // 3]
        files["text.txt"] = b"no picture here\n" * 8
        for name, data in files.items():
            (folder / name).write_bytes(data)
        self.bytes = files
        self.bytes["ico"] = encoded(gradient(32, 32, alpha=True), "ICO", sizes=[(32, 32)])
        self.bytes["zeros"] = bytes(512)
        # Icons made once and shared read-only: 32-bit with alpha, and a 4-bpp DIB whose
        # colour bitmap goes through the converting lock and the AND mask.
        self.icon_argb = vi.icon_from_bgra(16, 16, noise[:16, :16].tobytes())
        mask = noise[:8, :8, 3] < 100
        rows = [bytes(noise[y, :4, 0] & 0xFF) for y in range(8)]
        palette = [(i * 16, 255 - i * 16, 3 * i) for i in range(16)]
        self.icon_dib = vi.icon_from_resource(dib_entry(8, 8, 4, rows, mask, palette=palette))
        self.icon_buffer_bytes = 0  # handed over by successful GetIconAsBytes calls
        self.icon_buffers = 0
        self._lock = threading.Lock()
        self.cases = self._cases()

    def close(self) -> None:
        for handle in (self.icon_argb, self.icon_dib):
            if handle:
                vi.destroy_icon(handle)
        self.icon_argb = self.icon_dib = 0

    # Each case: name -> (call(thread index) -> result, expected result).
    def _cases(self) -> dict:
        f = self.folder

        def save(src: str):
            return lambda t: code_name(lib.SaveBitmapAsPng(str(f / src), str(f / f"out-{t}.png")))

        def avatar(size: int, family: str = "DejaVu Sans"):
            rgb = ffi.new("int[3]", [40, 90, 200])
            return lambda t: code_name(lib.CreateAvatarFromInitials(
                str(f / f"avatar-{t}.png"), "QZ", family, 18, size, rgb))

        def icon(mime: str, handle: int | None = None, *, failing_save: bool = False):
            def call(t):
                h = self.icon_argb if handle is None else handle
                if failing_save:
                    vp.fail_next("GdipSaveImageToStream", 1, "GenericError")
                cell = ffi.new("void **")
                length = ffi.new("uint32_t *")
                code = code_name(lib.GetIconAsBytes(mime, ffi.cast("void *", h), cell, length))
                if code != "NoError":
                    return code
                data = bytes(ffi.buffer(cell[0], length[0]))
                with self._lock:
                    self.icon_buffer_bytes += length[0] + MALLOC_OVERHEAD
                    self.icon_buffers += 1
                if mime == "image/png" and not data.startswith(PNG_SIGNATURE):
                    return "not a PNG"
                return code
            return call

        def validate(name: str, *, failing_load: bool = False):
            def call(t):
                if failing_load:
                    vp.fail_next("GdipLoadImageFromStream", 1, "OutOfMemory")
                data = self.bytes[name]
                return lib.ValidateImage(data, len(data))
            return call

        not_an_icon = 0x1234_5678
        return {
            "save-png": (save("good.png"), "NoError"),
            "save-jpeg": (save("good.jpg"), "NoError"),
            "save-gif": (save("good.gif"), "NoError"),
            "save-bmp": (save("good.bmp"), "NoError"),
            "save-cut-png": (save("cut.png"), "SaveImageFailedError"),
            "save-cut-jpeg": (save("cut.jpg"), "SaveImageFailedError"),
            "save-text": (save("text.txt"), "SaveImageFailedError"),
            "save-missing": (save("missing.png"), "SaveImageFailedError"),
            "avatar": (avatar(48), "NoError"),
            "avatar-unknown-family": (avatar(32, "No Such Family"), "NoError"),
            "avatar-size-0": (avatar(0), "GraphicsDrawingFailedError"),
            "icon-png": (icon("image/png"), "NoError"),
            "icon-dib-bmp": (icon("image/bmp", self.icon_dib), "NoError"),
            "icon-unknown-mime": (icon("image/x-none"), "GetEncoderFailedError"),
            "icon-not-an-icon": (icon("image/png", not_an_icon), "GetIconInfoFailedError"),
            "icon-failing-save": (icon("image/png", self.icon_dib, failing_save=True),
                                  "SaveBitmapFailedError"),
            "validate-png": (validate("good.png"), 1),
            "validate-jpeg": (validate("good.jpg"), 1),
            "validate-ico": (validate("ico"), 1),
            "validate-cut-png": (validate("cut.png"), 0),
            "validate-cut-jpeg": (validate("cut.jpg"), 0),
            "validate-text": (validate("text.txt"), 0),
            "validate-zeros": (validate("zeros"), 0),
            "validate-failing-load": (validate("good.png", failing_load=True), 0),
        }

    def run(self, name: str, thread: int):
        call, expected = self.cases[name]
        return call(thread), expected


@pytest.fixture
def mix(tmp_path):
    m = Mix(tmp_path)
    yield m
    m.close()


def test_sixteen_threads_mixing_every_service_get_the_expected_codes(mix):
    names = sorted(mix.cases)
    wrong: list = []
    counts = [0] * THREADS
    errors: list = []
    barrier = threading.Barrier(THREADS)
    deadline = [0.0]

    def work(t: int):
        rng = random.Random(t)
        try:
            barrier.wait()
            while time.monotonic() < deadline[0]:
                name = rng.choice(names)
                got, expected = mix.run(name, t)
                counts[t] += 1
                if got != expected:
                    wrong.append((t, name, got, expected))
        except BaseException as e:  # reported below; a thread must not die silently
            errors.append(repr(e))
        finally:
            vp.reset()

    deadline[0] = time.monotonic() + STRESS_SECONDS
    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert wrong == []
    # Every thread did real work, and between them every case ran.
    assert min(counts) > 0 and sum(counts) > 10 * len(names)
    # No save left a temporary file behind, and the last file each thread wrote is a whole PNG.
    assert [p.name for p in mix.folder.iterdir() if p.suffix == ".tmp"] == []
    written = sorted(mix.folder.glob("out-*.png")) + sorted(mix.folder.glob("avatar-*.png"))
    assert len(written) >= THREADS
    for path in written:
        with Image.open(path) as im:
            assert im.format == "PNG"
            im.load()
    mix.close()
    alive = {kind: n for kind, n in vp.live_counts().items() if n}
    assert alive == {}


def test_every_case_of_the_mix_gives_its_code_alone(mix):
    """The table itself, one thread: a case that fails here is wrong in the table, not racy."""
    results = {name: mix.run(name, 0) for name in sorted(mix.cases)}
    assert {n: got for n, (got, want) in results.items() if got != want} == {}


SOAK_CHILD = textwrap.dedent("""
    import json, pathlib, random, sys
    here = pathlib.Path(sys.argv[1])
    sys.path[:0] = [str(here), str(here.parent)]  # this file, and the shared helpers above it
    import test_stress

    def rss() -> int:
        for line in open("/proc/self/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    mix = test_stress.Mix(pathlib.Path(sys.argv[2]))
    names = sorted(mix.cases)
    rng = random.Random(7)
    wrong = 0

    def calls(n):
        global wrong
        for _ in range(n):
            got, expected = mix.run(rng.choice(names), 0)
            wrong += got != expected

    calls({warm_up})
    before, buffers_before = rss(), mix.icon_buffer_bytes
    calls({calls})
    after, buffers_after = rss(), mix.icon_buffer_bytes
    mix.close()
    json.dump({{"before": before, "after": after, "wrong": wrong,
               "icon_buffers": buffers_after - buffers_before}}, open(sys.argv[3], "w"))
""").format(warm_up=SOAK_WARM_UP, calls=SOAK_CALLS)


@pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_a_soak_of_mixed_calls_keeps_resident_memory_flat(tmp_path):
    result_path = tmp_path / "result.json"
    work = tmp_path / "work"
    work.mkdir()
    child = subprocess.run(
        [sys.executable, "-c", SOAK_CHILD, str(pathlib.Path(__file__).parent), str(work),
         str(result_path)], capture_output=True, timeout=240)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert child.stdout == b"" and child.stderr == b""
    r = json.loads(result_path.read_text())
    assert r["wrong"] == 0
    growth = r["after"] - r["before"] - r["icon_buffers"]
    assert growth < SOAK_GROWTH_LIMIT, (
        f"resident memory grew by {growth / 2**20:.1f} MiB beyond "
        f"{r['icon_buffers'] / 2**20:.1f} MiB of icon buffers")
