"""Bounded cost on hostile input: text is laid out only as far as it can show, a broken font
configuration stays silent, a valid progressive JPEG that needs libjpeg's coefficient memory
loads, and decompression bombs cost at most their picture (validation none of it), by roads
that give what the usual road gives."""

from __future__ import annotations

import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest
from PIL import Image

from veltrane import lib
from veltrane_tools import platform as vp

from conftest import PNGSUITE, run_jobs_in_child
from imagetools import bmp_file, encoded, gif_file, gradient, ico_file, png_chunk, rgba, tiff_file
from platformtools import laid_out_whole

NO_ERROR, GRAPHICS_DRAWING_FAILED = 5, 4
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def run_child(script: str, *args: str, env: dict | None = None, timeout: float = 60):
    """`script` in a fresh interpreter; it must exit cleanly and print nothing."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                           capture_output=True, timeout=timeout, env=env)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    assert child.stdout == b"" and child.stderr == b"", (child.stdout, child.stderr)


# ---------------------------------------------------------------------------------------------
# Text is laid out only as far as it can show. Text that fits is drawn exactly as when laid out
# whole (the platform's diagnostics can turn the bound off); a megabyte of one word, which took
# minutes to lay out, finishes.

def avatar_pixels(path: pathlib.Path, text: str, font_size: int, bounded: bool = True):
    with laid_out_whole(not bounded):
        code = lib.CreateAvatarFromInitials(str(path), text, "DejaVu Sans", font_size, 128,
                                            [51, 102, 153])
    assert code == NO_ERROR, (text[:20], font_size)
    return rgba(path)


def has_text(pixels: np.ndarray) -> bool:
    """Whether anything but the disc was drawn: opaque pixels off the fill colour."""
    opaque = pixels[..., 3] == 255
    return bool(np.any(opaque & np.any(pixels[..., :3] != [51, 102, 153], axis=-1)))


# text -> font size at which it fits a 128-pixel avatar. The long ones fit at small sizes and
# take several rounds of the bound (it starts with 64 graphemes); at the tiniest sizes the
# rounds lay their text out in chunks, and the text that fits is still laid out whole.
FITTING_TEXTS = {
    "latin": ("AB", 51),
    "cjk": ("山田", 40),
    "emoji-with-skin-tone-and-zwj-family": ("👍🏽👨‍👩‍👧", 30),
    "flag": ("🇯🇵", 40),
    "arabic-with-non-joiner": ("م\u200cح", 51),
    "hebrew": ("דכ", 51),
    "devanagari-conjunct": ("क्ष", 51),
    "decomposed-accents": ("E\u0301A\u0300", 51),
    "two-lines": ("A\nB", 40),
    "long-words": ("lorem ipsum dolor sit amet " * 60, 3),
    "long-word-wrapped-inside": ("a" * 3000, 2),
    "many-lines": ("ab\n" * 50, 2),
    "long-cjk": ("山田太郎" * 150, 3),
    "long-arabic": ("مرحبا بالعالم " * 60, 3),
    "long-emoji": ("😀🎉" * 120, 4),
    "long-accented": ("e\u0301te\u0301 " * 300, 3),
    "zero-width-spaces-between-letters": ("ab\u200b" * 800, 2),
    "one-word-filling-the-box-at-1px": ("a" * 22500, 1),
    "words-at-1px": ("lorem ipsum " * 1800, 1),
    "arabic-word-at-2px": ("ب" * 10000, 2),
    "emoji-at-2px": ("😀" * 2400, 2),
}


@pytest.mark.parametrize("name", sorted(FITTING_TEXTS))
def test_text_that_fits_is_drawn_as_if_laid_out_whole(tmp_path, name):
    text, size = FITTING_TEXTS[name]
    bounded = avatar_pixels(tmp_path / "bounded.png", text, size)
    whole = avatar_pixels(tmp_path / "whole.png", text, size, bounded=False)
    assert np.array_equal(bounded, whole)
    assert has_text(bounded)


MEGABYTE_CHILD = """
    import json, sys
    from veltrane import lib
    texts = json.load(open(sys.argv[1]))
    codes = {name: lib.CreateAvatarFromInitials(sys.argv[2] + name + ".png", text,
                                                "DejaVu Sans", 51, 128, [51, 102, 153])
             for name, text in texts.items()}
    json.dump(codes, open(sys.argv[3], "w"))
