"""The PNG writer: the smallest layout that holds a picture exactly, for files; the picture's
own layout for streams (what icon files get).

Every written file is read back twice: by Pillow (8 bits a channel) and by our own loader at
full depth (16-bit samples kept), against the same readings of the source.
"""

from __future__ import annotations

import io
import os
import pathlib
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
import test_formats
from PIL import Image
from test_encoders import loaded
from test_streams import Stream

from veltrane import ffi, lib
from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from imagetools import bgra, encoded, gradient, png_ihdr, rgba
from platformtools import PIXEL_FORMATS

gdip, pffi = vp.lib, vp.ffi
OK = vp.STATUS["Ok"]
GRAY, RGB, PALETTE, GRAY_ALPHA, RGBA = 0, 2, 3, 4, 6
FORMAT_NAMES = {v: k for k, v in PIXEL_FORMATS.items()}


def chunks(data: bytes) -> dict[bytes, bytes]:
    out, pos = {}, 8
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.setdefault(data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n])
        pos += 12 + n
    return out


def _locked(image, fmt: int, width: int, height: int, bytes_per_pixel: int) -> np.ndarray:
    rect = pffi.new("Rect *", (0, 0, width, height))
    data = pffi.new("BitmapData *")
    assert gdip.GdipBitmapLockBits(image, rect, 1, fmt, data) == OK
    try:
        base = int(pffi.cast("uintptr_t", data.Scan0))
        row = width * bytes_per_pixel
        rows = [pffi.buffer(pffi.cast("char *", base + y * data.Stride), row)[:]
                for y in range(height)]
    finally:
        assert gdip.GdipBitmapUnlockBits(image, data) == OK
    return np.frombuffer(b"".join(rows), np.uint8).reshape(height, width, bytes_per_pixel)


def loader_rgba16(path: pathlib.Path) -> np.ndarray:
    """Our loader's picture as straight RGBA with 16-bit samples: 16-bit formats read in their
    own layout, the others through a 32-bit ARGB lock (8-bit values times 257)."""
    with vp.session(), loaded(path) as image:
        w, h, f = pffi.new("uint32_t *"), pffi.new("uint32_t *"), pffi.new("int32_t *")
        gdip.GdipGetImageWidth(image, w)
        gdip.GdipGetImageHeight(image, h)
        gdip.GdipGetImagePixelFormat(image, f)
        name = FORMAT_NAMES.get(f[0])
        if name == "16bppGrayScale":
            g = _locked(image, f[0], w[0], h[0], 2).view("<u2")[..., 0]
            return np.dstack([g, g, g, np.full_like(g, 65535)])
        if name == "48bppRGB":
            b, g, r = np.moveaxis(_locked(image, f[0], w[0], h[0], 6).view("<u2"), -1, 0)
            return np.dstack([r, g, b, np.full_like(r, 65535)])
        if name == "64bppARGB":
            b, g, r, a = np.moveaxis(_locked(image, f[0], w[0], h[0], 8).view("<u2"), -1, 0)
            return np.dstack([r, g, b, a])
        px = _locked(image, PIXEL_FORMATS["32bppARGB"], w[0], h[0], 4)
        return px[..., [2, 1, 0, 3]].astype(np.uint16) * 257


def assert_same_picture(written: pathlib.Path, source: pathlib.Path):
    """Pillow and our loader see in the written file exactly what they see in the source."""
    np.testing.assert_array_equal(rgba(written), rgba(source))
    np.testing.assert_array_equal(loader_rgba16(written), loader_rgba16(source))


def convert(src: pathlib.Path, dst: pathlib.Path):
    assert lib.SaveBitmapAsPng(str(src), str(dst)) == lib.NoError


# ---------------------------------------------------------------------------------------------
# Every PngSuite file and every generated source of every format.

def test_pngsuite_keeps_every_pixel_in_the_smallest_layout(pngsuite, tmp_path):
    files = sorted(p for p in pngsuite.glob("*.png") if not p.name.startswith("x"))
    assert len(files) > 150
    for src in files:
        dst = tmp_path / src.name
        convert(src, dst)
        assert_same_picture(dst, src)


def test_vertical_bands_come_out_no_larger_than_pillows(pngsuite, tmp_path):
    # The suite's own logo: gradient bands whose short matches a row apart the own deflate's
    # long hash misses; a deeper search on the rows filtered "up" must find them.
    src = pngsuite / "PngSuite.png"
    dst = tmp_path / "bands.png"
    convert(src, dst)
    assert_same_picture(dst, src)
    pillow = io.BytesIO()
    Image.open(src).save(pillow, "PNG")
    assert dst.stat().st_size <= len(pillow.getvalue())


