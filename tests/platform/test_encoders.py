"""The platform's image encoders, driven through the platform library itself.

Bitmaps are made over numpy buffers in each pixel format, saved with each encoder's CLSID from
the encoder list, and read back by Pillow.
"""

from __future__ import annotations

import contextlib
import io
import pathlib
import struct

import numpy as np
import pytest
from PIL import Image, JpegImagePlugin

from veltrane_tools import platform as vp

from imagetools import encoded, gradient, rgba
from platformtools import PIXEL_FORMATS, pixel_format_size

ffi, gdip = vp.ffi, vp.lib

OK = vp.STATUS["Ok"]
MIME_TYPES = ["image/bmp", "image/jpeg", "image/gif", "image/tiff", "image/png"]

ALPHA_FORMATS = {"16bppARGB1555", "32bppARGB", "32bppPARGB", "64bppARGB", "64bppPARGB"}
INDEXED_DEPTH = {"1bppIndexed": 1, "4bppIndexed": 4, "8bppIndexed": 8}


# ---------------------------------------------------------------------------------------------
# Pixel formats: straight RGBA in, the format's bytes out, and the RGBA that those bytes mean.
# Bytes that a format ignores get noise, so an encoder that reads them shows it.

def _expand(v, bits):
    v = v.astype(np.uint16)
    return ((v << (8 - bits)) | (v >> (2 * bits - 8))).astype(np.uint8)


def _le16(planes):
    return np.stack(planes, axis=-1).astype("<u2").view(np.uint8).reshape(planes[0].shape + (-1,))


