"""Fixture makers and comparisons shared by the tests; Pillow is the independent oracle."""

from __future__ import annotations

import io
import pathlib
import struct
import zlib

import numpy as np
from PIL import Image


def gradient(width: int, height: int, mode: str = "RGB", alpha: bool = False) -> Image.Image:
    """A picture with every channel varying, so that swapped or shifted channels show."""
    y, x = np.mgrid[0:height, 0:width]
    r = (x * 255 // max(width - 1, 1)).astype(np.uint8)
    g = (y * 255 // max(height - 1, 1)).astype(np.uint8)
    b = ((x * 7 + y * 13) % 256).astype(np.uint8)
    planes = [r, g, b]
    if alpha:
        planes.append(((x + y) * 255 // max(width + height - 2, 1)).astype(np.uint8))
    image = Image.fromarray(np.dstack(planes), "RGBA" if alpha else "RGB")
    return image if mode in ("RGB", "RGBA") else image.convert(mode)


def encoded(image: Image.Image, fmt: str, **options) -> bytes:
    buf = io.BytesIO()
    image.save(buf, fmt, **options)
    return buf.getvalue()


def rgba(path_or_bytes) -> np.ndarray:
    """Decoded by Pillow, as straight RGBA, palette transparency applied."""
    src = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with Image.open(src) as im:
        im.load()
        if im.format == "PNG" and im.mode == "L" and "transparency" in im.info:
            # Pillow widens gray below 8 bits to 0..255 but keeps the tRNS value unscaled.
            depth = _png_depth(src)
            if depth < 8:
                im.info["transparency"] = im.info["transparency"] * 255 // ((1 << depth) - 1)
        if im.mode in ("I;16", "I;16B", "I;16L", "I"):
            im = im.point(lambda v: v / 256).convert("L")
        return np.asarray(im.convert("RGBA"))


def _png_depth(src) -> int:
    if hasattr(src, "seek"):
        src.seek(0)
        head = src.read(29)
    else:
        with open(src, "rb") as f:
            head = f.read(29)
    return head[24]


def png_ihdr(path: pathlib.Path) -> dict:
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    return {"width": width, "height": height, "depth": depth, "colour": colour,
            "interlace": interlace}


def png_samples(path: pathlib.Path) -> np.ndarray:
    """Raw samples of a non-interlaced PNG at full depth (16-bit kept), by its own reading."""
    data = pathlib.Path(path).read_bytes()
    info = png_ihdr(path)
    pos, idat, palette = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert info["interlace"] == 0
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[info["colour"]]
    depth = info["depth"]
    bpp = max(1, channels * depth // 8)
    row_bytes = (info["width"] * channels * depth + 7) // 8
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(row_bytes)
    for y in range(info["height"]):
        start = y * (row_bytes + 1)
        ftype, line = raw[start], bytearray(raw[start + 1:start + 1 + row_bytes])
        for i in range(row_bytes):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    flat = b"".join(rows)
    if depth == 16:
        return np.frombuffer(flat, ">u2").reshape(info["height"], info["width"], channels)
    assert depth == 8, "sub-byte depths are compared through Pillow"
    return np.frombuffer(flat, np.uint8).reshape(info["height"], info["width"], channels)


def bmp_file(width: int, height: int, bpp: int, pixel_rows: list[bytes], *, palette=b"",
             compression: int = 0, masks: tuple = (), header: int = 40, top_down: bool = False,
             colours_used: int = 0) -> bytes:
    """A BMP built field by field, for the variants Pillow does not write."""
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bpp)
    else:
        h = -height if top_down else height
        info = struct.pack("<IiiHHIIiiII", header, width, h, 1, bpp, compression, 0, 2835, 2835,
                           colours_used, 0)
        if header > 40:
            extra = b"".join(struct.pack("<I", m) for m in masks)
            info += extra + b"\0" * (header - 40 - len(extra))
    pixels = b"".join(pixel_rows)
    masks_after = b"" if header > 40 else b"".join(struct.pack("<I", m) for m in masks)
    offset = 14 + len(info) + len(masks_after) + len(palette)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return head + info + masks_after + palette + pixels
