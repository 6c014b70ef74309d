"""Files built to hurt a decoder, for every format: sizes past the pixel limit, lengths that run
past the end of the data, palette indices beyond the palette, RLE runs past the row. They go
through ValidateImage and SaveBitmapAsPng in a child process whose address space is bounded,
so that an attempt to allocate for a picture that cannot exist fails the child; the batch must
finish quickly and the child's memory stay small. (Cut files, flipped bytes and 20000 x 20000
claims are in test_broken_inputs.py.) Files that once crashed or misbehaved are replayed here
through both services too."""

from __future__ import annotations

import io
import os
import pathlib
import struct
import textwrap
import zlib

import numpy as np
import pytest
from PIL import Image

from veltrane import lib

from conftest import run_jobs_in_child
from imagetools import (
    bmp_file,
    dib_entry,
    encoded,
    gif_file,
    gradient,
    ico_file,
    png_chunk,
    tiff_file,
)

REGRESSIONS = pathlib.Path(__file__).resolve().parents[1] / "regressions"
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
# AddressSanitizer reserves terabytes of shadow memory, so its runs go unbounded and slower.
ADDRESS_SPACE = -1 if SANITIZED else 1 << 30
BATCH_SECONDS = 20.0 if SANITIZED else 2.0
# What the child may add to its resident memory over the whole batch.
PEAK_GROWTH = 64 << 20

NO_ERROR, SAVE_IMAGE_FAILED = 5, 8

CHILD = textwrap.dedent("""
    import json, resource, sys, time
    if {limit} > 0:
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    from veltrane_tools import platform as vp
    from veltrane import lib
    jobs = json.load(open(sys.argv[1]))
    # One call of each service before the clock starts: first calls load fonts and codecs.
    lib.ValidateImage(b"", 0)
    lib.SaveBitmapAsPng(jobs[0][0], jobs[0][1])
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.monotonic()
    results = []
    for src, dst in jobs:
        data = open(src, "rb").read()
        results.append((lib.ValidateImage(data, len(data)), lib.SaveBitmapAsPng(src, dst)))
    elapsed = time.monotonic() - start
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024
    alive = {{k: n for k, n in vp.live_counts().items() if n}}
    json.dump({{"results": results, "elapsed": elapsed, "grown": grown, "alive": alive}},
              open(sys.argv[2], "w"))
""").format(limit=ADDRESS_SPACE)


def run_batch(tmp_path: pathlib.Path, cases: dict[str, bytes]) -> dict:
    """Both services on every case in one bounded child: name -> (validate, save code), and
    the batch's time and memory growth under "elapsed" and "grown"."""
    names, targets, result = run_jobs_in_child(tmp_path, cases, CHILD, timeout=120)
    outcome = {name: tuple(r) for name, r in zip(names, result["results"], strict=True)}
    for name, written in zip(names, targets, strict=True):
        assert written.exists() == (outcome[name][1] == NO_ERROR), name
    return {"codes": outcome, "elapsed": result["elapsed"], "grown": result["grown"],
            "outputs": dict(zip(names, targets, strict=True))}


# ---------------------------------------------------------------------------------------------
# Builders.

def png(width: int, height: int, depth: int = 8, colour: int = 2, *, chunks: bytes = b"",
        idat: bytes | None = None, plte: bytes | None = None) -> bytes:
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    if idat is None:
        idat = zlib.compress(b"\0" * 64)
    body = png_chunk(b"IHDR", ihdr) + chunks
    if plte is not None:
        body += png_chunk(b"PLTE", plte)
    return b"\x89PNG\r\n\x1a\n" + body + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b"")


def jpeg_base(**options) -> bytes:
    return encoded(gradient(16, 16), "JPEG", **options)


def jpeg_marker(data: bytes, marker: int) -> int:
    """Offset of the first segment with this marker (its 0xFF byte)."""
    at = data.find(bytes([0xFF, marker]), 2)
    assert at > 0, hex(marker)
    return at


def jpeg_sof_size(width: int, height: int) -> bytes:
    data = bytearray(jpeg_base())
    sof = jpeg_marker(data, 0xC0)
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def jpeg_segment_length(marker: int, length: int, *, cut_after: int | None = None) -> bytes:
    data = bytearray(jpeg_base())
    at = jpeg_marker(data, marker)
    data[at + 2:at + 4] = struct.pack(">H", length)
    return bytes(data[:at + cut_after]) if cut_after is not None else bytes(data)