"""

# A megabyte each (half a million UTF-16 units); every one took seconds to minutes unbounded.
MEGABYTE_TEXTS = {
    "one-word": "a" * (1 << 19),
    "one-arabic-word": "ب" * (1 << 19),
    "accented-word": "a\u0301" * (1 << 18),
    "one-letter-and-marks": "a" + "\u0301" * ((1 << 19) - 1),
    "lines": "a\n" * (1 << 18),
    "bidi-embeddings": "\u202b" * (1 << 19),
}


def test_a_megabyte_of_initials_is_drawn_in_bounded_time(tmp_path):
    texts = tmp_path / "texts.json"
    texts.write_text(json.dumps(MEGABYTE_TEXTS))
    result = tmp_path / "codes.json"
    # Generous: a regression that lays the text out whole takes minutes, and fails here.
    run_child(MEGABYTE_CHILD, str(texts), str(tmp_path) + "/", str(result),
              timeout=120 if SANITIZED else 20)
    codes = json.loads(result.read_text())
    assert codes == {name: NO_ERROR for name in MEGABYTE_TEXTS}
    for name in ("one-word", "one-arabic-word", "accented-word", "lines"):
        assert has_text(rgba(tmp_path / f"{name}.png")), name


# ---------------------------------------------------------------------------------------------
# A broken font configuration: fontconfig reports a configuration it cannot read on standard
# error, whatever it is asked; nothing may reach descriptors 1 or 2.

AVATAR_CHILD = """
    import sys
    from veltrane import ffi, lib
    family = ffi.NULL if sys.argv[2] == "-" else sys.argv[2]
    code = lib.CreateAvatarFromInitials(sys.argv[1], "AB", family, 40, 100, [51, 102, 153])
    open(sys.argv[1] + ".code", "w").write(str(code))
