"""Fixture makers and comparisons shared by the tests; Pillow is the independent oracle."""

from __future__ import annotations

import io
import lzma
import pathlib
import random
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
        if im.mode == "I;16B":
            im = im.convert("I")
        if im.mode in ("I;16", "I;16B", "I;16L", "I"):
            # Pillow's own narrowing drops a 16-bit tRNS key: it is applied to the full values.
            values = np.asarray(im).astype(np.int64)
            key = im.info.get("transparency")
            gray = (values >> 8).astype(np.uint8)
            alpha = np.where(values == key, 0, 255).astype(np.uint8)
            return np.dstack([gray, gray, gray, alpha])
        return np.asarray(im.convert("RGBA"))


def bgra(rgba_pixels: np.ndarray) -> bytes:
    """RGBA pixels as the platform's 32-bit memory order: blue, green, red, alpha."""
    return np.ascontiguousarray(rgba_pixels[..., [2, 1, 0, 3]]).tobytes()


def argb(pixel) -> int:
    """One RGBA pixel as the platform's 0xAARRGGBB colour value."""
    r, g, b, a = (int(v) for v in pixel)
    return (a << 24) | (r << 16) | (g << 8) | b


def white_mask(pixels: np.ndarray) -> np.ndarray:
    return np.all(pixels >= 250, axis=-1)


def _png_depth(src) -> int:
    if hasattr(src, "seek"):
        src.seek(0)
        head = src.read(29)
    else:
        with open(src, "rb") as f:
            head = f.read(29)
    return head[24]


def png_chunk(kind: bytes, body: bytes, length: int | None = None, crc_delta: int = 0) -> bytes:
    """A PNG chunk; `length` overrides the stated length, `crc_delta` spoils the CRC."""
    n = len(body) if length is None else length
    crc = (zlib.crc32(kind + body) + crc_delta) & 0xFFFFFFFF
    return struct.pack(">I", n) + kind + body + struct.pack(">I", crc)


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
    pos, idat = 8, b""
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


def pack_samples(row: np.ndarray, bits: int, big_endian: bool = False) -> bytes:
    """One row of samples at any depth: bytes, 16-bit words, or an MSB-first bit stream."""
    row = np.asarray(row).ravel()
    if bits == 8:
        return row.astype(np.uint8).tobytes()
    if bits == 16:
        return row.astype(">u2" if big_endian else "<u2").tobytes()
    bitstream = ((row[:, None].astype(np.uint32) >> np.arange(bits - 1, -1, -1)) & 1).ravel()
    return np.packbits(bitstream.astype(np.uint8)).tobytes()