def test_pngsuite_files_come_out_no_larger_than_pillows(pngsuite, tmp_path):
    # Every file Pillow keeps whole (it writes 16-bit colour with 8 bits), less the pHYs chunk
    # that Pillow drops: the tiny pictures' trials must find Pillow's size or better.
    larger = []
    for src in sorted(p for p in pngsuite.glob("*.png") if not p.name.startswith("x")):
        head = src.read_bytes()[:26]
        if head[24] == 16 and head[25] in (2, 4, 6):
            continue
        dst = tmp_path / src.name
        convert(src, dst)
        ours = dst.read_bytes()
        pillow = io.BytesIO()
        with Image.open(src) as im:
            im.save(pillow, "PNG")
        extra = 21 if b"pHYs" in chunks(ours) and b"pHYs" not in chunks(pillow.getvalue()) else 0
        if len(ours) - extra > len(pillow.getvalue()):
            larger.append((src.name, len(ours) - extra, len(pillow.getvalue())))
    assert larger == []


GENERATED = {**{f"lossless-{k}": v for k, v in test_formats.LOSSLESS.items()},
             **{f"lossy-{k}": v[0] for k, v in test_formats.CLOSE.items()},
             **{f"built-{k}": (lambda make=v: make()[0]) for k, v in test_formats.BUILT.items()},
             **{f"kind-{k}": v[0] for k, v in test_formats.KINDS.items()}}


@pytest.mark.parametrize("name", sorted(GENERATED))
def test_generated_sources_keep_every_pixel(tmp_path, name):
    src = tmp_path / "src"
    src.write_bytes(GENERATED[name]())
    dst = tmp_path / "out.png"
    convert(src, dst)
    # What our decoder made of the source is what the file must hold; for the sources that
    # Pillow reads as our loader does, Pillow must see it too.
    np.testing.assert_array_equal(loader_rgba16(dst), loader_rgba16(src))
    if name.startswith("lossless-"):
        np.testing.assert_array_equal(rgba(dst), rgba(src))


# ---------------------------------------------------------------------------------------------
# Pictures on each side of each rule, made in memory and saved to a file.

def _bitmap_file(tmp_path, fmt: str, raw: np.ndarray, width: int) -> pathlib.Path:
    """A bitmap over `raw` rows in `fmt`, saved with the PNG encoder to a file."""
    h, row = raw.shape
    stride = (row + 3) // 4 * 4
    memory = np.zeros((h, stride), np.uint8)
    memory[:, :row] = raw
    handle = pffi.new("void **")
    path = tmp_path / "out.png"
    with vp.session():
        assert gdip.GdipCreateBitmapFromScan0(width, h, stride, PIXEL_FORMATS[fmt],
                                              pffi.cast("uint8_t *", pffi.from_buffer(memory)),
                                              handle) == OK
        try:
            status = gdip.GdipSaveImageToFile(handle[0], pffi.new("char16_t[]", str(path)),
                                              vp.encoders()["image/png"], pffi.NULL)
        finally:
            gdip.GdipDisposeImage(handle[0])
    assert status == OK, vp.status_name(status)
    return path


# Pictures of more pixels than this take a palette by the rule alone; smaller ones are also
# written without one, and the smaller file is kept.
BOTH_LAYOUTS_PIXELS = 64 * 1024
W, H = 300, 230  # above it


def distinct(n: int, w: int = W, h: int = H, seed: int = 1) -> np.ndarray:
    """An opaque RGB picture (h, w, 3) of exactly n distinct colours, none of them gray."""
    rng = np.random.default_rng(seed)
    colours = np.stack([np.arange(n) % 200 + 20, np.arange(n) // 200 * 7 + 1,
                        np.full(n, 3)], axis=1).astype(np.uint8)
    index = np.concatenate([np.arange(n), rng.integers(0, n, w * h - n)])
    return colours[rng.permutation(index)].reshape(h, w, 3)


def gray_picture(values, w: int = W, h: int = H) -> np.ndarray:
    """An RGB picture whose pixels run through the gray `values`, each at least once."""
    v = np.resize(np.asarray(values, np.uint8), w * h).reshape(h, w)
    return np.dstack([v, v, v])


def with_alpha(rgb: np.ndarray, alpha=255) -> np.ndarray:
    return np.dstack([rgb, np.broadcast_to(np.asarray(alpha, np.uint8), rgb.shape[:2])])


def one_pixel(picture: np.ndarray, channel: int, value: int) -> np.ndarray:
    out = picture.copy()
    out[3, 5, channel] = value
    return out


