"""Broken files of every format: cut short, a byte flipped, or claiming more pixels than the
limit. Each batch runs in a child process whose address space is bounded and whose standard
descriptors are captured, so that a crash, a print from any library, or an unbounded allocation
shows as a failure; files that once crashed or misbehaved are replayed the same way."""

import os
import pathlib
import struct
import textwrap
import zlib

import numpy as np
import pytest
from PIL import Image

from conftest import run_jobs_in_child
from imagetools import dib_entry, encoded, gif_file, gradient, ico_file, png_chunk, rgba, tiff_file

REGRESSIONS = pathlib.Path(__file__).resolve().parents[1] / "regressions"
# AddressSanitizer reserves terabytes of shadow memory, so its runs go unbounded.
ADDRESS_SPACE = -1 if "asan" in os.environ.get("LD_PRELOAD", "") else 2 << 30
NOISE = np.random.default_rng(11).integers(0, 256, (48, 64, 4)).astype(np.uint8)
HUGE = 20000  # 20000 x 20000 is past the 2^28-pixel limit

# The child converts every (source, target) pair and reports the codes and what was left alive.
CHILD = textwrap.dedent("""
    import json, resource, sys
    if {limit} > 0:
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    from veltrane_tools import platform as vp
    from veltrane import lib
    jobs = json.load(open(sys.argv[1]))
    codes = [lib.SaveBitmapAsPng(src, dst) for src, dst in jobs]
    alive = {{k: n for k, n in vp.live_counts().items() if n}}
    json.dump({{"codes": codes, "alive": alive}}, open(sys.argv[2], "w"))
""").format(limit=ADDRESS_SPACE)

NO_ERROR, SAVE_IMAGE_FAILED = 5, 8


def run_batch(tmp_path: pathlib.Path, cases: dict[str, bytes]) -> dict[str, int]:
    """Converts every case in one bounded child process; returns the code of each case."""
    names, targets, result = run_jobs_in_child(tmp_path, cases, CHILD, timeout=300)
    codes = dict(zip(names, result["codes"], strict=True))
    # A failed conversion leaves nothing behind, not even a temporary file; a good one a PNG.
    out_dir = targets[0].parent
    written = sorted(os.listdir(out_dir))
    assert written == sorted(t.name for t, n in zip(targets, names, strict=True)
                             if codes[n] == NO_ERROR)
    for name in written:
        with Image.open(out_dir / name) as im:
            assert im.format == "PNG"
            im.load()
    return codes