def tiff_file(samples: np.ndarray, photometric: int, *, bits: int = 8, extra: tuple = (),
              planar: int = 1, compression: int = 1, tile: tuple | None = None,
              rows_per_strip: int | None = None, colormap: list | None = None,
              big_endian: bool = False, predictor: int = 1, tags: dict | None = None) -> bytes:
    """A TIFF built tag by tag from an H x W x S array of samples, for the variants that
    Pillow does not write: any depth, planes, tiles, alpha kinds, byte orders.
    compression: 1 none, 8 deflate, 34925 LZMA (xz), 32773 PackBits (literal runs)."""
    samples = samples.reshape(samples.shape[0], samples.shape[1], -1)
    h, w, spp = samples.shape

    def encode(rows: np.ndarray) -> bytes:
        rows = rows.astype(np.int64)
        if predictor == 2:
            per = 1 if planar == 2 else spp
            flat = rows.reshape(rows.shape[0], -1, per)
            rows = np.concatenate([flat[:, :1], np.diff(flat, axis=1)], axis=1) % (1 << bits)
            rows = rows.reshape(rows.shape[0], -1)
        raw = b"".join(pack_samples(r, bits, big_endian) for r in rows)
        if compression == 8:
            return zlib.compress(raw)
        if compression == 34925:
            return lzma.compress(raw, lzma.FORMAT_XZ)
        if compression == 32773:
            return b"".join(bytes([len(raw[i:i + 128]) - 1]) + raw[i:i + 128]
                            for i in range(0, len(raw), 128))
        return raw

    planes = [samples[:, :, k:k + 1] for k in range(spp)] if planar == 2 else [samples]
    blocks = []
    for plane in planes:
        if tile:
            tw, th = tile
            padded = np.zeros((-(-h // th) * th, -(-w // tw) * tw, plane.shape[2]), plane.dtype)
            padded[:h, :w] = plane
            for ty in range(0, h, th):
                for tx in range(0, w, tw):
                    blocks.append(encode(padded[ty:ty + th, tx:tx + tw].reshape(th, -1)))
        else:
            rps = rows_per_strip or h
            for y in range(0, h, rps):
                blocks.append(encode(plane[y:y + rps].reshape(min(rps, h - y), -1)))

    def entries_at(offsets: list[int]) -> dict:
        entries = {256: [w], 257: [h], 258: [bits] * spp, 259: [compression],
                   262: [photometric], 277: [spp], 284: [planar]}
        if tile:
            entries.update({322: [tile[0]], 323: [tile[1]], 324: offsets,
                            325: [len(b) for b in blocks]})
        else:
            entries.update({273: offsets, 278: [rows_per_strip or h],
                            279: [len(b) for b in blocks]})
        if predictor != 1:
            entries[317] = [predictor]
        if colormap is not None:
            entries[320] = ([c[0] for c in colormap] + [c[1] for c in colormap] +
                            [c[2] for c in colormap])
        if extra:
            entries[338] = list(extra)
        entries.update(tags or {})
        return entries

    return tiff_container(blocks, entries_at, big_endian=big_endian)


# Tags whose values are offsets or byte counts (or sizes), written as LONG whatever their size.
_LONG_TAGS = {256, 257, 273, 279, 324, 325, 513, 514, 519, 520, 521}


def tiff_container(blobs: list[bytes], entries_at, *, big_endian: bool = False) -> bytes:
    """A TIFF of one directory: the blobs after the header, then the tags that
    `entries_at(offsets of the blobs)` gives as {tag: [values]} (SHORT or LONG values)."""
    bo = ">" if big_endian else "<"
    data, offsets, pos = b"", [], 8
    for b in blobs:
        offsets.append(pos)
        data += b + b"\0" * (len(b) & 1)
        pos += len(b) + (len(b) & 1)
    entries = entries_at(offsets)
    ifd_at = pos
    out_of_line, tail_at = b"", ifd_at + 2 + 12 * len(entries) + 4
    ifd = struct.pack(bo + "H", len(entries))
    for tag in sorted(entries):
        values = entries[tag]
        long = tag in _LONG_TAGS or max(values) > 0xFFFF
        kind, fmt = (4, "I") if long else (3, "H")
        packed = struct.pack(bo + fmt * len(values), *values)
        if len(packed) <= 4:
            field = packed.ljust(4, b"\0")
        else:
            field = struct.pack(bo + "I", tail_at + len(out_of_line))
            out_of_line += packed + b"\0" * (len(packed) & 1)
        ifd += struct.pack(bo + "HHI", tag, kind, len(values)) + field
    ifd += b"\0\0\0\0"
    head = (b"MM" if big_endian else b"II") + struct.pack(bo + "HI", 42, ifd_at)
    return head + data + ifd + out_of_line


def jpeg_segments(jpeg: bytes) -> list[tuple[int, bytes]]:
    """The marker segments of a JPEG up to its first scan, as (marker, body), then
    (0, entropy-coded data up to the end of the file less EOI)."""
    pos, out = 2, []
    while True:
        marker, length = jpeg[pos + 1], struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        out.append((marker, jpeg[pos + 4:pos + 2 + length]))
        pos += 2 + length
        if marker == 0xDA:
            return out + [(0, jpeg[pos:-2])]


def ojpeg_tiff(jpeg: bytes, layout: str = "interchange") -> bytes:
    """A TIFF with old-style JPEG compression (6) around a baseline JPEG of one or three
    components (YCbCr, subsampling as the JPEG has it), in one of the layouts writers used:
    "interchange": JPEGInterchangeFormat and the one strip both hold the whole stream;
    "strip": only the strip does; "interchange-only": no strips at all;
    "tables": the tables as JPEGQTables/DCTables/ACTables, the strip holds the scan's data."""
    segments = jpeg_segments(jpeg)
    sof = next(body for marker, body in segments if marker == 0xC0)
    height, width = struct.unpack(">HH", sof[1:5])
    components = [sof[6 + 3 * k:9 + 3 * k] for k in range(sof[5])]
    spp = len(components)
    tags = {256: [width], 257: [height], 258: [8] * spp, 259: [6], 262: [6 if spp == 3 else 1],
            277: [spp], 278: [height], 284: [1]}
    if spp == 3:
        tags[530] = [components[0][1] >> 4, components[0][1] & 15]
    if layout != "tables":
        def stream_at(offsets):
            whole = {273: [offsets[0]], 279: [len(jpeg)]}
            interchange = {513: [offsets[0]], 514: [len(jpeg)]}
            chosen = {"interchange": {**whole, **interchange}, "strip": whole,
                      "interchange-only": interchange}[layout]
            return {**tags, **chosen}
        return tiff_container([jpeg], stream_at)

    quant, dc, ac = {}, {}, {}
    for marker, body in segments:
        if marker == 0xDB:
            for i in range(0, len(body), 65):
                quant[body[i] & 15] = body[i + 1:i + 65]
        elif marker == 0xC4:
            i = 0
            while i < len(body):
                n = sum(body[i + 1:i + 17])
                (dc if body[i] >> 4 == 0 else ac)[body[i] & 15] = body[i + 1:i + 17 + n]
                i += 17 + n
        elif marker == 0xDA:
            selectors = [body[2 + 2 * k] for k in range(body[0])]
    scan = segments[-1][1]
    blobs = ([scan] + [quant[c[2]] for c in components] + [dc[s >> 4] for s in selectors] +
             [ac[s & 15] for s in selectors])

    def tables_at(offsets):
        return {**tags, 273: [offsets[0]], 279: [len(scan)], 512: [1],
                519: offsets[1:1 + spp], 520: offsets[1 + spp:1 + 2 * spp],
                521: offsets[1 + 2 * spp:]}
    return tiff_container(blobs, tables_at)


def _gif_lzw(indices: np.ndarray) -> bytes:
    """LZW data that never grows its code width: a clear code every 253 literal codes."""
    codes = []
    flat = np.asarray(indices, np.uint8).ravel()
    for i in range(0, len(flat), 253):
        codes.append(256)
        codes.extend(int(v) for v in flat[i:i + 253])
    codes.append(257)
    bits = "".join(format(c, "09b")[::-1] for c in codes)
    bits += "0" * (-len(bits) % 8)
    data = bytes(int(bits[i:i + 8][::-1], 2) for i in range(0, len(bits), 8))
    return b"\x08" + b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                              for i in range(0, len(data), 255)) + b"\0"


def gif_file(screen: tuple, frames: list[dict], *, palette: list | None = None,
             background: int = 0, version: bytes = b"GIF89a") -> bytes:
    """A GIF built block by block. Each frame: indices (2-D array), and optionally left, top,
    palette (a local colour table), transparent (an index), interlace."""
    def table(colours):
        size = max(2, 1 << (len(colours) - 1).bit_length())
        return (size.bit_length() - 2,
                b"".join(bytes(c) for c in colours) + b"\0" * 3 * (size - len(colours)))

    flags, gct = 0, b""
    if palette is not None:
        bits, gct = table(palette)
        flags = 0x80 | 0x70 | bits
    out = version + struct.pack("<HHBBB", screen[0], screen[1], flags, background, 0) + gct
    for f in frames:
        pixels = np.asarray(f["indices"], np.uint8)
        h, w = pixels.shape
        if f.get("transparent") is not None:
            out += b"!\xf9\x04" + struct.pack("<BHB", 1, 10, f["transparent"]) + b"\0"
        local, lflags = b"", 0
        if f.get("palette") is not None:
            bits, local = table(f["palette"])
            lflags = 0x80 | bits
        if f.get("interlace"):
            lflags |= 0x40
            pixels = np.concatenate([pixels[0::8], pixels[4::8], pixels[2::4], pixels[1::2]])
        out += b"," + struct.pack("<HHHHB", f.get("left", 0), f.get("top", 0), w, h, lflags)
        out += local + _gif_lzw(pixels)
    return out + b";"


def dib_entry(width: int, height: int, bpp: int, colour_rows: list[bytes], mask: np.ndarray,
              palette: list | None = None, *, packed_mask: bool = False) -> bytes:
    """An icon or cursor DIB: header with doubled height, colour table, bottom-up XOR rows
    (given top-down, padded here), then the 1-bit AND mask (True = transparent), its rows
    padded to four bytes or, with packed_mask, not padded at all (as Pillow writes them)."""
    table = b"".join(bytes([b, g, r, 0]) for r, g, b in (palette or []))
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bpp, 0, 0, 0, 0,
                         len(palette or []), 0)
    xor = b"".join(r + b"\0" * (-len(r) % 4) for r in reversed(colour_rows))
    and_rows = [np.packbits(np.asarray(m, np.uint8)).tobytes() for m in mask]
    and_bits = b"".join(r + b"\0" * (0 if packed_mask else -len(r) % 4)
                        for r in reversed(and_rows))
    return header + table + xor + and_bits


def mask_pattern(width: int, height: int) -> np.ndarray:
    """A mask pattern with set and clear bits in every row and column."""
    y, x = np.mgrid[0:height, 0:width]
    return ((x * 3 + y * 5) % 7 < 3) | (x == 0)


def indexed_dib_entry(indices: np.ndarray, bpp: int, palette, transparent: np.ndarray) -> bytes:
    """An icon DIB of 1, 4 or 8 bits a pixel from a (height, width) array of palette indices."""
    height, width = indices.shape
    return dib_entry(width, height, bpp, [pack_samples(row, bpp) for row in indices],
                     transparent, palette)


def ico_file(entries: list[bytes], *, cursor: bool = False, sizes: list | None = None,
             hotspots: list | None = None) -> bytes:
    """An .ico or .cur file around entry bytes (PNG or DIB); `sizes` fills the directory,
    which readers must not trust."""
    out = struct.pack("<HHH", 0, 2 if cursor else 1, len(entries))
    offset = 6 + 16 * len(entries)
    for i, e in enumerate(entries):
        w, h = (sizes or [(0, 0)] * len(entries))[i]
        a, b = (hotspots or [(0, 0)] * len(entries))[i] if cursor else (1, 32)
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, a, b, len(e), offset)
        offset += len(e)
    return out + b"".join(entries)


# Bytes for the deflate compressor: low-entropy letters (Huffman blocks), noise (stored
# blocks) and short text (a fixed Huffman block at the end).
DEFLATE_TEXT = b"the quick brown fox jumps over the lazy dog; "


def letters(n: int, seed: int, alphabet: bytes = b"abcdefgh") -> bytes:
    r = random.Random(seed)
    return bytes(r.choice(alphabet) for _ in range(n))


def noise(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)