def as_32bpp(rgba_pixels):
    bgra = np.ascontiguousarray(rgba_pixels[..., [2, 1, 0, 3]])
    return "32bppARGB", bgra.reshape(rgba_pixels.shape[0], -1)


def as_24bpp(rgb):
    return "24bppRGB", np.ascontiguousarray(rgb[..., ::-1]).reshape(rgb.shape[0], -1)


def as_48bpp(rgb16):
    bgr = np.ascontiguousarray(rgb16[..., ::-1], "<u2").view(np.uint8)
    return "48bppRGB", bgr.reshape(rgb16.shape[0], -1)


def as_64bpp(rgba16):
    bgra16 = np.ascontiguousarray(rgba16[..., [2, 1, 0, 3]], "<u2")
    return "64bppARGB", bgra16.view(np.uint8).reshape(rgba16.shape[0], -1)


def as_gray16(gray16):
    little = np.ascontiguousarray(gray16, "<u2").view(np.uint8)
    return "16bppGrayScale", little.reshape(gray16.shape[0], -1)


RAMP = np.arange(256, dtype=np.uint8)
# Alpha beside gray_picture(RAMP) that makes more than 256 gray and alpha pairs.
PAIRED_ALPHA = (np.arange(W * H) % 251).astype(np.uint8).reshape(H, W)
WIDE = (np.arange(W * H, dtype=np.uint32) * 53 % 65536).reshape(H, W).astype(np.uint16)
WIDE_RGB = np.dstack([WIDE, WIDE[::-1], WIDE[:, ::-1]])
NARROWABLE = np.dstack([(WIDE_RGB[..., k] >> 8) * 257 for k in range(3)]).astype(np.uint16)
MANY = distinct(600)


def clear_where(pixels: np.ndarray, mask: np.ndarray, key=None) -> np.ndarray:
    """Opaque `pixels` (RGB, 8 or 16 bits) with alpha, clear where `mask` is; the clear pixels
    take the colour `key` (the colour of the first clear pixel unless given)."""
    full = np.iinfo(pixels.dtype).max
    out = np.dstack([pixels, np.full(pixels.shape[:2], full, pixels.dtype)])
    out[mask] = [*(pixels[mask][0] if key is None else key), 0]
    return out


def gray3(values: np.ndarray) -> np.ndarray:
    return np.dstack([values, values, values])


# A 16-bit gray value, and an RGB colour, that the pictures hold nowhere else; the clear pixels
# lie in the last rows only, after any opaque pixel of the same colour.
KEY_GRAY, KEY_RGB = 12345, (1, 2, 3)
LATE = np.zeros((H, W), bool)
LATE[-3:, ::7] = True
WIDE_NO_KEY = np.where(WIDE == KEY_GRAY, KEY_GRAY + 1, WIDE).astype(np.uint16)

