"""Writes the fuzz targets' seed corpus: one small file per format and variant, so that the
fuzzer starts inside every decoder, plus the PngSuite files with their licence; inputs for the
own deflate that reach every kind of block and every step between kinds; and pictures for the
PNG writer in every pixel format.

    .venv/bin/python fuzz/make_corpus.py [PNGSUITE_DIR]

The files are committed; run this again only to change the seeds.
"""

from __future__ import annotations

import pathlib
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from imagetools import (  # noqa: E402
    DEFLATE_TEXT,
    bmp_file,
    dib_entry,
    encoded,
    gif_file,
    gradient,
    ico_file,
    letters,
    noise,
    ojpeg_tiff,
    png_chunk,
    tiff_file,
)

PNGSUITE = HERE.parents[1] / "shared" / "testdata" / "pngsuite"
RNG = np.random.default_rng(5)
NOISE = RNG.integers(0, 256, (16, 16, 4)).astype(np.uint8)


def rle_bmp(bpp: int) -> bytes:
    """RLE8 or RLE4 with encoded runs, an absolute run, a delta, end of line and end of bitmap."""
    w, h = 16, 8
    palette = b"".join(bytes([i * 16 % 256, 255 - i * 16 % 256, i, 0]) for i in range(16))
    rows = b""
    for y in range(h - 1):
        absolute = [1, 2, 3, 4] if bpp == 8 else [0x12, 0x34]
        rows += bytes([6, 0x12 + y]) + bytes([0, 4]) + bytes(absolute)
        rows += bytes([0, 0])
    rows += bytes([0, 2, 3, 0]) + bytes([2, 0x55]) + bytes([0, 1])
    compression = 1 if bpp == 8 else 2
    return bmp_file(w, h, bpp, [rows], palette=palette, compression=compression, colours_used=16)


def bmp_rows(width: int, height: int, bpp: int) -> list[bytes]:
    stride = (width * bpp + 31) // 32 * 4
    return [bytes(RNG.integers(0, 256, stride, dtype=np.uint8)) for _ in range(height)]