"""

FONT_CONFIGS = {
    "missing": None,
    "not-xml": b"this is <not XML\n",
    "xml-of-another-kind": b'<?xml version="1.0"?>\n<svg><rect/></svg>\n',
    "cut-short": b'<?xml version="1.0"?>\n<fontconfig><dir>/usr/share/fonts</di',
    "a-folder": b"",
}


def avatar_in_child(tmp_path: pathlib.Path, config: pathlib.Path | None, family: str):
    out = tmp_path / f"avatar-{family.replace(' ', '-')}.png"
    env = dict(os.environ)
    if config is not None:
        env["FONTCONFIG_FILE"] = str(config)
    run_child(AVATAR_CHILD, str(out), family, env=env)
    return int(pathlib.Path(str(out) + ".code").read_text()), out


@pytest.mark.parametrize("kind", sorted(FONT_CONFIGS))
def test_a_broken_font_configuration_prints_nothing(tmp_path, kind):
    config = tmp_path / "fonts.conf"
    if kind == "a-folder":
        config.mkdir()
    elif FONT_CONFIGS[kind] is not None:
        config.write_bytes(FONT_CONFIGS[kind])
    for family in ("DejaVu Sans", "-"):
        code, out = avatar_in_child(tmp_path, config, family)
        assert code in (NO_ERROR, GRAPHICS_DRAWING_FAILED), (family, code)
        assert out.exists() == (code == NO_ERROR)


def test_a_huge_font_configuration_is_refused_unread(tmp_path):
    # A gigabyte (sparse: it takes no disk) that starts like a sound configuration: it is set
    # aside by its size, so the avatar is drawn as without it and the child never holds it.
    config = tmp_path / "fonts.conf"
    with open(config, "wb") as f:
        f.write(b'<?xml version="1.0"?>\n<fontconfig>\n')
        f.truncate(1 << 30)
    script = AVATAR_CHILD + """
    import resource
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    open(sys.argv[1] + ".peak", "w").write(str(peak))
"""
    def child(name: str, env: dict) -> tuple[int, pathlib.Path, int]:
        out = tmp_path / f"{name}.png"
        run_child(script, str(out), "DejaVu Sans", env=env)
        code = int(pathlib.Path(str(out) + ".code").read_text())
        return code, out, int(pathlib.Path(str(out) + ".peak").read_text())

    code, out, peak = child("huge", dict(os.environ, FONTCONFIG_FILE=str(config)))
    plain_env = {k: v for k, v in os.environ.items() if k != "FONTCONFIG_FILE"}
    plain_code, plain, plain_peak = child("plain", plain_env)
    assert code == plain_code == NO_ERROR
    assert np.array_equal(rgba(out), rgba(plain))
    assert peak < plain_peak + (256 << 20), (peak, plain_peak)


def test_a_sound_font_configuration_is_the_one_used(tmp_path):
    # The generic family is the configuration's match for sans-serif: the avatar drawn with it
    # under a file that includes the system's configuration is the one drawn without the file.
    config = tmp_path / "fonts.conf"
    config.write_text('<?xml version="1.0"?>\n<fontconfig><include ignore_missing="yes">'
                      '/etc/fonts/fonts.conf</include></fontconfig>\n')
    code, with_file = avatar_in_child(tmp_path, config, "-")
    (tmp_path / "plain").mkdir()
    plain_code, plain = avatar_in_child(tmp_path / "plain", None, "-")
    assert code == plain_code == NO_ERROR
    assert np.array_equal(rgba(with_file), rgba(plain))


# ---------------------------------------------------------------------------------------------
# libjpeg keeps every coefficient of a progressive file until its last scan, two bytes a sample.
# Its memory limit comes from the decoded-picture budget, so that every picture within the
# limits decodes.

def jpeg_segment(marker: int, body: bytes) -> bytes:
    return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body


class EntropyBits:
    """Bits of entropy-coded data, most significant first, with 0xFF bytes stuffed."""

    def __init__(self):
        self.out, self.acc, self.count = bytearray(), 0, 0

    def put(self, value: int, length: int):
        self.acc, self.count = (self.acc << length) | value, self.count + length
        while self.count >= 8:
            self.count -= 8
            byte = (self.acc >> self.count) & 0xFF
            self.out += b"\xff\x00" if byte == 0xFF else bytes([byte])
        self.acc &= (1 << self.count) - 1

    def flush(self) -> bytes:
        if self.count:
            self.put((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def flat_progressive_jpeg(width: int, height: int, components: int = 3) -> bytes:
    """A mid-grey progressive JPEG with every component at full resolution, written directly
    (an encoder would need the coefficients of the whole picture): a DC scan of zero
    differences, then one AC scan a component of end-of-band runs."""
    blocks = -(-width // 8) * -(-height // 8)
    ids = range(1, components + 1)
    out = b"\xff\xd8" + jpeg_segment(0xDB, b"\x00" + b"\x01" * 64)
    out += jpeg_segment(0xC2, struct.pack(">BHHB", 8, height, width, components) +
                        b"".join(bytes([i, 0x11, 0]) for i in ids))
    # DC: difference category 0 alone, with the one-bit code 0.
    out += jpeg_segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    # AC: runs of 2^r to 2^(r + 1) - 1 bands without coefficients, r = 0..14, four-bit codes.
    out += jpeg_segment(0xC4, b"\x10" + bytes([0, 0, 0, 15] + [0] * 12) +
                        bytes(r << 4 for r in range(15)))
    out += jpeg_segment(0xDA, bytes([components]) + b"".join(bytes([i, 0]) for i in ids) +
                        b"\x00\x00\x00")
    dc = EntropyBits()
    dc.out += bytes(blocks * components // 8)
    dc.put(0, blocks * components % 8)
    out += dc.flush()
    for i in ids:
        out += jpeg_segment(0xDA, bytes([1, i, 0x00, 1, 63, 0]))
        ac, left = EntropyBits(), blocks
        while left:
            run = min(left, 32767)
            r = run.bit_length() - 1
            ac.put(r, 4)
            ac.put(run - (1 << r), r)
            left -= run
        out += ac.flush()
    return out + b"\xff\xd9"


def png_first_rows(path: pathlib.Path, count: int) -> tuple[tuple[int, ...], np.ndarray]:
    """The IHDR fields (width, height, depth, colour) and the first `count` rows of a PNG that
    is not interlaced, unfiltered bytes, without decoding the rest."""
    data = path.read_bytes()
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    bits = PNG_CHANNELS[colour] * depth
    bpp = max(1, bits // 8)
    row = 1 + (width * bits + 7) // 8
    stream, at, raw = zlib.decompressobj(), 8, b""
    while len(raw) < count * row:
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            raw += stream.decompress(data[at + 8:at + 8 + length], count * row - len(raw))
        at += 12 + length
    prev, rows = [0] * (row - 1), []
    for y in range(count):
        kind, cur = raw[y * row], list(raw[y * row + 1:(y + 1) * row])
        for i, v in enumerate(cur):
            a = cur[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            p = a + b - c
            paeth = (a if abs(p - a) <= min(abs(p - b), abs(p - c))
                     else b if abs(p - b) <= abs(p - c) else c)
            cur[i] = (v + (0, a, b, (a + b) // 2, paeth)[kind]) & 0xFF
        rows.append(cur)
        prev = cur
    return (width, height, depth, colour), np.array(rows, np.uint8)


def test_the_flat_progressive_jpeg_is_what_pillow_reads():
    with Image.open(io.BytesIO(flat_progressive_jpeg(37, 21))) as im:
        im.load()
        assert im.size == (37, 21) and im.info.get("progressive") == 1
        assert np.all(np.asarray(im.convert("RGB")) == 128)


def test_a_progressive_jpeg_past_libjpegs_old_memory_limit_loads_and_converts(tmp_path):
    # 13400 x 13400 with three full-resolution components: 3 * 13400^2 coefficients of two
    # bytes are 1.08 GB, past the gigabyte libjpeg was once allowed.
    side = 13400
    data = flat_progressive_jpeg(side, side)
    assert lib.ValidateImage(data, len(data)) == 1
    src, dst = tmp_path / "big.jpg", tmp_path / "big.png"
    src.write_bytes(data)
    del data
    assert lib.SaveBitmapAsPng(str(src), str(dst)) == NO_ERROR
    header, rows = png_first_rows(dst, 3)
    # One grey everywhere: the writer takes the smallest layout, a one-entry palette.
    assert header == (side, side, 1, 3)
    assert np.all(rows == 0)
    data = dst.read_bytes()
    plte = data.index(b"PLTE")
    assert data[plte + 4:plte + 7] == bytes([128, 128, 128])


# ---------------------------------------------------------------------------------------------
# Decompression bombs: a few kilobytes whose pictures are within the pixel limit but would take
# gigabytes. Each is made without holding its picture: the image data is zeros, so the deflate
# stream is one compressed megabyte of zeros repeated.

def zeros_zlib(size: int) -> bytes:
    """A zlib stream of `size` zero bytes. Each copy of the compressed megabyte refers back only
    within itself, and the Adler-32 of zeros is (size mod 65521) << 16 | 1."""
    unit = 1 << 20
    whole = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = whole.compress(bytes(unit)) + whole.flush(zlib.Z_FULL_FLUSH)
    last = zlib.compressobj(9, zlib.DEFLATED, -15)
    tail = last.compress(bytes(size % unit)) + last.flush()
    return (b"\x78\xda" + block * (size // unit) + tail +
            struct.pack(">I", ((size % 65521) << 16) | 1))


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def png_raw_size(width: int, height: int, depth: int, colour: int, interlaced: bool) -> int:
    """Bytes of filtered rows (a filter byte each) for the whole picture, every pass."""
    def rows(w: int, h: int) -> int:
        return h * (1 + (w * PNG_CHANNELS[colour] * depth + 7) // 8) if w and h else 0
    if not interlaced:
        return rows(width, height)
    return sum(rows(-(-(width - x0) // dx) if width > x0 else 0,
                    -(-(height - y0) // dy) if height > y0 else 0)
               for x0, y0, dx, dy in ADAM7)


def zero_png(width: int, height: int, depth: int, colour: int, interlaced: bool = False,
             edit=lambda stream: stream) -> bytes:
    """A PNG of zeros; `edit` may change its zlib stream before it goes into the IDAT."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, int(interlaced))
    plte = png_chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff") if colour == 3 else b""
    stream = edit(zeros_zlib(png_raw_size(width, height, depth, colour, interlaced)))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + plte + png_chunk(b"IDAT", stream) +
            png_chunk(b"IEND", b""))