# name -> (pixel format and rows, the colour type and depth that must be written)
RULES = {
    "256-colours-palette": (as_24bpp(distinct(256)), (PALETTE, 8)),
    "257-colours-rgb": (as_24bpp(distinct(257)), (RGB, 8)),
    "16-colours-palette-4": (as_24bpp(distinct(16)), (PALETTE, 4)),
    "17-colours-palette-8": (as_24bpp(distinct(17)), (PALETTE, 8)),
    "4-colours-palette-2": (as_24bpp(distinct(4)), (PALETTE, 2)),
    "2-colours-palette-1": (as_24bpp(distinct(2)), (PALETTE, 1)),
    "opaque-32-bit-many-colours-rgb": (as_32bpp(with_alpha(distinct(600))), (RGB, 8)),
    "one-alpha-254-many-colours-rgba": (as_32bpp(one_pixel(with_alpha(distinct(600)), 3, 254)),
                                        (RGBA, 8)),
    "one-alpha-254-few-colours-palette": (
        as_32bpp(one_pixel(with_alpha(distinct(20)), 3, 254)), (PALETTE, 8)),
    "gray-256-levels-gray-8": (as_24bpp(gray_picture(RAMP)), (GRAY, 8)),
    "one-pixel-g-not-b-rgb": (as_24bpp(one_pixel(gray_picture(RAMP), 2, 7)), (RGB, 8)),
    "gray-with-alpha": (as_32bpp(with_alpha(gray_picture(RAMP), PAIRED_ALPHA)), (GRAY_ALPHA, 8)),
    "gray-1-bit": (as_24bpp(gray_picture([0, 255])), (GRAY, 1)),
    "gray-2-bit": (as_24bpp(gray_picture([0, 85, 170, 255])), (GRAY, 2)),
    "gray-4-bit": (as_24bpp(gray_picture(range(0, 256, 17))), (GRAY, 4)),
    "gray-3-values-one-not-2-bit-palette": (as_24bpp(gray_picture([0, 86, 255])), (PALETTE, 2)),
    "gray-17-values-one-not-4-bit-gray-8": (as_24bpp(gray_picture([*range(0, 256, 17), 18])),
                                            (GRAY, 8)),
    "gray-2-values-not-1-bit-palette-1": (as_24bpp(gray_picture([3, 250])), (PALETTE, 1)),
    "gray-with-one-clear-value-keyed": (
        as_32bpp(with_alpha(gray_picture([0, 85, 170, 255]),
                            np.where(gray_picture([0, 85, 170, 255])[..., 0] == 85, 0, 255))),
        (GRAY, 2)),
    "gray-clear-value-also-opaque-palette": (
        as_32bpp(one_pixel(with_alpha(gray_picture([0, 85, 170, 255]), 255), 3, 0)), (PALETTE, 4)),
    "16-bit-multiples-of-257-rgb-8": (as_48bpp(NARROWABLE), (RGB, 8)),
    "16-bit-one-sample-not-rgb-16": (as_48bpp(one_pixel(NARROWABLE, 1, 1000)), (RGB, 16)),
    "16-bit-gray-multiples-gray-8": (as_gray16(np.resize(RAMP.astype(np.uint16) * 257, (H, W))),
                                     (GRAY, 8)),
    "16-bit-gray-one-not-gray-16": (
        as_gray16(one_pixel(np.resize(RAMP.astype(np.uint16) * 257, (H, W))[..., None], 0,
                            1)[..., 0]), (GRAY, 16)),
    "64-bit-opaque-rgb-16": (as_64bpp(np.dstack([WIDE_RGB, np.full_like(WIDE, 65535)])),
                             (RGB, 16)),
    "64-bit-one-alpha-below-rgba-16": (
        as_64bpp(one_pixel(np.dstack([WIDE_RGB, np.full_like(WIDE, 65535)]), 3, 65534)),
        (RGBA, 16)),
    "16-bit-gray-one-clear-value-keyed-gray-16": (
        as_64bpp(clear_where(gray3(WIDE_NO_KEY), LATE, [KEY_GRAY] * 3)), (GRAY, 16)),
    "16-bit-gray-clear-value-also-opaque-gray-alpha-16": (
        as_64bpp(clear_where(gray3(one_pixel(WIDE_NO_KEY[..., None], 0, KEY_GRAY)[..., 0]), LATE,
                             [KEY_GRAY] * 3)), (GRAY_ALPHA, 16)),
    "16-bit-gray-two-clear-values-gray-alpha-16": (
        as_64bpp(one_pixel(clear_where(gray3(WIDE_NO_KEY), LATE, [KEY_GRAY] * 3), 3, 0)),
        (GRAY_ALPHA, 16)),
    "16-bit-rgb-one-clear-colour-keyed-rgb-16": (
        as_64bpp(clear_where(WIDE_RGB, LATE, [KEY_GRAY, 7, 9])), (RGB, 16)),
    "16-bit-rgb-clear-colour-also-opaque-rgba-16": (
        as_64bpp(clear_where(WIDE_RGB, LATE, WIDE_RGB[3, 5])), (RGBA, 16)),
    "16-bit-rgb-one-alpha-not-clear-rgba-16": (
        as_64bpp(one_pixel(clear_where(WIDE_RGB, LATE, [KEY_GRAY, 7, 9]), 3, 65534)),
        (RGBA, 16)),
    "many-colours-one-clear-colour-keyed-rgb-8": (
        as_32bpp(clear_where(MANY, LATE, KEY_RGB)), (RGB, 8)),
    "many-colours-clear-colour-also-opaque-rgba-8": (
        as_32bpp(clear_where(MANY, LATE, MANY[3, 5])), (RGBA, 8)),
    "many-colours-two-clear-colours-rgba-8": (
        as_32bpp(one_pixel(clear_where(MANY, LATE, KEY_RGB), 3, 0)), (RGBA, 8)),
    "64-bit-gray-alpha-narrowable-gray-alpha-8": (
        as_64bpp(np.dstack([gray_picture(RAMP).astype(np.uint16) * 257,
                            PAIRED_ALPHA.astype(np.uint16) * 257])),
        (GRAY_ALPHA, 8)),
}