def pack(fmt: str, src: np.ndarray, rng: np.random.Generator):
    """Row bytes (h, row_bytes) of `src` in `fmt`, and the straight RGBA they stand for."""
    h, w = src.shape[:2]
    r, g, b, a = (src[..., i].astype(np.uint16) for i in range(4))
    noise = rng.integers(0, 256, (h, w), dtype=np.uint16)
    opaque = np.full((h, w), 255, np.uint8)
    if fmt == "32bppARGB":
        return np.dstack([b, g, r, a]).astype(np.uint8).reshape(h, -1), src.copy()
    if fmt == "32bppPARGB":
        pr, pg, pb = ((c * a + 127) // 255 for c in (r, g, b))
        raw = np.dstack([pb, pg, pr, a]).astype(np.uint8).reshape(h, -1)
        straight = [np.where(a == 0, 0, np.minimum(255, (c * 255 + a // 2) // np.maximum(a, 1)))
                    for c in (pr, pg, pb)]
        return raw, np.dstack(straight + [a]).astype(np.uint8)
    if fmt == "32bppRGB":
        raw = np.dstack([b, g, r, noise]).astype(np.uint8).reshape(h, -1)
        return raw, np.dstack([r, g, b, opaque]).astype(np.uint8)
    if fmt == "24bppRGB":
        return np.dstack([b, g, r]).astype(np.uint8).reshape(h, -1), np.dstack(
            [r, g, b, opaque]).astype(np.uint8)
    if fmt in ("16bppRGB555", "16bppARGB1555"):
        r5, g5, b5 = r >> 3, g >> 3, b >> 3
        top = (a >= 128) if fmt == "16bppARGB1555" else (noise & 1)
        raw = _le16([(top.astype(np.uint16) << 15) | (r5 << 10) | (g5 << 5) | b5]).reshape(h, -1)
        alpha = np.where(top, 255, 0).astype(np.uint8) if fmt == "16bppARGB1555" else opaque
        return raw, np.dstack([_expand(r5, 5), _expand(g5, 5), _expand(b5, 5), alpha])
    if fmt == "16bppRGB565":
        r5, g6, b5 = r >> 3, g >> 2, b >> 3
        raw = _le16([(r5 << 11) | (g6 << 5) | b5]).reshape(h, -1)
        return raw, np.dstack([_expand(r5, 5), _expand(g6, 6), _expand(b5, 5), opaque])
    if fmt == "16bppGrayScale":
        raw = _le16([(r << 8) | noise]).reshape(h, -1)
        return raw, np.dstack([r, r, r, opaque]).astype(np.uint8)
    if fmt == "48bppRGB":
        raw = _le16([(c << 8) | noise for c in (b, g, r)]).reshape(h, -1)
        return raw, np.dstack([r, g, b, opaque]).astype(np.uint8)
    if fmt == "64bppARGB":
        raw = _le16([(c << 8) | noise for c in (b, g, r, a)]).reshape(h, -1)
        return raw, src.copy()
    if fmt == "64bppPARGB":
        a16 = a * 257
        p16 = [(c * 257 * a16 + 32767) // 65535 for c in (b, g, r)]
        raw = _le16(p16 + [a16]).reshape(h, -1)
        hi = [(c >> 8) for c in p16]
        straight = [np.where(a == 0, 0, np.minimum(255, (c * 255 + a // 2) // np.maximum(a, 1)))
                    for c in reversed(hi)]
        return raw, np.dstack(straight + [a]).astype(np.uint8)
    depth = INDEXED_DEPTH[fmt]
    # A new indexed bitmap has the gray ramp palette: index i is gray i * 255 / (2^depth - 1).
    index = (r >> (8 - depth)).astype(np.uint8)
    gray = (index.astype(np.uint16) * 255 // ((1 << depth) - 1)).astype(np.uint8)
    if depth == 8:
        raw = index
    elif depth == 4:
        padded = np.pad(index, ((0, 0), (0, w % 2)))
        raw = (padded[:, 0::2] << 4) | padded[:, 1::2]
    else:
        raw = np.packbits(index, axis=1)
    return raw, np.dstack([gray, gray, gray, opaque])


def random_rgba(w: int, h: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 256, (h, w, 4), dtype=np.uint8)


def smooth_rgba(w: int, h: int) -> np.ndarray:
    """Every channel a different ramp, gentle even across a thin picture, with no edges."""
    y, x = np.mgrid[0:h, 0:w]
    fx, fy = x / max(w - 1, 63), y / max(h - 1, 63)
    planes = [fx * 255, fy * 255, (1 - fx) * 128 + fy * 127, 255 - fx * 127 - fy * 127]
    return np.dstack(planes).round().astype(np.uint8)


# ---------------------------------------------------------------------------------------------
# The platform through cffi.

@pytest.fixture
def clsids(session):
    return vp.encoders()


@contextlib.contextmanager
def bitmap(fmt: str, raw: np.ndarray, width: int, bottom_up: bool = False):
    """A bitmap over the caller's memory: `raw` rows padded to a 4-byte stride."""
    h, row = raw.shape
    stride = (row + 3) // 4 * 4
    memory = np.zeros((h, stride), np.uint8)
    memory[:, :row] = raw
    if bottom_up:
        memory = np.ascontiguousarray(memory[::-1])
    base = ffi.cast("uint8_t *", ffi.from_buffer(memory))
    scan0 = base + (h - 1) * stride if bottom_up else base
    handle = ffi.new("void **")
    status = gdip.GdipCreateBitmapFromScan0(width, h, -stride if bottom_up else stride,
                                            PIXEL_FORMATS[fmt], scan0, handle)
    assert status == OK, vp.status_name(status)
    try:
        yield handle[0]
    finally:
        gdip.GdipDisposeImage(handle[0])


def save(image, clsid, path: pathlib.Path) -> int:
    return gdip.GdipSaveImageToFile(image, ffi.new("char16_t[]", str(path)), clsid, ffi.NULL)


def encode(clsids, tmp_path, mime: str, fmt: str, raw: np.ndarray, width: int, **kw) -> bytes:
    path = tmp_path / "out"
    with bitmap(fmt, raw, width, **kw) as image:
        status = save(image, clsids[mime], path)
    assert status == OK, vp.status_name(status)
    return path.read_bytes()


def save_status(clsids, tmp_path, mime: str, fmt: str, width: int, height: int) -> str:
    row = (width * pixel_format_size(fmt) + 7) // 8
    path = tmp_path / "out"
    with bitmap(fmt, np.zeros((height, row), np.uint8), width) as image:
        status = vp.status_name(save(image, clsids[mime], path))
    assert status == "Ok" or not path.exists(), "a failed save left a file"
    return status


def opened(data: bytes) -> Image.Image:
    im = Image.open(io.BytesIO(data))
    im.load()
    return im


# ---------------------------------------------------------------------------------------------
# The encoder list.

def test_encoder_list_has_the_five_encoders_in_order_in_one_block(session):
    block, records = vp.encoder_records()
    assert [ffi.string(r.MimeType) for r in records] == MIME_TYPES
    start = int(ffi.cast("uintptr_t", block))
    end = start + len(block)
    strings_from = start + len(records) * ffi.sizeof("ImageCodecInfo")
    for r in records:
        for field in ("CodecName", "DllName", "FormatDescription", "FilenameExtension", "MimeType"):
            pointer = getattr(r, field)
            address = int(ffi.cast("uintptr_t", pointer))
            text = ffi.string(pointer)
            assert strings_from <= address and address + 2 * (len(text) + 1) <= end, field
        assert r.Flags & 1, "not flagged as an encoder"
    clsids = {bytes(ffi.buffer(ffi.addressof(r, "Clsid"), 16)) for r in records}
    formats = {bytes(ffi.buffer(ffi.addressof(r, "FormatID"), 16)) for r in records}
    assert len(clsids) == len(formats) == len(records)


@pytest.mark.parametrize("hidden", MIME_TYPES[:4])
def test_a_hidden_encoder_is_neither_listed_nor_usable(clsids, tmp_path, hidden):
    with vp.encoder_hidden(hidden):
        _, records = vp.encoder_records()
        assert [ffi.string(r.MimeType) for r in records] == [m for m in MIME_TYPES if m != hidden]
        assert save_status(clsids, tmp_path, hidden, "32bppARGB", 2, 2) == "FileNotFound"


# ---------------------------------------------------------------------------------------------
# Lossless encoders: every pixel comes back.

LOSSLESS = ["image/bmp", "image/tiff", "image/png"]
SIZES = [(1, 1), (5, 3), (4097, 3), (3, 130)]


@pytest.mark.parametrize("size", SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("fmt", list(PIXEL_FORMATS))
@pytest.mark.parametrize("mime", LOSSLESS)
def test_lossless_encoders_keep_every_pixel(clsids, tmp_path, mime, fmt, size):
    w, h = size
    raw, expected = pack(fmt, random_rgba(w, h, seed=w * 31 + h), np.random.default_rng(h))
    data = encode(clsids, tmp_path, mime, fmt, raw, w)
    im = opened(data)
    assert im.format == {"image/bmp": "BMP", "image/tiff": "TIFF", "image/png": "PNG"}[mime]
    assert im.size == (w, h)
    got = rgba(data)
    if mime != "image/png" and fmt not in ALPHA_FORMATS:
        assert im.mode != "RGBA", "alpha written for a picture without alpha"
    np.testing.assert_array_equal(got, expected)


# Pictures that repeat themselves take the PNG encoder's own compressor, the rest another; the
# sizes straddle where it first learns its costs (16 KiB of rows), where its blocks end (16384
# symbols) and where its tables grow. Every pixel must come back through zlib's inflate.
def _flat_art(w: int, h: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    colours = np.array([(51, 102, 153, 255), (255, 255, 255, 255), (0, 0, 0, 0),
                        (200, 30, 30, 128), (10, 200, 90, 255)], np.uint8)
    cells = rng.integers(0, len(colours), ((h + 7) // 8, (w + 7) // 8))
    return colours[np.kron(cells, np.ones((8, 8), np.int64))[:h, :w]]


def _flat_art_with_noise(w: int, h: int, seed: int) -> np.ndarray:
    art = _flat_art(w, h, seed)
    band = slice(h // 3, h // 3 + max(1, h // 10))
    art[band] = random_rgba(w, art[band].shape[0], seed)
    return art


def _strokes(w: int, h: int, seed: int) -> np.ndarray:
    """A disc colour with short white strokes and soft edges, like text on an avatar."""
    rng = np.random.default_rng(seed)
    art = np.full((h, w, 4), (51, 102, 153, 255), np.uint8)
    for _ in range(max(1, w * h // 200)):
        y, x = rng.integers(0, h), rng.integers(0, w)
        art[y, x:x + 6] = (255, 255, 255, 255)
        art[y, max(0, x - 1)] = (153, 178, 204, 255)
    return art


PICTURE_KINDS = {"flat-art": _flat_art, "flat-art-noise-band": _flat_art_with_noise,
                 "strokes": _strokes, "smooth": lambda w, h, seed: smooth_rgba(w, h)}
COMPRESSOR_SIZES = [(1, 1), (2, 2), (31, 33), (63, 64), (64, 64), (128, 128), (300, 257),
                    (1024, 100)]


@pytest.mark.parametrize("size", COMPRESSOR_SIZES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("kind", list(PICTURE_KINDS))
def test_png_keeps_every_pixel_of_pictures_that_repeat(clsids, tmp_path, kind, size):
    w, h = size
    picture = PICTURE_KINDS[kind](w, h, w + 7 * h)
    raw, expected = pack("32bppARGB", picture, np.random.default_rng(w))
    data = encode(clsids, tmp_path, "image/png", "32bppARGB", raw, w)
    np.testing.assert_array_equal(rgba(data), expected)


@pytest.mark.parametrize("mime", MIME_TYPES)
def test_bottom_up_memory_is_read_from_the_top_row(clsids, tmp_path, mime):
    w, h = 9, 7
    src = random_rgba(w, h, seed=5) if mime in LOSSLESS else smooth_rgba(w, h)
    src[..., 3] = 255
    raw, expected = pack("32bppARGB", src, np.random.default_rng(0))
    top_down = rgba(encode(clsids, tmp_path, mime, "32bppARGB", raw, w))
    bottom_up = rgba(encode(clsids, tmp_path, mime, "32bppARGB", raw, w, bottom_up=True))
    np.testing.assert_array_equal(bottom_up, top_down)
    if mime in LOSSLESS:
        np.testing.assert_array_equal(bottom_up, expected)


BMP_LAYOUT = {  # header size, bits per pixel, compression
    **{f: (124, 32, 3) for f in ALPHA_FORMATS},
    **{f: (40, d, 0) for f, d in INDEXED_DEPTH.items()},
}


@pytest.mark.parametrize("fmt", list(PIXEL_FORMATS))
def test_bmp_layout_follows_the_pixel_format(clsids, tmp_path, fmt):
    w, h = 13, 5
    raw, _ = pack(fmt, random_rgba(w, h, seed=1), np.random.default_rng(1))
    data = encode(clsids, tmp_path, "image/bmp", fmt, raw, w)
    header, width, height, planes, bits, compression, image_size, _, _, colours = struct.unpack(
        "<IiiHHIIiiI", data[14:50])
    assert (header, bits, compression) == BMP_LAYOUT.get(fmt, (40, 24, 0))
    assert (width, height, planes) == (w, h, 1), "rows must go bottom-up"
    file_size, _, offset = struct.unpack("<IIi", data[2:14])
    row = (w * bits + 31) // 32 * 4
    assert file_size == len(data) == offset + row * h
    assert image_size == row * h
    assert offset == 14 + header + 4 * colours
    assert colours == (1 << bits if bits <= 8 else 0)
    if header == 124:
        masks = struct.unpack("<4I", data[54:70])
        assert masks == (0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)


@pytest.mark.parametrize("fmt", ["24bppRGB", "32bppARGB", "8bppIndexed"])
def test_tiff_is_lzw_with_unassociated_alpha(clsids, tmp_path, fmt):
    w, h = 300, 700  # several strips
    raw, expected = pack(fmt, smooth_rgba(w, h), np.random.default_rng(2))
    im = opened(encode(clsids, tmp_path, "image/tiff", fmt, raw, w))
    assert im.info["compression"] == "tiff_lzw"
    assert im.tag_v2.get(317, 1) in (1, 2), "predictor"
    samples = 4 if fmt in ALPHA_FORMATS else 3
    rows_per_strip = im.tag_v2[278]
    assert rows_per_strip * w * samples <= 64 * 1024 < (rows_per_strip + 1) * w * samples
    assert len(im.tag_v2[273]) == -(-h // rows_per_strip)
    if fmt in ALPHA_FORMATS:
        assert im.mode == "RGBA" and im.tag_v2[338] in (2, (2,))
    else:
        assert im.mode == "RGB" and 338 not in im.tag_v2
    np.testing.assert_array_equal(np.asarray(im.convert("RGBA")), expected)


@pytest.mark.parametrize("mime", ["image/bmp", "image/tiff", "image/png", "image/gif"])
@pytest.mark.parametrize("fmt", ["32bppARGB", "32bppPARGB", "16bppARGB1555"])
def test_fully_transparent_pictures_stay_transparent(clsids, tmp_path, mime, fmt):
    w, h = 17, 4
    src = random_rgba(w, h, seed=3)
    src[..., 3] = 0
    raw, expected = pack(fmt, src, np.random.default_rng(3))
    got = rgba(encode(clsids, tmp_path, mime, fmt, raw, w))
    assert (got[..., 3] == 0).all()
    if mime != "image/gif":
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------------------------------------
# Pictures from files, with palettes the platform's decoders read.

def _palette_png(depth: int) -> bytes:
    rng = np.random.default_rng(depth)
    colours = 1 << depth
    im = Image.fromarray(rng.integers(0, colours, (11, 23), dtype=np.uint8), "P")
    im.putpalette(rng.integers(0, 256, 3 * colours, dtype=np.uint8).tobytes())
    return encoded(im, "PNG", bits=depth)


def _palette_bmp() -> bytes:
    return encoded(gradient(29, 10).quantize(200), "BMP")


def _transparent_palette_png() -> bytes:
    im = gradient(19, 7).quantize(40)
    return encoded(im, "PNG", transparency=5)


FILES = {
    "png-palette-1": lambda: _palette_png(1),
    "png-palette-4": lambda: _palette_png(4),
    "png-palette-8": lambda: _palette_png(8),
    "bmp-palette-8": _palette_bmp,
    "png-palette-transparent": _transparent_palette_png,
    "png-rgba": lambda: encoded(gradient(21, 9, alpha=True), "PNG"),
    "jpeg": lambda: encoded(gradient(21, 9), "JPEG"),
}


@contextlib.contextmanager
def loaded(path: pathlib.Path):
    handle = ffi.new("void **")
    status = gdip.GdipLoadImageFromFile(ffi.new("char16_t[]", str(path)), handle)
    assert status == OK, vp.status_name(status)
    try:
        yield handle[0]
    finally:
        gdip.GdipDisposeImage(handle[0])


@pytest.mark.parametrize("name", list(FILES))
@pytest.mark.parametrize("mime", LOSSLESS + ["image/gif"])
def test_loaded_pictures_keep_their_colours(clsids, tmp_path, mime, name):
    source = tmp_path / "source"
    source.write_bytes(FILES[name]())
    expected = rgba(source)
    if mime == "image/gif":  # one transparent index: translucent pixels are drawn opaque
        expected = expected.copy()
        expected[..., 3] = np.where(expected[..., 3] == 0, 0, 255)
    with loaded(source) as image:
        assert save(image, clsids[mime], tmp_path / "out") == OK
    data = (tmp_path / "out").read_bytes()
    got = rgba(data)
    visible = expected[..., 3] > 0
    np.testing.assert_array_equal(got[..., 3], expected[..., 3])
    np.testing.assert_array_equal(got[visible], expected[visible])
    if mime == "image/bmp":
        assert struct.unpack("<H", data[28:30])[0] == BMP_DEPTH_OF_FILE[name]


# What the platform's decoders make of each file decides the BMP's depth.
BMP_DEPTH_OF_FILE = {"png-palette-1": 1, "png-palette-4": 4, "png-palette-8": 8,
                     "bmp-palette-8": 8, "png-palette-transparent": 32, "png-rgba": 32, "jpeg": 24}


# ---------------------------------------------------------------------------------------------
# JPEG.

def assert_like_pillows_jpeg(got: np.ndarray, expected: np.ndarray):
    """As close to the picture as Pillow's own JPEG at quality 75 and 4:2:0, give or take."""
    reference = np.asarray(opened(encoded(Image.fromarray(expected), "JPEG", quality=75,
                                          subsampling="4:2:0")))
    ours = np.abs(got.astype(int) - expected.astype(int))
    theirs = np.abs(reference.astype(int) - expected.astype(int))
    assert ours.mean() <= theirs.mean() * 1.25 + 0.5, (ours.mean(), theirs.mean())
    assert ours.max() <= theirs.max() + 16, (ours.max(), theirs.max())


def _close(got: np.ndarray, expected: np.ndarray, mean: float, worst: int):
    diff = np.abs(got.astype(int) - expected.astype(int))
    assert diff.mean() <= mean and diff.max() <= worst, (diff.mean(), diff.max())


@pytest.mark.parametrize("size", [(1, 1), (64, 48), (4097, 3), (3, 130)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("fmt", [f for f in PIXEL_FORMATS if f not in INDEXED_DEPTH])
def test_jpeg_is_close_to_the_picture_without_alpha(clsids, tmp_path, fmt, size):
    w, h = size
    src = smooth_rgba(w, h)
    src[..., 3] = 128 + src[..., 3] // 2  # premultiplied pixels of low alpha keep few colours
    raw, expected = pack(fmt, src, np.random.default_rng(4))
    data = encode(clsids, tmp_path, "image/jpeg", fmt, raw, w)
    im = opened(data)
    assert im.format == "JPEG" and im.size == (w, h)
    gray = fmt == "16bppGrayScale"
    assert im.mode == ("L" if gray else "RGB")
    assert_like_pillows_jpeg(np.asarray(im), expected[..., 0] if gray else expected[..., :3])


@pytest.mark.parametrize("fmt", list(INDEXED_DEPTH))
def test_jpeg_of_a_gray_palette_is_grayscale(clsids, tmp_path, fmt):
    w, h = 40, 30
    raw, expected = pack(fmt, smooth_rgba(w, h), np.random.default_rng(4))
    im = opened(encode(clsids, tmp_path, "image/jpeg", fmt, raw, w))
    assert im.mode == "L" and im.size == (w, h)
    assert_like_pillows_jpeg(np.asarray(im), expected[..., 0])


def test_jpeg_uses_quality_75_and_4_2_0(clsids, tmp_path):
    w, h = 64, 48
    raw, _ = pack("24bppRGB", smooth_rgba(w, h), np.random.default_rng(5))
    ours = opened(encode(clsids, tmp_path, "image/jpeg", "24bppRGB", raw, w))
    reference = opened(encoded(gradient(w, h), "JPEG", quality=75, subsampling="4:2:0"))
    assert ours.quantization == reference.quantization
    assert JpegImagePlugin.get_sampling(ours) == JpegImagePlugin.get_sampling(reference) == 2


@pytest.mark.parametrize("size, status", [((65500, 1), "Ok"), ((65501, 1), "ValueOverflow"),
                                          ((1, 65501), "ValueOverflow")])
def test_jpeg_dimensions_are_limited(clsids, tmp_path, size, status):
    assert save_status(clsids, tmp_path, "image/jpeg", "24bppRGB", *size) == status


# ---------------------------------------------------------------------------------------------
# GIF.

def _few_colours(w: int, h: int, n: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    palette = rng.integers(0, 256, (n, 4), dtype=np.uint8)
    palette[:, 3] = 255
    return palette[rng.integers(0, n, (h, w))]


def gif_frame(data: bytes):
    im = opened(data)
    assert im.format == "GIF" and data[:6] == b"GIF89a"
    assert im.mode in ("P", "L"), im.mode
    return im


@pytest.mark.parametrize("size", [(1, 1), (37, 21), (4097, 3)], ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("colours", [1, 2, 200, 256])
def test_gif_with_few_colours_is_exact(clsids, tmp_path, colours, size):
    w, h = size
    src = _few_colours(w, h, colours, seed=colours)
    raw, expected = pack("32bppARGB", src, np.random.default_rng(0))
    data = encode(clsids, tmp_path, "image/gif", "32bppARGB", raw, w)
    gif_frame(data)
    np.testing.assert_array_equal(rgba(data), expected)


@pytest.mark.parametrize("fmt", ["24bppRGB", "32bppARGB", "48bppRGB"])
@pytest.mark.parametrize("size", [(64, 64), (4097, 3), (300, 200)], ids=lambda s: f"{s[0]}x{s[1]}")
def test_gif_with_many_colours_gets_a_close_palette(clsids, tmp_path, fmt, size):
    w, h = size
    src = smooth_rgba(w, h)
    src[..., 3] = 255
    raw, expected = pack(fmt, src, np.random.default_rng(6))
    assert len(np.unique(expected.reshape(-1, 4), axis=0)) > 300
    data = encode(clsids, tmp_path, "image/gif", fmt, raw, w)
    im = gif_frame(data)
    assert im.size == (w, h)
    got = rgba(data)
    assert (got[..., 3] == 255).all()
    _close(got[..., :3], expected[..., :3], mean=6, worst=48)


@pytest.mark.parametrize("colours", [3, 255, 256, 400])
def test_gif_transparency_is_one_index(clsids, tmp_path, colours):
    w, h = 64, 64
    src = _few_colours(w, h, colours, seed=7) if colours <= 256 else smooth_rgba(w, h)
    rng = np.random.default_rng(8)
    alpha = rng.integers(1, 256, (h, w), dtype=np.uint8)
    alpha[rng.random((h, w)) < 0.3] = 0
    src[..., 3] = alpha
    raw, expected = pack("32bppARGB", src, rng)
    visible_colours = np.unique(expected[expected[..., 3] > 0][:, :3], axis=0)
    assert len(visible_colours) == min(colours, 256) or colours > 256
    data = encode(clsids, tmp_path, "image/gif", "32bppARGB", raw, w)
    im = gif_frame(data)
    assert "transparency" in im.info
    got = rgba(data)
    hidden = expected[..., 3] == 0
    assert (got[hidden][:, 3] == 0).all()
    assert (got[~hidden][:, 3] == 255).all()
    if colours < 256:  # the opaque colours and the transparent entry fit the table
        np.testing.assert_array_equal(got[~hidden][:, :3], expected[~hidden][:, :3])
    else:
        _close(got[~hidden][:, :3], expected[~hidden][:, :3], mean=8, worst=96)


def test_gif_without_transparent_pixels_has_no_transparent_index(clsids, tmp_path):
    w, h = 20, 10
    src = smooth_rgba(w, h)
    src[..., 3] = np.maximum(src[..., 3], 1)
    raw, _ = pack("32bppARGB", src, np.random.default_rng(0))
    im = gif_frame(encode(clsids, tmp_path, "image/gif", "32bppARGB", raw, w))
    assert "transparency" not in im.info


@pytest.mark.parametrize("fmt", list(INDEXED_DEPTH))
def test_gif_of_an_indexed_bitmap_keeps_its_colours(clsids, tmp_path, fmt):
    w, h = 33, 9
    raw, expected = pack(fmt, random_rgba(w, h, seed=9), np.random.default_rng(9))
    data = encode(clsids, tmp_path, "image/gif", fmt, raw, w)
    gif_frame(data)
    np.testing.assert_array_equal(rgba(data), expected)


@pytest.mark.parametrize("size, status", [((65535, 2), "Ok"), ((65536, 1), "ValueOverflow"),
                                          ((1, 65536), "ValueOverflow")])
def test_gif_dimensions_are_16_bit(clsids, tmp_path, size, status):
    assert save_status(clsids, tmp_path, "image/gif", "8bppIndexed", *size) == status