def zero_tiff(width: int, height: int, bits: int, spp: int, rows_per_strip: int = 64) -> bytes:
    """A deflate TIFF whose strips all point at one compressed strip of zeros."""
    strip = np.zeros((rows_per_strip, width, spp), np.uint16 if bits == 16 else np.uint8)
    strips = -(-height // rows_per_strip)
    count = len(zlib.compress(strip.tobytes()))  # as tiff_file compresses it
    return tiff_file(strip, 2 if spp >= 3 else 1, bits=bits, compression=8,
                     extra=(2,) if spp in (2, 4) else (), rows_per_strip=rows_per_strip,
                     tags={257: [height], 273: [8] * strips, 279: [count] * strips})


class LsbBits:
    """Bits least significant first, as the lossless WebP bitstream packs them."""

    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value: int, bits: int):
        self.value |= value << self.count
        self.count += bits

    def bytes(self) -> bytes:
        return self.value.to_bytes((self.count + 7) // 8, "little")


def flat_lossless_webp(width: int, height: int, alpha: bool = False) -> bytes:
    """A lossless WebP of one colour: no transform, no colour cache, and five prefix codes of
    one symbol each, so that every pixel takes no bits at all."""
    bits = LsbBits()
    bits.put(0x2F, 8)
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(int(alpha), 1)
    bits.put(0, 3)  # version
    bits.put(0, 3)  # no transform, no colour cache, no meta prefix codes
    for _ in range(5):  # green, red, blue, alpha, distance: a simple code of one 1-bit symbol
        bits.put(0b0001, 4)
    body = bits.bytes()
    chunk = b"VP8L" + struct.pack("<I", len(body)) + body + b"\0" * (len(body) & 1)
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


MiB = 1 << 20
VALID_AND_SAVED = (1, NO_ERROR)
SAVE_IMAGE_FAILED = 8

def rle8_runs(width: int, height: int) -> bytes:
    """An RLE8 BMP whose every row is runs of 255 zeros (index 0 written, not left)."""
    row = b"\xff\x00" * (width // 255) + bytes([width % 255, 0]) * bool(width % 255) + b"\0\0"
    return bmp_file(width, height, 8, [row * height + b"\0\1"], palette=b"\0\0\0\0\xff\xff\xff\0",
                    compression=1, colours_used=2)


# name -> (maker, the bytes of the picture as this library holds it, or None when refused).
# The benchmark runs the largest; the tests run pictures of 64 MiB and more, which is enough
# to tell one copy from two (or rows padded to four bytes) past the 64 MiB of working memory a
# call may take.
BOMBS = {
    "tiff-rgba16-16384x16384-one-strip-repeated": (lambda: zero_tiff(16384, 16384, 16, 4), None),
    "png-rgba16-16384x16384-interlaced": (lambda: zero_png(16384, 16384, 16, 6, True), None),
    "webp-lossless-16383x16383": (lambda: flat_lossless_webp(16383, 16383), None),
    "png-palette1-16384x16384-interlaced": (lambda: zero_png(16384, 16384, 1, 3, True), 32 * MiB),
    "png-gray8-1x268435456": (lambda: zero_png(1, 1 << 28, 8, 0), 256 * MiB),
    "png-rgba8-16384x16384-interlaced": (lambda: zero_png(16384, 16384, 8, 6, True), 1024 * MiB),
    "tiff-rgba8-16384x16384-one-strip-repeated": (lambda: zero_tiff(16384, 16384, 8, 4),
                                                  1024 * MiB),
}

TESTED_BOMBS = {
    **{name: BOMBS[name] for name in ("tiff-rgba16-16384x16384-one-strip-repeated",
                                      "png-rgba16-16384x16384-interlaced",
                                      "webp-lossless-16383x16383",
                                      "png-palette1-16384x16384-interlaced")},
    "png-gray8-1x67108864": (lambda: zero_png(1, 1 << 26, 8, 0), 64 * MiB),
    "png-rgba8-5792x5792-interlaced": (lambda: zero_png(5792, 5792, 8, 6, True),
                                       5792 * 5792 * 4),
    "tiff-rgba8-5792x5792-one-strip-repeated": (lambda: zero_tiff(5792, 5792, 8, 4),
                                                5792 * 5792 * 4),
    "gif-11585x11585-screen-transparent": (lambda: gif_file(
        (11585, 11585), [dict(indices=np.zeros((1, 1), np.uint8), transparent=0)],
        palette=[(0, 0, 0), (255, 255, 255)]), 11585 * 11588),
    "ico-png-entry-4096x4096": (lambda: ico_file([zero_png(4096, 4096, 8, 6)]), 64 * MiB),
    "bmp-rle8-11585x11585-runs": (lambda: rle8_runs(11585, 11585), 11585 * 11588),
}

ADDRESS_SPACE = -1 if SANITIZED else 3 << 30
BOMB_CHILD = textwrap.dedent("""
    import json, resource, sys
    if {limit} > 0:
        resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
    from veltrane_tools import platform as vp
    from veltrane import lib
    (warm, warm_dst), (src, dst) = json.load(open(sys.argv[1]))
    # First calls load codecs and make each thread's encoder state: not the bomb's cost.
    lib.ValidateImage(b"", 0)
    lib.SaveBitmapAsPng(warm, warm_dst)
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    data = open(src, "rb").read()
    base = peak()
    valid = lib.ValidateImage(data, len(data))
    validated = peak() - base
    del data
    code = lib.SaveBitmapAsPng(src, dst)
    saved = peak() - base
    alive = {{k: n for k, n in vp.live_counts().items() if n}}
    json.dump(dict(valid=valid, code=code, validated=validated, saved=saved, alive=alive),
              open(sys.argv[2], "w"))
""").format(limit=ADDRESS_SPACE)


def run_bomb(tmp_path: pathlib.Path, data: bytes) -> tuple[dict, pathlib.Path]:
    """ValidateImage, then SaveBitmapAsPng, on `data` in a child of bounded address space:
    the codes and how far each call took the child's peak memory."""
    warm = encoded(Image.new("RGBA", (8, 8)), "PNG")
    _, targets, result = run_jobs_in_child(tmp_path, {"a-warm-up": warm, "b-bomb": data},
                                           BOMB_CHILD, timeout=120)
    return result, targets[1]


@pytest.mark.parametrize("name", sorted(TESTED_BOMBS))
def test_a_bomb_costs_at_most_its_picture_and_validation_holds_none_of_it(tmp_path, name):
    make, held = TESTED_BOMBS[name]
    result, out = run_bomb(tmp_path, make())
    if held is None:
        assert (result["valid"], result["code"]) == (0, SAVE_IMAGE_FAILED)
    else:
        assert (result["valid"], result["code"]) == VALID_AND_SAVED
        header, rows = png_first_rows(out, 2)
        assert np.all(rows == 0)
    if not SANITIZED:
        assert result["validated"] < 64 * MiB, result
        assert result["saved"] < (64 * MiB if held is None else 1.25 * held + 64 * MiB), result


PIXEL_1BPP_INDEXED, PIXEL_32BPP_ARGB = 0x00030101, 0x0026200A

# name -> what the platform's load says: its status, and the sizes and pixel format it reports.
PLATFORM_LOADS = {
    "tiff-rgba16-16384x16384-one-strip-repeated": ("OutOfMemory", None),
    "png-rgba16-16384x16384-interlaced": ("OutOfMemory", None),
    "webp-lossless-16383x16383": ("OutOfMemory", None),
    "png-palette1-16384x16384-interlaced": ("Ok", (16384, 16384, PIXEL_1BPP_INDEXED)),
    "tiff-rgba8-16384x16384-one-strip-repeated": ("Ok", (16384, 16384, PIXEL_32BPP_ARGB)),
}


@pytest.mark.parametrize("name", sorted(PLATFORM_LOADS))
def test_the_platform_refuses_past_the_budget_and_checks_the_rest_without_decoding(tmp_path,
                                                                                   name):
    status, expected = PLATFORM_LOADS[name]
    path = tmp_path / "bomb"
    path.write_bytes(BOMBS[name][0]())
    gdip, ffi = vp.lib, vp.ffi
    token = ffi.new("uintptr_t *")
    assert gdip.GdiplusStartup(token, ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1}),
                               ffi.NULL) == vp.STATUS["Ok"]
    image = ffi.new("void **")
    try:
        assert gdip.GdipLoadImageFromFile(str(path), image) == vp.STATUS[status]
        if expected:
            w, h, f = ffi.new("uint32_t *"), ffi.new("uint32_t *"), ffi.new("int32_t *")
            assert gdip.GdipGetImageWidth(image[0], w) == vp.STATUS["Ok"]
            assert gdip.GdipGetImageHeight(image[0], h) == vp.STATUS["Ok"]
            assert gdip.GdipGetImagePixelFormat(image[0], f) == vp.STATUS["Ok"]
            assert (w[0], h[0], f[0]) == expected
    finally:
        if image[0] != ffi.NULL:
            gdip.GdipDisposeImage(image[0])
        gdip.GdiplusShutdown(token[0])