def flipped(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def huge_png() -> bytes:
    ihdr = struct.pack(">IIBBBBB", HUGE, HUGE, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0" * (HUGE * 3 + 1) * 4)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) + \
        png_chunk(b"IEND", b"")


def huge_bmp() -> bytes:
    data = bytearray(encoded(gradient(16, 16), "BMP"))
    data[18:26] = struct.pack("<ii", HUGE, HUGE)
    return bytes(data)


def huge_jpeg() -> bytes:
    data = bytearray(encoded(gradient(16, 16), "JPEG"))
    sof = data.find(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", HUGE, HUGE)
    return bytes(data)


def huge_gif() -> bytes:
    frame = dict(indices=np.zeros((4, 4), np.uint8))
    data = bytearray(gif_file((HUGE, HUGE), [frame], palette=[(0, 0, 0), (255, 255, 255)]))
    at = data.find(b",")
    data[at + 5:at + 9] = struct.pack("<HH", HUGE, HUGE)
    return bytes(data)


def huge_tiff() -> bytes:
    return tiff_file(NOISE[:4, :4, :3], 2, compression=8, tags={256: [HUGE], 257: [HUGE]})


def huge_webp() -> bytes:
    data = bytearray(encoded(Image.fromarray(NOISE[:8, :8]), "WEBP", quality=50))
    assert data[12:16] == b"VP8X"
    data[24:30] = (HUGE - 1).to_bytes(3, "little") * 2
    return bytes(data)


def huge_icon(cursor: bool, png_entry: bool) -> bytes:
    if png_entry:
        entry = bytearray(encoded(gradient(8, 8), "PNG"))
        entry[8:33] = png_chunk(b"IHDR", struct.pack(">IIBBBBB", HUGE, HUGE, 8, 6, 0, 0, 0))
    else:
        entry = bytearray(dib_entry(8, 8, 32, [b"\0" * 32] * 8, np.zeros((8, 8), bool)))
        entry[4:12] = struct.pack("<ii", HUGE, 2 * HUGE)
    return ico_file([bytes(entry)], cursor=cursor)


def icon_entries(cursor: bool) -> bytes:
    big = Image.fromarray(NOISE[:32, :32])
    small = dib_entry(16, 8, 32, [NOISE[y, :16].tobytes() for y in range(8)],
                      NOISE[:8, :16, 3] < 128)
    return ico_file([small, encoded(big, "PNG")], cursor=cursor)


def jpeg_sof(data: bytes) -> int:
    return data.find(b"\xff\xc0") + 5


# format -> (base file, offset of a header byte to flip, must every flipped byte fail?, a file
# claiming 20000 x 20000 pixels)
FORMATS = {
    "png": (lambda: encoded(Image.fromarray(NOISE), "PNG"), lambda d: 17, True, huge_png),
    "bmp": (lambda: encoded(Image.fromarray(NOISE[..., :3]), "BMP"), lambda d: 22, False, huge_bmp),
    "bmp-rle8": (lambda: rle8_bmp(), lambda d: 30, False, huge_bmp),
    "jpeg": (lambda: encoded(Image.fromarray(NOISE[..., :3]), "JPEG"), jpeg_sof, False, huge_jpeg),
    "jpeg-progressive": (lambda: encoded(Image.fromarray(NOISE[..., :3]), "JPEG", progressive=True),
                         jpeg_sof, False, huge_jpeg),
    "gif": (lambda: encoded(Image.fromarray(NOISE[..., :3]).convert("P"), "GIF"), lambda d: 7,
            False, huge_gif),
    "tiff": (lambda: encoded(Image.fromarray(NOISE), "TIFF"), lambda d: 11, False, huge_tiff),
    "tiff-deflate-tiles": (lambda: tiff_file(NOISE, 2, extra=(2,), compression=8, tile=(16, 16)),
                           lambda d: 5, False, huge_tiff),
    "tiff-jpeg": (lambda: encoded(Image.fromarray(NOISE[..., :3]), "TIFF", compression="jpeg"),
                  lambda d: 5, False, huge_tiff),
    "tiff-group4": (lambda: encoded(Image.fromarray(NOISE[..., 0]).convert("1"), "TIFF",
                                    compression="group4"), lambda d: 5, False, huge_tiff),
    "ico": (lambda: icon_entries(False), lambda d: 6 + 8, False, lambda: huge_icon(False, True)),
    "ico-dib": (lambda: icon_entries(False), lambda d: 6 + 16 + 12, False,
                lambda: huge_icon(False, False)),
    "cur": (lambda: icon_entries(True), lambda d: 6 + 16 + 8, False,
            lambda: huge_icon(True, False)),
    "webp-lossy": (lambda: encoded(Image.fromarray(NOISE), "WEBP", quality=70), lambda d: 24,
                   False, huge_webp),
    "webp-lossless": (lambda: encoded(Image.fromarray(NOISE[..., :3]), "WEBP", lossless=True),
                      lambda d: 21, False, huge_webp),
}


def rle8_bmp() -> bytes:
    # Runs of every length down each row, then end of line; end of bitmap at the very end.
    w, h = 64, 48
    palette = b"".join(bytes([i, 255 - i, i // 2, 0]) for i in range(256))
    rows = b""
    for y in range(h):
        for x in range(0, w, 16):
            rows += bytes([16, (x + y) % 256])
        rows += b"\0\0"
    rows += b"\0\1"
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 1, len(rows), 0, 0, 256, 0)
    offset = 14 + len(info) + len(palette)
    return struct.pack("<2sIHHI", b"BM", offset + len(rows), 0, 0, offset) + info + palette + rows


def broken_variants(name: str) -> tuple[dict[str, bytes], dict[str, bytes]]:
    """(cases that must fail, cases that may load or fail) for one format."""
    make, header_at, flips_fail, huge = FORMATS[name]
    data = make()
    must_fail = {f"cut-at-{n}": data[:n] for n in (0, 1, 4, 8, 12, 20, 40)}
    for tenths in range(1, 10):
        must_fail[f"cut-at-{tenths}0%"] = data[:len(data) * tenths // 10]
    # Past every trailer (a PNG's IEND and checksums, a GIF's ";", a JPEG's EOI): into the data.
    must_fail["cut-24-bytes-short"] = data[:max(len(data) - 24, 0)]
    must_fail["claims-20000x20000"] = huge()
    # A flipped byte in the header, in the data, and at each of the first 64 bytes in turn.
    # Only checksums make every flip detectable; elsewhere a flip may still decode.
    flips = {"flip-header-byte": flipped(data, header_at(data)),
             "flip-data-byte": flipped(data, len(data) * 2 // 3)}
    flips.update({f"flip-byte-{at}": flipped(data, at) for at in range(min(len(data), 64))})
    return (must_fail, flips) if not flips_fail else ({**must_fail, **flips}, {})


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_broken_files_fail_cleanly(tmp_path, name):
    must_fail, may_fail = broken_variants(name)
    base = FORMATS[name][0]()
    codes = run_batch(tmp_path, {**must_fail, **may_fail, "intact": base})
    assert codes.pop("intact") == NO_ERROR
    wrong = {k: c for k, c in codes.items() if k in must_fail and c != SAVE_IMAGE_FAILED}
    assert wrong == {}
    assert set(codes.values()) <= {NO_ERROR, SAVE_IMAGE_FAILED}


def regression_files():
    return sorted(p for p in REGRESSIONS.iterdir() if p.name != "README.md")


def idat_stream(png: bytes) -> bytes:
    pos, stream = 8, b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        if kind == b"IDAT":
            stream += png[pos + 8:pos + 8 + length]
        pos += 12 + length
    return stream


def test_regression_files_have_their_outcome(tmp_path):
    files = regression_files()
    assert files
    codes = run_batch(tmp_path, {p.name: p.read_bytes() for p in files})
    expected = {p.name: NO_ERROR if p.name.startswith("loads-") else SAVE_IMAGE_FAILED
                for p in files}
    assert codes == expected
    # What was written reads back whole through zlib and holds the source's pixels.
    for i, p in enumerate(sorted(p.name for p in files)):
        if codes[p] == NO_ERROR:
            written = tmp_path / "out" / f"{i}.png"
            zlib.decompress(idat_stream(written.read_bytes()))
            assert np.array_equal(rgba(written), rgba(REGRESSIONS / p)), p