@pytest.mark.parametrize("name", list(RULES))
def test_each_rule_and_the_picture_just_past_it(tmp_path, name):
    (fmt, raw), layout = RULES[name]
    width = raw.shape[1] * 8 // (PIXEL_FORMATS[fmt] >> 8 & 0xFF)
    path = _bitmap_file(tmp_path, fmt, raw, width)
    ihdr = png_ihdr(path)
    assert (ihdr["colour"], ihdr["depth"]) == layout
    # What the same bitmap holds, read back from a stream save in its own layout.
    own = tmp_path / "own.png"
    own.write_bytes(stream_save(fmt, raw, width))
    np.testing.assert_array_equal(loader_rgba16(path), loader_rgba16(own))
    found = chunks(path.read_bytes())
    if layout != (RGB, 16) or b"tRNS" not in found:  # Pillow reads 8 bits and misses the key
        np.testing.assert_array_equal(rgba(path), rgba(own))
    if layout[0] == PALETTE:
        entries = len(found[b"PLTE"]) // 3
        colours = {tuple(p) for p in rgba(path).reshape(-1, 4)}
        assert entries == len(colours), "each colour once in the palette"
        if b"tRNS" in found:  # translucent entries come first, so tRNS stops early
            assert found[b"tRNS"][-1] != 255 and 255 not in found[b"tRNS"]
    if layout[0] in (GRAY, RGB) and b"tRNS" in found:
        # The key is the colour of the clear pixels, at the written depth.
        px = loader_rgba16(path)
        clear = px[px[..., 3] == 0]
        assert len(clear) and (clear[:, :3] == clear[0, :3]).all()
        key = struct.unpack(f">{len(found[b'tRNS']) // 2}H", found[b"tRNS"])
        scale = 65535 // ((1 << layout[1]) - 1)
        assert tuple(v * scale for v in key) == tuple(clear[0, :len(key)])


@pytest.mark.parametrize("fmt", ["24bppRGB", "32bppARGB"])
def test_one_sample_off_gray_anywhere_in_a_row_keeps_colour(tmp_path, fmt):
    # The look at R = G = B goes 16 bytes at a time and then pixel by pixel: a pixel off by
    # one in any channel, at the start, at a block's edges or in the tail, is still seen.
    width = 301
    gray = gray_picture(RAMP, width, 4)[..., :3]
    as_fmt = as_24bpp if fmt == "24bppRGB" else lambda p: as_32bpp(with_alpha(p))
    for x in (0, 4, 5, 6, 15, 16, 17, 286, 296, 299, 300):
        for channel in range(3):
            picture = gray.copy()
            picture[2, x, channel] ^= 1
            path = _bitmap_file(tmp_path, *as_fmt(picture), width)
            ihdr = png_ihdr(path)
            assert (ihdr["colour"], ihdr["depth"]) != (GRAY, 8), (x, channel)
            assert ihdr["colour"] in (RGB, PALETTE), (x, channel)  # opaque: no alpha either way
            np.testing.assert_array_equal(rgba(path)[..., :3], picture, err_msg=f"{x}, {channel}")


# A row the same as the one above is looked at once. Rows that differ from the one above only in
# their last pixel (a new colour, a sample off gray, a clear pixel) must still be looked at: a
# colour missed there would be missing from the palette.
# Each takes a palette, of the few colours the look found.
@pytest.mark.parametrize("fmt, change", [("24bppRGB", "colour"), ("32bppARGB", "colour"),
                                         ("24bppRGB", "off-gray"), ("32bppARGB", "clear")])
def test_rows_the_same_as_the_one_above_but_for_the_last_pixel_are_looked_at(tmp_path, fmt,
                                                                           change):
    picture = np.full((H, W, 4), 128, np.uint8)
    picture[..., 3] = 255
    for y in range(100, H, 2):
        last = picture[y, -1]
        if change == "colour":
            last[:3] = (y, 10, 255 - y)
        elif change == "off-gray":
            last[2] = 129
        else:
            last[3] = 0
    as_fmt = as_24bpp(picture[..., :3]) if fmt == "24bppRGB" else as_32bpp(picture)
    path = _bitmap_file(tmp_path, *as_fmt, W)
    assert png_ihdr(path)["colour"] == PALETTE
    want = picture if fmt == "32bppARGB" else with_alpha(picture[..., :3])
    np.testing.assert_array_equal(loader_rgba16(path) >> 8, want)


def stream_save(fmt: str, raw: np.ndarray, width: int) -> bytes:
    """The bitmap's PNG saved to a memory stream."""
    h, row = raw.shape
    stride = (row + 3) // 4 * 4
    memory = np.zeros((h, stride), np.uint8)
    memory[:, :row] = raw
    handle = pffi.new("void **")
    with vp.session():
        assert gdip.GdipCreateBitmapFromScan0(width, h, stride, PIXEL_FORMATS[fmt],
                                              pffi.cast("uint8_t *", pffi.from_buffer(memory)),
                                              handle) == OK
        stream = Stream()
        try:
            assert gdip.GdipSaveImageToStream(handle[0], stream.p, vp.encoders()["image/png"],
                                              pffi.NULL) == OK
            return stream.contents()
        finally:
            stream.Release()
            gdip.GdipDisposeImage(handle[0])