def jpeg_app_past_end() -> bytes:
    data = jpeg_base()
    return data[:2] + b"\xff\xe1\xff\xff" + b"Exif\0\0" + b"\0" * 32


def bmp_header_field(offset: int, fmt: str, value: int, base: bytes | None = None) -> bytes:
    data = bytearray(base if base is not None else encoded(gradient(8, 4), "BMP"))
    data[offset:offset + struct.calcsize(fmt)] = struct.pack(fmt, value)
    return bytes(data)


def gif_screen(width: int, height: int) -> bytes:
    frame = dict(indices=np.zeros((2, 2), np.uint8))
    data = bytearray(gif_file((width, height), [frame], palette=[(0, 0, 0), (255, 255, 255)]))
    return bytes(data)


def gif_frame_at(left: int, top: int, width: int, height: int) -> bytes:
    data = bytearray(gif_screen(4, 4))
    at = data.find(b",")
    data[at + 1:at + 9] = struct.pack("<HHHH", left, top, width, height)
    return bytes(data)


def gif_extension_past_end() -> bytes:
    head = gif_screen(4, 4)
    at = head.find(b",")
    return head[:at] + b"!\xfe\xff" + b"comment" * 3


def gif_min_code_size(size: int) -> bytes:
    data = bytearray(gif_screen(4, 4))
    at = data.find(b",")
    data[at + 10] = size  # after the 9-byte descriptor (no local table)
    return bytes(data)


def gif_table_past_end() -> bytes:
    data = bytearray(gif_screen(4, 4))
    data[10] = 0x80 | 0x70 | 7  # a 256-entry global table, but 2 entries are there
    return bytes(data[:13 + 6 * 3])


def tiff_ifd_at(offset: int, big: bool = False) -> bytes:
    if big:
        return b"II+\0" + struct.pack("<HHQ", 8, 0, offset) + b"\0" * 16
    return b"II*\0" + struct.pack("<I", offset) + b"\0" * 16


def tiff_entries_past_end() -> bytes:
    # An IFD claiming 65535 entries, with two there.
    entries = struct.pack("<HHII", 256, 4, 1, 4) + struct.pack("<HHII", 257, 4, 1, 4)
    return b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 0xFFFF) + entries


def tiff_strip_offsets_past_end() -> bytes:
    rgb = np.zeros((4, 4, 3), np.uint8)
    data = bytearray(tiff_file(rgb, 2))
    # Point StripOffsets (a single value held in the entry) far past the end.
    ifd = struct.unpack("<I", data[4:8])[0]
    count = struct.unpack("<H", data[ifd:ifd + 2])[0]
    for i in range(count):
        e = ifd + 2 + 12 * i
        if struct.unpack("<H", data[e:e + 2])[0] == 273:
            data[e + 8:e + 12] = struct.pack("<I", 0xFFFFFF00)
    return bytes(data)


def tiff_strip_array_past_end() -> bytes:
    rgb = np.zeros((64, 4, 3), np.uint8)
    data = bytearray(tiff_file(rgb, 2, rows_per_strip=1))
    ifd = struct.unpack("<I", data[4:8])[0]
    count = struct.unpack("<H", data[ifd:ifd + 2])[0]
    for i in range(count):
        e = ifd + 2 + 12 * i
        if struct.unpack("<H", data[e:e + 2])[0] in (273, 279):
            data[e + 8:e + 12] = struct.pack("<I", len(data) + 4096)
    return bytes(data)


# Noise, so that a larger size needs more data than there is: a flat picture can take any
# size from a few bytes, which is a real picture and no hostile claim.
WEBP_NOISE = np.random.default_rng(2).integers(0, 256, (16, 16, 3)).astype(np.uint8)


def webp_lossy() -> bytes:
    return encoded(Image.fromarray(WEBP_NOISE), "WEBP", quality=50)


def webp_lossless() -> bytes:
    return encoded(Image.fromarray(WEBP_NOISE), "WEBP", lossless=True)


def webp_lossy_size(width: int, height: int) -> bytes:
    data = bytearray(webp_lossy())
    assert data[12:16] == b"VP8 "
    # The frame header: 3 bytes of tag, 3 of start code, then 14-bit width and height.
    data[26:30] = struct.pack("<HH", width & 0x3FFF, height & 0x3FFF)
    return bytes(data)