# The check behind ValidateImage reads every byte although it keeps nothing: damage anywhere
# in a large picture fails it, and the conversion with it.

def flipped(data: bytes, at: int) -> bytes:
    out = bytearray(data)
    out[at] ^= 0x55
    return bytes(out)


def tiff_with_one_bad_strip(index: int) -> bytes:
    """zero_tiff's 5792 x 5792 RGBA picture whose strip `index` points at a damaged copy."""
    rps, width, height = 64, 5792, 5792
    strip = np.zeros((rps, width, 4), np.uint8)
    good = zlib.compress(strip.tobytes())
    strips = -(-height // rps)
    offsets, counts = [8] * strips, [len(good)] * strips
    base = tiff_file(strip, 2, compression=8, extra=(2,), rows_per_strip=rps,
                     tags={257: [height], 273: offsets, 279: counts})
    offsets[index] = len(base) + (len(base) & 1)
    body = tiff_file(strip, 2, compression=8, extra=(2,), rows_per_strip=rps,
                     tags={257: [height], 273: offsets, 279: counts})
    return body + b"\0" * (len(body) & 1) + flipped(good, 4)


DAMAGED = {
    # The zlib stream loses its last blocks (the chunk around it is sound): it ends early.
    "png-rgba8-interlaced-stream-cut-short": lambda: zero_png(
        5792, 5792, 8, 6, True, edit=lambda z: z[:-2000] + z[-4:]),
    # The Adler-32 at the end of the zlib stream no longer matches.
    "png-gray8-tall-adler-flipped": lambda: zero_png(
        1, 3 << 23, 8, 0, edit=lambda z: flipped(z, len(z) - 2)),
    "png-palette1-interlaced-crc-flipped": lambda: (lambda d: flipped(d, len(d) - 12 - 2))(
        zero_png(16384, 16384, 1, 3, True)),
    "tiff-rgba8-last-strip-damaged": lambda: tiff_with_one_bad_strip(90),
    "tiff-rgba8-middle-strip-damaged": lambda: tiff_with_one_bad_strip(45),
}


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damage_anywhere_in_a_large_picture_fails_the_check_that_holds_none_of_it(tmp_path,
                                                                                   name):
    result, _ = run_bomb(tmp_path, DAMAGED[name]())
    assert (result["valid"], result["code"]) == (0, SAVE_IMAGE_FAILED)
    if not SANITIZED:
        assert result["validated"] < 64 * MiB, result
        assert result["saved"] < 64 * MiB, result


# ---------------------------------------------------------------------------------------------
# The roads a large picture takes, forced on small ones: checked at load and decoded on first
# use, strips read a row at a time, PNG image data streamed instead of inflated in one piece,
# PNG output compressed in bands. Each must give what the usual road gives: the same code from
# both services and the same PNG (the same pixels, for the compression, whose bytes differ).

RNG = np.random.default_rng(5)
NOISE = RNG.integers(0, 256, (37, 29, 4)).astype(np.uint8)
WORDS = RNG.integers(0, 65536, (37, 29, 4)).astype(np.uint16)
RGB, SEPARATED, YCBCR, DEFLATE = 2, 5, 6, 8


def webp_animation() -> bytes:
    out = io.BytesIO()
    first = gradient(20, 10, alpha=True)
    first.save(out, "WEBP", save_all=True, append_images=[first.rotate(180)], lossless=True)
    return out.getvalue()


ROAD_SOURCES = {
    "png-rgb": lambda: encoded(gradient(37, 29), "PNG"),
    "png-palette": lambda: encoded(gradient(37, 29, "P"), "PNG"),
    "tiff-rgb-strips": lambda: tiff_file(NOISE[..., :3], RGB, rows_per_strip=5),
    "tiff-rgba-deflate": lambda: tiff_file(NOISE, RGB, extra=(2,), compression=DEFLATE,
                                           rows_per_strip=8),
    "tiff-rgba16-planes": lambda: tiff_file(WORDS, RGB, bits=16, extra=(2,), planar=2,
                                            rows_per_strip=4),
    "tiff-associated-alpha": lambda: tiff_file(NOISE, RGB, extra=(1,), rows_per_strip=7),
    "tiff-cmyk": lambda: tiff_file(NOISE, SEPARATED, rows_per_strip=6),
    "tiff-cmyk-planes": lambda: tiff_file(NOISE, SEPARATED, planar=2, rows_per_strip=6),
    "tiff-cmyk16": lambda: tiff_file(WORDS, SEPARATED, bits=16),
    "tiff-tiles": lambda: tiff_file(NOISE[..., :3], RGB, tile=(16, 16), compression=DEFLATE),
    "tiff-bilevel-group4": lambda: encoded(gradient(35, 9, "1"), "TIFF", compression="group4"),
    "tiff-ycbcr": lambda: tiff_file(NOISE[..., :3], YCBCR, tags={530: [1, 1]},
                                    rows_per_strip=4),
    "tiff-jpeg": lambda: encoded(gradient(33, 17), "TIFF", compression="jpeg"),
    "gif-interlaced": lambda: encoded(gradient(33, 17, "P"), "GIF", interlace=True),
    "gif-frame-inside-transparent-screen": lambda: gif_file(
        (20, 15), [dict(indices=NOISE[:5, :7, 0] % 4, left=3, top=4, transparent=1)],
        palette=[(10, 20, 30), (200, 0, 0), (0, 200, 0), (0, 0, 200)]),
    "webp-lossy": lambda: encoded(gradient(61, 37), "WEBP", quality=80),
    "webp-lossless-alpha": lambda: encoded(gradient(33, 17, alpha=True), "WEBP", lossless=True),
    "webp-animation": webp_animation,
    "ico-png-entry": lambda: ico_file([encoded(gradient(24, 16, alpha=True), "PNG")]),
    "jpeg": lambda: encoded(gradient(37, 29), "JPEG"),
    "bmp-rle8": lambda: rle8_runs(37, 29),
    "bmp-rgb": lambda: encoded(gradient(37, 29), "BMP"),
}

# road -> what must be equal: "bytes" of the PNG written, or its "pixels".
ROADS = {
    "keeping pixels at load": "bytes",
    "TIFF strips decoded whole": "bytes",
    "PNG image data in one piece": "bytes",
}


def road_corpus() -> dict[str, bytes]:
    """The sources above, each also cut short, and PngSuite (broken files included)."""
    corpus = {}
    for name, make in ROAD_SOURCES.items():
        data = make()
        corpus[name] = data
        corpus[name + "-cut"] = data[:len(data) * 2 // 3]
    if PNGSUITE.is_dir():
        corpus.update({p.name: p.read_bytes() for p in sorted(PNGSUITE.glob("*.png"))})
    return corpus


def outcome(tmp_path: pathlib.Path, name: str, data: bytes, compare: str):
    src, dst = tmp_path / f"{name}.src", tmp_path / f"{name}.png"
    src.write_bytes(data)
    dst.unlink(missing_ok=True)
    valid = lib.ValidateImage(data, len(data))
    code = lib.SaveBitmapAsPng(str(src), str(dst))
    written = None
    if code == NO_ERROR:
        written = dst.read_bytes() if compare == "bytes" else png_pixels(dst)
    return valid, code, written


def png_pixels(path: pathlib.Path):
    with Image.open(path) as im:
        im.load()
        return im.mode, im.size, im.tobytes()


@pytest.mark.parametrize("road", sorted(ROADS))
def test_the_road_of_large_pictures_gives_what_the_usual_road_gives(tmp_path, road):
    compare = ROADS[road]
    differ = []
    for name, data in road_corpus().items():
        usual = outcome(tmp_path, name, data, compare)
        vp.fail_next(road, 1 << 30)
        try:
            forced = outcome(tmp_path, name, data, compare)
        finally:
            vp.fail_next(road, 0)
        if forced != usual:
            differ.append((name, usual[:2], forced[:2]))
    assert differ == []