def smooth_few_colours(w: int, h: int) -> np.ndarray:
    """A diagonal ramp of 200 colours: RGB filters it to almost nothing, a palette cannot."""
    y, x = np.mgrid[0:h, 0:w]
    t = (x + y) * 199 // (w + h - 2)
    return np.dstack([t, 255 - t, t // 2 + 50]).astype(np.uint8)


def shaded_checker(w: int, h: int) -> np.ndarray:
    """A ramp under a checker of two levels, about a hundred colours: as RGB its rows repeat
    (half the palette file's size, which the bytes' frequencies alone do not show)."""
    y, x = np.mgrid[0:h, 0:w]
    shade = (x + y) * 60 // (w + h - 2)
    checker = ((x // 4 + y // 4) % 2) * 40
    return np.dstack([40 + shade, 80 + shade + checker, 200 - shade]).astype(np.uint8)


@pytest.mark.parametrize("picture, layout", [
    (smooth_few_colours(200, 150), (RGB, 8)),
    (distinct(200, 200, 150), (PALETTE, 8)),
    (shaded_checker(48, 40), (RGB, 8)),
], ids=["smooth-rgb", "noisy-palette", "tiny-shaded-rgb"])
def test_few_colours_below_the_limit_take_the_smaller_layout(tmp_path, picture, layout):
    assert picture.shape[0] * picture.shape[1] <= BOTH_LAYOUTS_PIXELS
    assert len(np.unique(picture.reshape(-1, 3), axis=0)) <= 256
    fmt, raw = as_24bpp(picture)
    path = _bitmap_file(tmp_path, fmt, raw, picture.shape[1])
    assert (png_ihdr(path)["colour"], png_ihdr(path)["depth"]) == layout
    np.testing.assert_array_equal(rgba(path)[..., :3], picture)


@pytest.mark.parametrize("fmt", ["24bppRGB", "32bppARGB", "48bppRGB", "8bppIndexed"])
def test_a_stream_keeps_the_pictures_own_layout(tmp_path, fmt):
    rgb = gray_picture([0, 255])
    rows = {"24bppRGB": as_24bpp(rgb)[1], "32bppARGB": as_32bpp(with_alpha(rgb))[1],
            "48bppRGB": as_48bpp(rgb.astype(np.uint16) * 257)[1], "8bppIndexed": rgb[..., 0]}[fmt]
    width = rgb.shape[1]
    data = stream_save(fmt, rows, width)
    colour, depth = data[25], data[24]
    assert (colour, depth) == {"24bppRGB": (RGB, 8), "32bppARGB": (RGBA, 8), "48bppRGB": (RGB, 16),
                               "8bppIndexed": (GRAY, 8)}[fmt]
    assert png_ihdr(_bitmap_file(tmp_path, fmt, rows, width))["colour"] == GRAY


def test_icon_bytes_stay_32_bit_rgba_however_few_their_colours():
    pixels = with_alpha(gray_picture([0, 255], 16, 16))
    with vi.owned(vi.icon_from_bgra(16, 16, bgra(pixels))) as icon:
        cell, length = ffi.new("void **"), ffi.new("uint32_t *")
        code = lib.GetIconAsBytes("image/png", ffi.cast("void *", icon), cell, length)
        assert code == lib.NoError
        data = bytes(ffi.buffer(cell[0], length[0]))
    assert (data[25], data[24]) == (RGBA, 8)
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(data))), pixels)



# ---------------------------------------------------------------------------------------------
# The source's resolution travels into pHYs.

def _phys(path: pathlib.Path):
    body = chunks(path.read_bytes()).get(b"pHYs")
    return None if body is None else struct.unpack(">IIB", body)


def _jpeg_density(x: int, y: int, unit: int) -> bytes:
    """A JPEG whose JFIF header says x by y pixels per unit (0: a ratio only)."""
    data = bytearray(encoded(gradient(20, 10), "JPEG"))
    assert data[6:11] == b"JFIF\0"
    data[13:18] = struct.pack(">BHH", unit, x, y)
    return bytes(data)


# name -> (source bytes, the pHYs the PNG must carry: x, y per metre (or a ratio), unit)
DENSITIES = {
    "jpeg-300-dpi": (lambda: encoded(gradient(20, 10), "JPEG", dpi=(300, 300)),
                     (11811, 11811, 1)),
    "jpeg-per-centimetre": (lambda: _jpeg_density(40, 20, 2), (4000, 2000, 1)),
    "jpeg-ratio-2-to-1": (lambda: _jpeg_density(2, 1, 0), (2, 1, 0)),
    "jpeg-ratio-1-to-1": (lambda: _jpeg_density(1, 1, 0), None),
    "bmp-72-dpi": (lambda: encoded(gradient(20, 10), "BMP", dpi=(72, 72)), (2835, 2835, 1)),
    "tiff-150-by-75-dpi": (lambda: encoded(gradient(20, 10), "TIFF", dpi=(150, 75)),
                           (5906, 2953, 1)),
    "png-per-metre": (lambda: encoded(gradient(20, 10), "PNG", dpi=(96, 96)), (3780, 3780, 1)),
    "gif-none": (lambda: encoded(gradient(20, 10), "GIF"), None),
}


@pytest.mark.parametrize("name", list(DENSITIES))
def test_the_sources_resolution_is_carried(tmp_path, name):
    make, expected = DENSITIES[name]
    src, dst = tmp_path / "src", tmp_path / "out.png"
    src.write_bytes(make())
    convert(src, dst)
    assert _phys(dst) == expected
    if expected and expected[2] == 1:
        with Image.open(dst) as im:  # Pillow reads it back as the dots per inch it was
            dpi = im.info["dpi"]
        assert [round(v) for v in dpi] == [round(v * 0.0254) for v in expected[:2]]


# ---------------------------------------------------------------------------------------------
# Big pictures: strips compressed apart, on worker threads, joined into one stream.

WORKER_THREADS, STRIPS = "PNG worker threads", "PNG strips"
BIG = (2000, 2000)  # 4 MP, the least that goes in strips


def big_photo() -> np.ndarray:
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:BIG[1], 0:BIG[0]]
    base = np.dstack([128 + 90 * np.sin(x / 97), 120 + 80 * np.cos(y / 83), (x + y) % 256])
    return np.clip(base + rng.normal(0, 6, base.shape), 0, 255).astype(np.uint8)