def gray_palette(n: int) -> bytes:
    return b"".join(bytes([i * 255 // (n - 1)] * 3 + [0]) for i in range(n))


def bmp_variants() -> dict[str, bytes]:
    w, h = 12, 6
    out = {
        "bmp-1bpp.bmp": bmp_file(w, h, 1, bmp_rows(w, h, 1), palette=gray_palette(2)),
        "bmp-4bpp.bmp": bmp_file(w, h, 4, bmp_rows(w, h, 4), palette=gray_palette(16)),
        "bmp-8bpp-short-table.bmp": bmp_file(w, h, 8, bmp_rows(w, h, 8), palette=gray_palette(16),
                                             colours_used=16),
        "bmp-24bpp.bmp": bmp_file(w, h, 24, bmp_rows(w, h, 24)),
        "bmp-24bpp-top-down.bmp": bmp_file(w, h, 24, bmp_rows(w, h, 24), top_down=True),
        "bmp-32bpp.bmp": bmp_file(w, h, 32, bmp_rows(w, h, 32)),
        "bmp-16bpp-555.bmp": bmp_file(w, h, 16, bmp_rows(w, h, 16)),
        "bmp-16bpp-565-bitfields.bmp": bmp_file(w, h, 16, bmp_rows(w, h, 16), compression=3,
                                                masks=(0xF800, 0x07E0, 0x001F)),
        "bmp-32bpp-v4-alpha.bmp": bmp_file(w, h, 32, bmp_rows(w, h, 32), compression=3,
                                           header=108,
                                           masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
        "bmp-32bpp-v5-odd-masks.bmp": bmp_file(w, h, 32, bmp_rows(w, h, 32), compression=3,
                                               header=124, masks=(0x3FF00000, 0xFFC00, 0x3FF, 0)),
        "bmp-os2-v1.bmp": bmp_file(w, h, 8, bmp_rows(w, h, 8),
                                   palette=b"".join(bytes([i, i, i]) for i in range(256)),
                                   header=12),
        "bmp-os2-v2-64.bmp": bmp_file(w, h, 4, bmp_rows(w, h, 4), palette=gray_palette(16),
                                      header=64),
        "bmp-rle8.bmp": rle_bmp(8),
        "bmp-rle4.bmp": rle_bmp(4),
        "bmp-2bpp.bmp": bmp_file(w, h, 2, bmp_rows(w, h, 2), palette=gray_palette(4)),
    }
    return out


def cjpeg(image: Image.Image, *args: str) -> bytes:
    """libjpeg-turbo's own encoder, for what Pillow does not write (arithmetic coding)."""
    ppm = encoded(image, "PPM")
    return subprocess.run(["cjpeg", *args], input=ppm, capture_output=True, check=True).stdout


def jpeg_variants() -> dict[str, bytes]:
    rgb = gradient(24, 16)
    out = {
        "jpeg-baseline-420.jpg": encoded(rgb, "JPEG", quality=75),
        "jpeg-baseline-444.jpg": encoded(rgb, "JPEG", quality=90, subsampling=0),
        "jpeg-progressive.jpg": encoded(rgb, "JPEG", progressive=True),
        "jpeg-optimized.jpg": encoded(rgb, "JPEG", optimize=True),
        "jpeg-gray.jpg": encoded(rgb.convert("L"), "JPEG"),
        "jpeg-cmyk.jpg": encoded(rgb.convert("CMYK"), "JPEG"),
        "jpeg-restart.jpg": cjpeg(rgb, "-restart", "1B"),
        "jpeg-arithmetic.jpg": cjpeg(rgb, "-arithmetic"),
        "jpeg-progressive-arithmetic.jpg": cjpeg(rgb, "-arithmetic", "-progressive"),
    }
    # EXIF that the decoder must skip whole: a thumbnail's markers inside, and a length that
    # stops short of the data, leaving stray bytes before the next marker.
    exif = b"Exif\0\0MM\0*\0\0\0\x08\0\0\0\0\0\0" + encoded(gradient(8, 8), "JPEG") + b"stray"
    base = out["jpeg-baseline-420.jpg"]
    out["jpeg-exif-thumbnail-stray-bytes.jpg"] = (base[:2] + b"\xff\xe1" +
                                                  struct.pack(">H", len(exif) + 2 - 5) + exif +
                                                  base[2:])
    return out


def gif_variants() -> dict[str, bytes]:
    idx = (np.arange(48).reshape(6, 8) % 4).astype(np.uint8)
    pal = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255)]
    return {
        "gif-87a.gif": gif_file((8, 6), [dict(indices=idx)], palette=pal, version=b"GIF87a"),
        "gif-interlaced-transparent.gif": gif_file(
            (8, 6), [dict(indices=idx, interlace=True, transparent=2)], palette=pal),
        "gif-local-palette-offset.gif": gif_file(
            (10, 8), [dict(indices=idx[:4, :4], left=3, top=2, palette=pal[::-1])], palette=pal),
        "gif-two-frames.gif": gif_file((8, 6), [dict(indices=idx), dict(indices=idx[::-1])],
                                       palette=pal),
        "gif-pillow.gif": encoded(gradient(16, 8, "P"), "GIF"),
    }


def tiff_variants() -> dict[str, bytes]:
    rgb = NOISE[:8, :8, :3]
    rgba = NOISE[:8, :8]
    gray = NOISE[:8, :8, 0]
    return {
        "tiff-rgb-none.tif": tiff_file(rgb, 2),
        "tiff-rgb-lzw.tif": encoded(Image.fromarray(rgb), "TIFF", compression="tiff_lzw"),
        "tiff-rgba-deflate-tiles.tif": tiff_file(rgba, 2, extra=(2,), compression=8, tile=(16, 16)),
        "tiff-rgb-planar-packbits.tif": tiff_file(rgb, 2, planar=2, compression=32773,
                                                  rows_per_strip=3),
        "tiff-rgb-predictor-big-endian.tif": tiff_file(rgb, 2, compression=8, predictor=2,
                                                       big_endian=True),
        "tiff-gray16.tif": tiff_file(gray.astype(np.uint16) * 257, 1, bits=16),
        "tiff-gray4-miniswhite.tif": tiff_file(gray >> 4, 0, bits=4),
        "tiff-palette8.tif": tiff_file(gray, 3, colormap=[(i * 257, (255 - i) * 257, 0)
                                                           for i in range(256)]),
        "tiff-cmyk.tif": tiff_file(rgba, 5),
        "tiff-jpeg-ycbcr.tif": encoded(Image.fromarray(NOISE[:16, :16, :3]), "TIFF",
                                       compression="jpeg"),
        "tiff-group4.tif": encoded(Image.fromarray(gray).convert("1"), "TIFF",
                                   compression="group4"),
        "tiff-ycbcr-rgba-reader.tif": tiff_file(rgb, 6),
        "tiff-rgb-lzma.tif": tiff_file(rgb, 2, compression=34925),
        "tiff-ojpeg-tables.tif": ojpeg_tiff(encoded(gradient(16, 16), "JPEG"), "tables"),
        "tiff-ojpeg-interchange-only.tif": ojpeg_tiff(encoded(gradient(16, 8, "L"), "JPEG"),
                                                      "interchange-only"),
        "tiff-ycbcr-tiles-rgba-reader.tif": tiff_file(NOISE[:, :, :3].repeat(2, 1), 6,
                                                      tile=(16, 16), tags={530: [1, 1]}),
    }


def ico_variants() -> tuple[dict[str, bytes], dict[str, bytes]]:
    """(.ico and .cur files for the loader, entries for the icon resource target)."""
    w = h = 16
    mask = NOISE[:h, :w, 3] < 96
    pal16 = [(i * 16, 255 - i * 16, i * 8) for i in range(16)]
    entries = {
        "dib-1bpp": dib_entry(w, h, 1, [bytes(RNG.integers(0, 256, 2, dtype=np.uint8))
                                        for _ in range(h)], mask,
                              palette=[(0, 0, 0), (255, 255, 255)]),
        "dib-4bpp": dib_entry(w, h, 4, [bytes(RNG.integers(0, 256, 8, dtype=np.uint8))
                                        for _ in range(h)], mask, palette=pal16),
        "dib-8bpp": dib_entry(w, h, 8, [bytes(RNG.integers(0, 256, 16, dtype=np.uint8))
                                        for _ in range(h)], mask, palette=pal16 * 16),
        "dib-24bpp": dib_entry(w, h, 24, [NOISE[y, :w, :3].tobytes() for y in range(h)], mask),
        "dib-32bpp-alpha": dib_entry(w, h, 32, [NOISE[y, :w].tobytes() for y in range(h)], mask),
        "png-rgba": encoded(Image.fromarray(NOISE[:h, :w]), "PNG"),
        "png-palette": encoded(gradient(w, h, "P"), "PNG"),
    }
    files = {
        "ico-png-and-dib.ico": ico_file([entries["dib-8bpp"], entries["png-rgba"]]),
        "ico-dib-depths.ico": ico_file([entries["dib-1bpp"], entries["dib-4bpp"],
                                        entries["dib-24bpp"], entries["dib-32bpp-alpha"]]),
        "cur-dib.cur": ico_file([entries["dib-32bpp-alpha"]], cursor=True, hotspots=[(3, 5)]),
        "ico-pillow.ico": encoded(gradient(32, 32, alpha=True), "ICO", sizes=[(32, 32), (16, 16)]),
        # Pillow's DIB entries pack the AND mask's rows.
        "ico-pillow-packed-mask.ico": encoded(gradient(13, 9, "L"), "ICO", sizes=[(13, 9)],
                                              bitmap_format="bmp"),
    }
    # The first byte picks the kind in the icon resource target: 1 icon, 0 cursor (its
    # resource begins with the hot spot), 3 monochrome icon.
    resources = {}
    for name, entry in entries.items():
        resources[f"icon-{name}"] = b"\x01" + entry
    resources["cursor-dib-32bpp-alpha"] = (b"\x00" + struct.pack("<HH", 3, 5) +
                                            entries["dib-32bpp-alpha"])
    resources["cursor-png-rgba"] = b"\x00" + struct.pack("<HH", 1, 2) + entries["png-rgba"]
    resources["monochrome-dib-4bpp"] = b"\x03" + entries["dib-4bpp"]
    resources["monochrome-png-palette"] = b"\x03" + entries["png-palette"]
    return files, resources


def webp_variants() -> dict[str, bytes]:
    rgba = Image.fromarray(NOISE[:12, :12])
    frames = [Image.fromarray(NOISE[:8, :8]), Image.fromarray(NOISE[8:, 8:])]
    return {
        "webp-lossy.webp": encoded(rgba.convert("RGB"), "WEBP", quality=50),
        "webp-lossy-alpha.webp": encoded(rgba, "WEBP", quality=50),
        "webp-lossless.webp": encoded(rgba, "WEBP", lossless=True),
        "webp-animated.webp": encoded(frames[0], "WEBP", save_all=True, append_images=frames[1:],
                                      lossless=True),
    }


def png_variants() -> dict[str, bytes]:
    ihdr = struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0)
    raw = b"".join(b"\0" + bytes([i * 16 + x for x in range(4)]) for i in range(4))
    return {
        "png-rgba-pillow.png": encoded(Image.fromarray(NOISE[:8, :8]), "PNG"),
        "png-two-idat-text.png": b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
        png_chunk(b"tEXt", b"k\0v") + png_chunk(b"IDAT", zlib.compress(raw)[:10]) +
        png_chunk(b"IDAT", zlib.compress(raw)[10:]) + png_chunk(b"IEND", b""),
    }


# Letters whose first Huffman block (16384 symbols) ends at each bit of a byte: (seed, size of
# the alphabet, bytes). Noise after them makes a stored block start at that bit.
HUFFMAN_ENDS_AT_BIT = {0: (22, 7, 17410), 1: (3, 6, 19569), 2: (2, 5, 28405), 3: (10, 7, 17478),
                       4: (5, 8, 17032), 5: (23, 8, 17067), 6: (4, 7, 17529), 7: (44, 5, 28607)}


def deflate_seeds() -> dict[str, bytes]:
    """fuzz_deflate's inputs: a byte that picks the tight output rooms, then the bytes. The
    tests check that these reach every block kind, step and bit."""
    text = DEFLATE_TEXT
    seeds = {
        "empty": b"",
        "one-byte": b"a",
        "fixed-text": text,
        "dynamic-run": b"z" * 3000 + text,
        "stored-then-fixed": noise(16_384, 6) + text[:20],
        "stored-stored-then-fixed": noise(2 * 16_384, 7) + text * 5,
        "dynamic-then-fixed": letters(16_966, 8) + b"fox jumps over",
        "stored-dynamic-dynamic-stored": (noise(16_384, 11) +
                                          letters(38_200, 5, b"abcdefghijklmnop") +
                                          noise(1_500, 12)),
    }
    for bit, (seed, size, n) in HUFFMAN_ENDS_AT_BIT.items():
        seeds[f"dynamic-then-stored-at-bit-{bit}"] = (
            letters(n, seed, b"abcdefghij"[:size]) + noise(2_000, seed))
    picked = {name: bytes([(37 * k) % 256]) + data for k, (name, data) in enumerate(seeds.items())}
    # The photo effort (both effort bits of the pick) on rows that repeat near and far.
    picked["photo-effort-letters-noise"] = bytes([0xC0 | 5]) + letters(12_000, 9) + noise(3_000, 9)
    return picked


def png_writer_seeds() -> dict[str, bytes]:
    """Pictures for the PNG writer: every pixel format, raw and drawn by each rule (few
    colours on each side of 256, gray at each depth, alpha kinds, 16-bit samples of 8 bits),
    small, a few larger than the tiny pictures' path, and a few wide ones."""
    # The target's header: format, width - 1, height - 1, mode, colour count - 1, steps.
    modes = {"raw": (0, 0, 0), "two": (1 | 4, 1, 0), "sixteen": (1 | 4, 15, 0),
             "256": (1, 255, 0), "257": (1 | 0x40, 0, 0), "256-and-one-off": (1 | 0x20, 255, 0),
             "gray": (2 | 4, 0, 0), "gray-one-green": (2 | 4 | 0x20, 0, 0),
             "few-grays": (3 | 12, 3, 0), "gray-4-bit": (2 | 4, 0, 1),
             "gray-2-bit": (2 | 4, 0, 2), "gray-1-bit": (2 | 4, 0, 3),
             "one-alpha-254": (1 | 8, 40, 0), "8-bit-in-16": (0x10 | 2, 0, 0)}
    rng, seeds = np.random.default_rng(7), {}
    for fmt in range(14):
        for name, (mode, count, steps) in modes.items():
            side = 24 if name != "raw" else 13
            payload = rng.integers(0, 256, 64 + 32 * (fmt % 4), dtype=np.uint8).tobytes()
            head = bytes([fmt, side - 1, side - 1, mode, count, steps])
            seeds[f"f{fmt:02}-{name}"] = head + payload
        big = rng.integers(0, 256, 512, dtype=np.uint8).tobytes()
        seeds[f"f{fmt:02}-large-few"] = bytes([fmt, 199, 149, 1, 60, 0]) + big
    # Wide pictures (four times 256 pixels), whose rows are chosen for on samples: noise, a
    # photo's small steps in colour and in gray, and flat art of a few colours.
    wide = {"noise": (0x80, 0, 4), "photo": (0x80 | 2, 0, 4 | 8), "photo-gray": (0x80 | 2, 0, 12),
            "few": (0x80 | 1, 30, 0)}
    for fmt in (7, 8, 9, 11):
        for name, (mode, count, steps) in wide.items():
            payload = rng.integers(0, 256, 256, dtype=np.uint8).tobytes()
            seeds[f"f{fmt:02}-wide-{name}"] = bytes([fmt, 255, 191, mode, count, steps]) + payload
    return seeds


def write(folder: pathlib.Path, files: dict[str, bytes]) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)


def main() -> None:
    suite = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else PNGSUITE
    loader, resources = HERE / "corpus" / "loader", HERE / "corpus" / "icon_resource"
    deflate, writer = HERE / "corpus" / "deflate", HERE / "corpus" / "png_writer"
    for folder in (loader, resources, deflate, writer):
        if folder.exists():
            shutil.rmtree(folder)
    icons, entries = ico_variants()
    write(loader, {**png_variants(), **bmp_variants(), **jpeg_variants(), **gif_variants(),
                   **tiff_variants(), **icons, **webp_variants()})
    write(resources, entries)
    write(deflate, deflate_seeds())
    write(writer, png_writer_seeds())
    pngsuite = loader / "pngsuite"
    pngsuite.mkdir()
    for path in sorted(suite.glob("*.png")):
        shutil.copy(path, pngsuite / path.name)
    shutil.copy(suite / "PngSuite.LICENSE", pngsuite / "PngSuite.LICENSE")


if __name__ == "__main__":
    main()