def webp_lossless_size(width: int, height: int) -> bytes:
    data = bytearray(webp_lossless())
    assert data[12:16] == b"VP8L" and data[20] == 0x2F
    bits = struct.unpack("<I", data[21:25])[0]
    bits = (bits & ~((1 << 28) - 1)) | (width - 1) | ((height - 1) << 14)
    data[21:25] = struct.pack("<I", bits)
    return bytes(data)


def webp_canvas(width: int, height: int) -> bytes:
    data = bytearray(encoded(Image.fromarray(np.zeros((8, 8, 4), np.uint8)), "WEBP",
                             quality=50))
    assert data[12:16] == b"VP8X"
    data[24:30] = (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return bytes(data)


def webp_chunk_size(at: int, value: int, base: bytes) -> bytes:
    data = bytearray(base)
    data[at:at + 4] = struct.pack("<I", value)
    return bytes(data)


def webp_alph_past_end() -> bytes:
    alpha = np.arange(64, dtype=np.uint8).reshape(8, 8)
    pixels = np.dstack([np.full((8, 8, 3), 200, np.uint8), alpha])
    data = bytearray(encoded(Image.fromarray(pixels), "WEBP", quality=50))
    at = data.find(b"ALPH")
    assert at > 0
    data[at + 4:at + 8] = struct.pack("<I", 0x7FFFFFF0)
    return bytes(data)


def ico_with(count: int | None = None, size: int | None = None, offset: int | None = None) -> bytes:
    data = bytearray(ico_file([encoded(gradient(8, 8), "PNG")]))
    if count is not None:
        data[4:6] = struct.pack("<H", count)
    if size is not None:
        data[6 + 8:6 + 12] = struct.pack("<I", size)
    if offset is not None:
        data[6 + 12:6 + 16] = struct.pack("<I", offset)
    return bytes(data)


def ico_dib_huge() -> bytes:
    entry = bytearray(dib_entry(8, 8, 32, [b"\0" * 32] * 8, np.zeros((8, 8), bool)))
    entry[4:12] = struct.pack("<ii", 0x7FFFFFFF, -0x7FFFFFFF)
    return ico_file([bytes(entry)])


# ---------------------------------------------------------------------------------------------
# Sizes past the pixel limit, or data far too short for the size it claims: each must fail
# before anything the size of the picture is allocated.

HUGE = {
    "png-100000x100000": lambda: png(100000, 100000),
    "png-1x2147483647": lambda: png(1, 0x7FFFFFFF, 16, 6),
    "png-16384x16384-no-data": lambda: png(16384, 16384, 16, 6),
    "bmp-height-2147483647": lambda: bmp_header_field(22, "<i", 0x7FFFFFFF),
    "bmp-height-minus-2147483647": lambda: bmp_header_field(22, "<i", -0x7FFFFFFF),
    "bmp-width-2147483647": lambda: bmp_header_field(18, "<i", 0x7FFFFFFF),
    "bmp-16384x16384-no-data": lambda: bmp_header_field(22, "<i", 16384, bmp_header_field(
        18, "<i", 16384)),
    "gif-screen-65535x65535": lambda: gif_screen(65535, 65535),
    "gif-frame-65535x65535-at-65535": lambda: gif_frame_at(65535, 65535, 65535, 65535),
    "tiff-2147483648-rows": lambda: tiff_file(np.zeros((1, 1, 3), np.uint8), 2,
                                              tags={257: [1 << 31], 278: [1 << 31]}),
    "tiff-4294967295x4294967295": lambda: tiff_file(np.zeros((1, 1), np.uint8), 1,
                                                    tags={256: [0xFFFFFFFF], 257: [0xFFFFFFFF]}),
    "tiff-16384x16384-tiny-strip": lambda: tiff_file(np.zeros((1, 1, 3), np.uint8), 2,
                                                     compression=8,
                                                     tags={256: [16384], 257: [16384]}),
    "jpeg-sof-65500x65500": lambda: jpeg_sof_size(65500, 65500),
    "jpeg-sof-16384x16384": lambda: jpeg_sof_size(16384, 16384),
    "jpeg-progressive-sof-16000x16000": lambda: bytes(
        _patch_sof(jpeg_base(progressive=True), 16000, 16000)),
    "webp-lossy-16383x16383": lambda: webp_lossy_size(16383, 16383),
    "webp-lossless-16383x16383": lambda: webp_lossless_size(16383, 16383),
    "webp-canvas-16777216x16777216": lambda: webp_canvas(1 << 24, 1 << 24),
    "ico-dib-2147483647-wide": ico_dib_huge,
}


def _patch_sof(data: bytes, width: int, height: int) -> bytearray:
    out = bytearray(data)
    sof = jpeg_marker(out, 0xC2)
    out[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return out


# Lengths of chunks, markers, blocks, tables and directories that run past the end.
PAST_END = {
    "png-ihdr-length-4294967295": lambda: b"\x89PNG\r\n\x1a\n" + png_chunk(
        b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0), 0xFFFFFFFF),
    "png-text-length-2147483647": lambda: png(4, 4, chunks=png_chunk(b"tEXt", b"k\0v", 0x7FFFFFFF)),
    "png-idat-length-past-end": lambda: png(4, 4)[:-12 - 20] + b"\x7f\xff\xff\xf0IDAT" + b"x" * 8,
    "png-palette-length-past-end": lambda: png(4, 4, 8, 3, chunks=png_chunk(b"PLTE", b"\0" * 6,
                                                                            768)),
    "jpeg-app1-length-past-end": jpeg_app_past_end,
    "jpeg-dqt-length-past-end": lambda: jpeg_segment_length(0xDB, 0xFFFF, cut_after=80),
    "jpeg-dht-length-past-end": lambda: jpeg_segment_length(0xC4, 0xFFFF, cut_after=40),
    "jpeg-sof-length-2": lambda: jpeg_segment_length(0xC0, 2),
    "jpeg-sos-length-past-end": lambda: jpeg_segment_length(0xDA, 0xFFFF, cut_after=12),
    "gif-extension-past-end": gif_extension_past_end,
    "gif-global-table-past-end": gif_table_past_end,
    "gif-lzw-code-size-12": lambda: gif_min_code_size(12),
    "tiff-ifd-offset-past-end": lambda: tiff_ifd_at(0xFFFFFFF0),
    "bigtiff-ifd-offset-2-62": lambda: tiff_ifd_at(1 << 62, big=True),
    "tiff-65535-entries": tiff_entries_past_end,
    "tiff-strip-offset-past-end": tiff_strip_offsets_past_end,
    "tiff-strip-arrays-past-end": tiff_strip_array_past_end,
    "bmp-bits-offset-past-end": lambda: bmp_header_field(10, "<I", 0xFFFFFFF0),
    "bmp-header-size-4294967295": lambda: bmp_header_field(14, "<I", 0xFFFFFFFF),
    "ico-65535-entries": lambda: ico_with(count=0xFFFF),
    "ico-entry-size-4294967295": lambda: ico_with(size=0xFFFFFFFF),
    "ico-entry-offset-past-end": lambda: ico_with(offset=0xFFFFFF00),
    "webp-riff-size-4294967295": lambda: webp_chunk_size(4, 0xFFFFFFFF, webp_lossy()),
    "webp-vp8-size-past-end": lambda: webp_chunk_size(16, 0x7FFFFFF0, webp_lossy()),
    "webp-vp8l-size-past-end": lambda: webp_chunk_size(16, 0xFFFFFFF0, webp_lossless()),
    "webp-alph-size-past-end": webp_alph_past_end,
}


# The same builders at sane values make valid files, so the hostile field alone is what fails.
CONTROLS = {
    "png": lambda: png(4, 4),
    "png-16-bit": lambda: png(2, 2, 16, 6),
    "bmp": lambda: bmp_header_field(22, "<i", -4),
    "gif": lambda: gif_frame_at(1, 1, 2, 2),
    "gif-code-size-2": lambda: gif_min_code_size(2),
    "tiff": lambda: tiff_file(np.zeros((1, 1, 3), np.uint8), 2, compression=8,
                              tags={256: [1], 257: [1]}),
    "tiff-strips": lambda: tiff_file(np.zeros((64, 4, 3), np.uint8), 2, rows_per_strip=1),
    "jpeg": lambda: jpeg_sof_size(16, 16),
    "jpeg-progressive": lambda: bytes(_patch_sof(jpeg_base(progressive=True), 16, 16)),
    "webp-lossy": lambda: webp_lossy_size(16, 16),
    "webp-lossless": lambda: webp_lossless_size(16, 16),
    "webp-canvas": lambda: webp_canvas(8, 8),
    "ico": lambda: ico_with(count=1),
}


def test_the_builders_make_valid_files_at_sane_values():
    results = {name: lib.ValidateImage(data, len(data))
               for name, data in ((n, make()) for n, make in CONTROLS.items())}
    assert results == {name: 1 for name in CONTROLS}


@pytest.mark.parametrize("table", ["huge", "past-end"])
def test_hostile_headers_fail_fast_in_bounded_memory(tmp_path, table):
    cases = {name: make() for name, make in (HUGE if table == "huge" else PAST_END).items()}
    batch = run_batch(tmp_path, cases)
    wrong = {n: r for n, r in batch["codes"].items() if r != (0, SAVE_IMAGE_FAILED)}
    assert wrong == {}
    assert batch["elapsed"] < BATCH_SECONDS
    if not SANITIZED:
        assert batch["grown"] < PEAK_GROWTH


# ---------------------------------------------------------------------------------------------
# Palette indices beyond the palette, and RLE runs past the end of the row: the file decodes
# or fails, always with a clear code, and when it decodes, the picture is the one an
# independent decoder (Pillow) sees: nothing spills into the next row or past the palette.

# Coloured tables: Pillow reads a gray table as gray levels, which would hide the indices.
def colour_table_bgr0(n: int) -> bytes:
    return b"".join(bytes([(40 + 70 * i) % 256, (200 - 50 * i) % 256, (90 + 30 * i) % 256, 0])
                    for i in range(n))


# In range and past a table of 2, in every row.
INDICES = [0, 1, 2, 200, 255, 1, 7, 0]


def index_rows(width: int, height: int) -> list[bytes]:
    return [bytes(INDICES[(x + y) % len(INDICES)] for x in range(width)) for y in range(height)]


def bmp_indices_past_table() -> bytes:
    return bmp_file(8, 4, 8, index_rows(8, 4), palette=colour_table_bgr0(2), colours_used=2)


def bmp_rle(bpp: int, stream: bytes, width: int = 8, height: int = 4) -> bytes:
    return bmp_file(width, height, bpp, [stream], palette=colour_table_bgr0(16),
                    compression=1 if bpp == 8 else 2, colours_used=16)


def png_indices_past_palette() -> bytes:
    raw = b"".join(b"\0" + row for row in index_rows(6, 3))
    return png(6, 3, 8, 3, plte=b"\x10\x20\x30\x40\x50\x60", idat=zlib.compress(raw))


def gif_indices_past_table() -> bytes:
    indices = np.frombuffer(b"".join(index_rows(6, 4)), np.uint8).reshape(4, 6)
    return gif_file((6, 4), [dict(indices=indices)], palette=[(10, 20, 30), (200, 100, 50)])


def gif_transparent_past_table() -> bytes:
    indices = np.array([[0, 1, 200, 1], [1, 0, 200, 0]], np.uint8)
    return gif_file((4, 2), [dict(indices=indices, transparent=200)],
                    palette=[(10, 20, 30), (200, 100, 50)])


def ico_dib_indices_past_table() -> bytes:
    rows = index_rows(8, 8)
    entry = dib_entry(8, 8, 8, rows, np.zeros((8, 8), bool), palette=[(1, 2, 3), (250, 240, 230)])
    return ico_file([entry])


ODD = {
    # A table longer than the file: the table ends where the bits begin.
    "bmp-8bpp-2147483648-colours": lambda: bmp_header_field(
        46, "<I", 1 << 31, encoded(gradient(8, 4, "P"), "BMP")),
    # Below the smallest code size the format allows.
    "gif-lzw-code-size-0": lambda: gif_min_code_size(0),
    "bmp-8bpp-indices-past-2-colours": bmp_indices_past_table,
    "png-8bpp-indices-past-2-colours": png_indices_past_palette,
    "gif-indices-past-2-colours": gif_indices_past_table,
    "gif-transparent-index-past-table": gif_transparent_past_table,
    "ico-dib-indices-past-2-colours": ico_dib_indices_past_table,
}


def pillow_rgba(data: bytes) -> np.ndarray | None:
    try:
        with Image.open(io.BytesIO(data)) as im:
            im.load()
            return np.asarray(im.convert("RGBA"))
    except Exception:  # Pillow refuses some of these; then there is no oracle
        return None


def test_indices_past_the_palette_give_clear_codes_and_the_picture_pillow_sees(tmp_path):
    cases = {name: make() for name, make in ODD.items()}
    batch = run_batch(tmp_path, cases)
    assert batch["elapsed"] < BATCH_SECONDS
    compared = []
    for name, (valid, code) in batch["codes"].items():
        # "Loaded" means "usable": the two services agree on every file.
        assert (valid, code) in ((1, NO_ERROR), (0, SAVE_IMAGE_FAILED)), name
        if code != NO_ERROR:
            continue
        with Image.open(batch["outputs"][name]) as out:
            ours = np.asarray(out.convert("RGBA"))
        theirs = pillow_rgba(cases[name])
        if theirs is None:
            continue
        # Pillow gives indices past the palette the colour black; so do we.
        assert ours.shape == theirs.shape, name
        assert np.array_equal(ours[..., :3], theirs[..., :3]), name
        compared.append(name)
    # The oracle was consulted on most of the table, not skipped.
    assert len(compared) >= len(ODD) - 2, compared


# RLE streams on an 8 x 4 bitmap with runs, absolute runs and deltas past the row's end and past
# the top. Every write is clipped to the bitmap: pixels past the end of a row are dropped, never
# carried into the next row. Expected indices are given bottom row first, as the stream runs.
# (Pillow carries absolute runs and deltas over into the next row, so it is no oracle here.)
RLE = {
    "rle8-run-past-row": (8, [255, 7, 0, 0, 3, 9, 0, 0, 0, 1],
                          [[7] * 8, [9, 9, 9, 0, 0, 0, 0, 0]]),
    "rle4-run-past-row": (4, [255, 0x7A, 0, 0, 3, 0x12, 0, 0, 0, 1],
                          [[7, 10] * 4, [1, 2, 1, 0, 0, 0, 0, 0]]),
    "rle8-absolute-past-row": (8, [0, 200, *range(200), 0, 0, 2, 5, 0, 0, 0, 1],
                               [list(range(8)), [5, 5, 0, 0, 0, 0, 0, 0]]),
    "rle4-absolute-past-row": (4, [0, 100, *range(50), 0, 0, 2, 0x55, 0, 0, 0, 1],
                               [[0, 0, 0, 1, 0, 2, 0, 3], [5, 5, 0, 0, 0, 0, 0, 0]]),
    # Two pixels, a delta 250 to the right (to the row's end), a run there (dropped), then a
    # delta 250 rows up: past the top, where the bitmap ends.
    "rle8-delta-past-edges": (8, [2, 6, 0, 2, 250, 0, 3, 8, 0, 2, 0, 250, 2, 9, 0, 1],
                              [[6, 6, 0, 0, 0, 0, 0, 0]]),
    # Twelve rows of data for a bitmap of four, and no end-of-bitmap code.
    "rle8-rows-past-top": (8, [8, 4, 0, 0] * 12, [[4] * 8] * 4),
}


def test_rle_runs_past_the_row_are_clipped_to_the_bitmap(tmp_path):
    table = colour_table_bgr0(16)
    colours = np.array([[table[4 * i + 2], table[4 * i + 1], table[4 * i]] for i in range(16)],
                       np.uint8)
    cases = {name: bmp_rle(bpp, bytes(stream)) for name, (bpp, stream, _) in RLE.items()}
    batch = run_batch(tmp_path, cases)
    assert batch["elapsed"] < BATCH_SECONDS
    for name, (_, _, rows) in RLE.items():
        assert batch["codes"][name] == (1, NO_ERROR), name
        indices = np.zeros((4, 8), np.uint8)
        indices[:len(rows)] = rows
        with Image.open(batch["outputs"][name]) as out:
            ours = np.asarray(out.convert("RGB"))
        assert np.array_equal(ours, colours[indices[::-1]]), name


# ---------------------------------------------------------------------------------------------
# Files that once crashed or misbehaved: ValidateImage and SaveBitmapAsPng agree with the name.

def test_regression_files_validate_and_convert_as_their_names_say(tmp_path):
    files = sorted(p for p in REGRESSIONS.iterdir() if p.name != "README.md")
    assert files
    batch = run_batch(tmp_path, {p.name: p.read_bytes() for p in files})
    expected = {p.name: (1, NO_ERROR) if p.name.startswith("loads-") else (0, SAVE_IMAGE_FAILED)
                for p in files}
    assert batch["codes"] == expected