def big_jpeg_photo() -> np.ndarray:
    """The photo through JPEG: its rows repeat at the distances of the JPEG's blocks, which
    takes the own deflate's photo effort in each strip."""
    f = io.BytesIO()
    Image.fromarray(big_photo()).save(f, "JPEG", quality=90)
    f.seek(0)
    with Image.open(f) as im:
        return np.asarray(im.convert("RGB"))


def big_flat_art() -> np.ndarray:
    a = np.full((BIG[1], BIG[0], 3), (240, 240, 235), np.uint8)
    for k in range(40):
        x, y = k * 97 % 1800, k * 53 % 1800
        a[y:y + 150, x:x + 200] = (k * 70 % 256, k * 110 % 256, k * 30 % 256)
    a[:2, :] = np.arange(BIG[0] * 2 * 3, dtype=np.uint32).reshape(2, BIG[0], 3) % 251
    return a


def big_noise() -> np.ndarray:
    """Bytes that do not compress: libdeflate stores them, so the strips' streams that are
    walked hold stored blocks."""
    return np.random.default_rng(6).integers(0, 256, (BIG[1], BIG[0], 3), dtype=np.uint8)


def save_big(tmp_path, picture: np.ndarray, name: str, refuse=()) -> bytes:
    for step in refuse:
        vp.fail_next(step, 1)
    try:
        path = _bitmap_file(tmp_path, *as_24bpp(picture), picture.shape[1])
    finally:
        for step in refuse:
            vp.fail_next(step, 0)
    return path.read_bytes()


def image_data(png: bytes) -> bytes:
    out, pos = [], 8
    while pos < len(png):
        (n,) = struct.unpack(">I", png[pos:pos + 4])
        if png[pos + 4:pos + 8] == b"IDAT":
            out.append(png[pos + 8:pos + 8 + n])
        pos += 12 + n
    return b"".join(out)


@pytest.mark.parametrize("make", [big_photo, big_jpeg_photo, big_flat_art, big_noise],
                         ids=["photo", "jpeg-photo", "flat-art", "noise"])
def test_strips_give_the_same_bytes_on_any_number_of_threads(tmp_path, make):
    picture = make()
    pooled = save_big(tmp_path, picture, "pooled")
    alone = save_big(tmp_path, picture, "alone", [WORKER_THREADS])
    whole = save_big(tmp_path, picture, "whole", [STRIPS])
    assert pooled == alone
    # One stream either way, holding the same filtered rows, which zlib checks end to end
    # (Adler-32 included); the strips are separate IDAT chunks.
    assert zlib.decompress(image_data(pooled)) == zlib.decompress(image_data(whole))
    assert pooled.count(b"IDAT") > 2 and whole.count(b"IDAT") == 1
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(pooled)).convert("RGB")),
                                  picture)
    assert lib.ValidateImage(pooled, len(pooled)) == 1
    strips = pooled.count(b"IDAT")
    assert len(pooled) < len(whole) * 1.01 + 64 * strips, "the strips cost more than they should"
    if make is not big_flat_art:  # its own layout, which a stream keeps, is not its smallest
        # A stream's PNG gathers in memory; a file's goes out strip by strip: the same bytes.
        assert stream_save(*as_24bpp(picture), picture.shape[1]) == pooled


KEPT_SCRATCH_LIMIT = 8 << 20


@pytest.mark.parametrize("make", [
    lambda: np.asarray(gradient(32, 32)),
    lambda: big_photo()[:1000, :1000],
    lambda: big_flat_art()[:1500, :1500],
    big_photo,
], ids=["tiny", "1-MP-photo", "2-MP-flat-art", "strips"])
def test_the_scratch_a_thread_keeps_after_a_save_stays_small(tmp_path, make):
    picture = make()[..., :3]
    png = save_big(tmp_path, np.ascontiguousarray(picture), "kept", [WORKER_THREADS])
    kept = vp.lib.vt_diag_thread_scratch_bytes()
    assert 0 < kept < KEPT_SCRATCH_LIMIT, f"{kept / 2**20:.1f} MiB kept"
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(png)).convert("RGB")),
                                  picture)


def bmp24(picture: np.ndarray, top_down: bool) -> bytes:
    """A 24-bit BMP of the picture, its rows bottom-up as usual or top-down."""
    out = io.BytesIO()
    Image.fromarray(picture).save(out, "BMP")
    data = bytearray(out.getvalue())
    if top_down:
        h = picture.shape[0]
        (offset,) = struct.unpack_from("<I", data, 10)
        stride = (picture.shape[1] * 3 + 3) // 4 * 4
        rows = [data[offset + r * stride:offset + (r + 1) * stride] for r in range(h)]
        data[offset:offset + h * stride] = b"".join(reversed(rows))
        struct.pack_into("<i", data, 22, -h)
    return bytes(data)


@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
def test_a_big_bmp_converts_from_its_rows_in_place_either_way_up(tmp_path, top_down):
    # Past 16 MiB a BMP is decoded on first use, its rows taken where the file's bytes hold
    # them; the PNG must still hold every pixel, in order.
    picture = np.ascontiguousarray(np.tile(big_photo(), (2, 2, 1))[:2100, :2900])
    src = tmp_path / "big.bmp"
    src.write_bytes(bmp24(picture, top_down))
    dst = tmp_path / "big.png"
    assert lib.SaveBitmapAsPng(str(src), str(dst)) == lib.NoError
    np.testing.assert_array_equal(np.asarray(Image.open(dst).convert("RGB")), picture)
    assert np.array_equal(np.asarray(Image.open(src).convert("RGB")), picture)


CHILD = r"""
import os, sys
import numpy as np
sys.path[:0] = sys.argv[1:3]
import test_png_writer as t
tmp = __import__("pathlib").Path(sys.argv[3])
picture = t.big_photo()
expected = t.save_big(tmp, picture, "parent")
if sys.argv[4] == "fork":
    pid = os.fork()
    if pid == 0:  # the child's strips run on its own thread, never waiting for the parent's pool
        ok = t.save_big(tmp, picture, "child") == expected
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
# The workers wait without running, and do not hold the process at its end.
import time
time.sleep(0.3)
def task(tid, name):
    return open(f"/proc/self/task/{tid}/{name}").read()
workers = [tid for tid in os.listdir("/proc/self/task") if task(tid, "comm").strip() == "vt-worker"]
states = [task(tid, "stat").rsplit(")", 1)[1].split()[0] for tid in workers]
assert all(s in "SD" for s in states), states
cores = len(os.sched_getaffinity(0))
assert len(workers) < cores and (cores == 1 or workers), len(workers)
"""


@pytest.mark.parametrize("mode", ["fork", "exit"])
def test_the_pool_is_gone_in_a_forked_child_and_idle_workers_do_not_hold_the_exit(tmp_path, mode):
    here = pathlib.Path(__file__).resolve().parent
    child = subprocess.run([sys.executable, "-c", CHILD, str(here), str(here.parent),
                            str(tmp_path), mode], capture_output=True, timeout=120,
                           env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert child.stdout == b""
