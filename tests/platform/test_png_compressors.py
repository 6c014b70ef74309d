"""The PNG encoder's own deflate against libdeflate, and the own deflate alone.

The encoder compresses pictures that repeat themselves with its own deflate and the rest with
libdeflate; with the own deflate refused (vp.OWN_DEFLATE) libdeflate compresses everything.
Both roads must hold the same rows and pixels, read back by zlib and Pillow, not only by our
loader. Then the own deflate alone (vp.own_deflate) on inputs made to reach each kind of block,
a stored block starting at every bit of a byte, the end of the stream after each kind, and
tight output room; every stream is read back by zlib (whole and in pieces), by libdeflate
when the system has it, and by a reading of its blocks (deflate_blocks).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import io
import pathlib
import struct
import threading
import zlib

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFilter

from veltrane import lib
from veltrane_tools import platform as vp

import deflate_blocks
from imagetools import DEFLATE_TEXT as TEXT
from imagetools import letters, noise, rgba

FUZZ_SEEDS = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "deflate"


class LibDeflate:
    """The system's libdeflate through ctypes: an independent inflater and the encoder's other
    compressor."""

    def __init__(self, name: str):
        d = ctypes.CDLL(name)
        size_p = ctypes.POINTER(ctypes.c_size_t)
        d.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
        d.libdeflate_free_decompressor.argtypes = [ctypes.c_void_p]
        d.libdeflate_zlib_decompress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                 ctypes.c_void_p, ctypes.c_size_t, size_p]
        d.libdeflate_zlib_decompress.restype = ctypes.c_int
        d.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
        d.libdeflate_alloc_compressor.restype = ctypes.c_void_p
        d.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
        d.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        d.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
        d.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                               ctypes.c_void_p, ctypes.c_size_t]
        d.libdeflate_zlib_compress.restype = ctypes.c_size_t
        self.d = d

    def inflate(self, stream: bytes, size: int) -> bytes:
        d = self.d.libdeflate_alloc_decompressor()
        out = ctypes.create_string_buffer(max(size, 1))
        got = ctypes.c_size_t()
        try:
            result = self.d.libdeflate_zlib_decompress(d, stream, len(stream), out, size,
                                                       ctypes.byref(got))
        finally:
            self.d.libdeflate_free_decompressor(d)
        assert result == 0, f"libdeflate refuses the stream (result {result})"
        return out.raw[:got.value]

    def compress(self, data: bytes, level: int) -> bytes:
        c = self.d.libdeflate_alloc_compressor(level)
        try:
            bound = self.d.libdeflate_zlib_compress_bound(c, len(data))
            out = ctypes.create_string_buffer(bound)
            n = self.d.libdeflate_zlib_compress(c, data, len(data), out, bound)
        finally:
            self.d.libdeflate_free_compressor(c)
        return out.raw[:n]


def _libdeflate() -> LibDeflate | None:
    name = ctypes.util.find_library("deflate")
    try:
        return LibDeflate(name) if name else None
    except OSError:
        return None


LIBDEFLATE = _libdeflate()


def inflated_whole(stream: bytes) -> bytes:
    """zlib's reading: one complete stream, nothing after it."""
    d = zlib.decompressobj()
    out = d.decompress(stream) + d.flush()
    assert d.eof and d.unused_data == b"", "the stream does not end where its bytes do"
    return out


def inflated_in_pieces(stream: bytes, piece: int = 7) -> bytes:
    """zlib again, fed a few bytes at a time, so that every block edge falls inside a feed."""
    d = zlib.decompressobj()
    out = b"".join(d.decompress(stream[i:i + piece]) for i in range(0, len(stream), piece))
    out += d.flush()
    assert d.eof and d.unused_data == b""
    return out


# ---------------------------------------------------------------------------------------------
# Both compressors through the encoder.

def chunks(png: bytes) -> list[tuple[bytes, bytes]]:
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    out, pos = [], 8
    while pos < len(png):
        (n,) = struct.unpack(">I", png[pos:pos + 4])
        kind, body = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]
        assert zlib.crc32(kind + body) == struct.unpack(">I", png[pos + 8 + n:pos + 12 + n])[0]
        out.append((kind, body))
        pos += 12 + n
    return out


def image_stream(png: bytes) -> bytes:
    """The zlib stream of a PNG's image data, its IDAT chunks joined."""
    return b"".join(body for kind, body in chunks(png) if kind == b"IDAT")


def flat_art(w: int, h: int, mode: str = "RGB") -> Image.Image:
    im = Image.new(mode, (w, h), (240, 240, 235, 0)[: len(mode)])
    d = ImageDraw.Draw(im)
    for k in range(12):
        x, y = (k * 37) % w, (k * 53) % h
        colour = ((k * 70) % 256, (k * 110) % 256, (k * 30) % 256, 255)[: len(mode)]
        box = (x, y, min(w - 1, x + w // 4), min(h - 1, y + h // 5))
        (d.ellipse if k % 2 else d.rectangle)(box, fill=colour)
    return im


def flat_art_many_colours(w: int, h: int, mode: str = "RGB") -> Image.Image:
    """Flat art under a strip of 320 distinct colours, so that it keeps its channels (files
    of at most 256 colours take a palette), one of them translucent (alpha that is only clear
    or opaque, with one clear colour, becomes a tRNS key)."""
    a = np.asarray(flat_art(w, h, mode)).copy()
    k = np.arange(320)
    strip = np.stack([k % 256, k // 256 * 80 + 3, 255 - k % 256, np.where(k, 255, 128)], axis=1)
    a.reshape(-1, len(mode))[:320] = strip[:, : len(mode)]
    return Image.fromarray(a, mode)


def noise_bands(w: int, h: int) -> Image.Image:
    rng = np.random.default_rng(w + h)
    a = np.full((h, w, 3), 200, np.uint8)
    for top in range(0, h, 24):
        a[top:top + 9] = rng.integers(0, 256, (min(9, h - top), w, 3), dtype=np.uint8)
    return Image.fromarray(a)


def text_like(w: int, h: int, mode: str) -> Image.Image:
    im = Image.new(mode, (w, h), "white")
    d = ImageDraw.Draw(im)
    for line in range(h // 14):
        d.text((4, 2 + 14 * line), f"{line:03d} the quick brown fox jumps over the lazy dog",
               fill="black")
    return im


def photo(w: int, h: int) -> Image.Image:
    rng = np.random.default_rng(w * h)
    y, x = np.mgrid[0:h, 0:w] / max(w, h)
    base = np.dstack([128 + 100 * np.sin(6 * x + 2 * y), 128 + 90 * np.cos(5 * y - x),
                      128 + 80 * np.sin(3 * (x + y))])
    a = np.clip(base + rng.normal(0, 9, base.shape), 0, 255).astype(np.uint8)
    return Image.fromarray(a).filter(ImageFilter.GaussianBlur(0.8))


def icon(size: int) -> Image.Image:
    s = size * 4
    im = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    d.rounded_rectangle((s * 0.1, s * 0.1, s * 0.9, s * 0.9), s * 0.2, fill=(40, 110, 220, 255))
    d.ellipse((s * 0.3, s * 0.3, s * 0.7, s * 0.7), fill=(255, 200, 40, 200))
    return im.resize((size, size), Image.LANCZOS)


def textured_jpeg_photo(w: int, h: int) -> Image.Image:
    """A smooth photo with a soft texture, through JPEG: its filtered rows repeat at distances
    further back than one byte (the JPEG's blocks), which libdeflate's matches find."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.dstack([128 + 90 * np.sin(x / 310 + y / 530), 120 + 80 * np.cos(x / 410 - y / 290),
                      110 + 70 * np.sin((x + y) / 610)])
    texture = Image.fromarray(rng.integers(0, 255, (h // 4, w // 4, 3), dtype=np.uint8))
    texture = texture.filter(ImageFilter.GaussianBlur(2)).resize((w, h), Image.BICUBIC)
    pixels = base * 0.7 + np.asarray(texture, np.float32) * 0.3 + rng.normal(0, 4, base.shape)
    f = io.BytesIO()
    Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8)).save(f, "JPEG", quality=90)
    f.seek(0)
    with Image.open(f) as im:
        return im.convert("RGB")


def flat_art_with_photo(w: int, h: int) -> Image.Image:
    im = flat_art_many_colours(w, h)
    im.paste(photo(w // 2, h // 2), (w // 4, h // 4))
    return im


def palette_with_clear_entry() -> Image.Image:
    im = flat_art(120, 90).quantize(16)
    im.info["transparency"] = 3
    return im


# Each picture, and whether the encoder is meant to take the own deflate for it (pictures that
# repeat themselves, and noisy photos, which repeat only in runs; pictures of a few kilobytes,
# and flat ones of one byte a pixel, take whichever stream is smaller). Sizes straddle the
# encoder's thresholds: 512 KiB of filtered rows (a trial rather than a look), 16 KiB (the
# compressor learns its costs first) and several 16384-symbol blocks.
PICTURES = {
    "flat-art-below-trial": (lambda: flat_art(417, 418), False),
    "flat-art-above-trial": (lambda: flat_art(418, 418), False),
    "flat-art-rgba-below-learning": (lambda: flat_art_many_colours(64, 63, "RGBA"), True),
    "flat-art-rgba-above-learning": (lambda: flat_art_many_colours(64, 64, "RGBA"), True),
    "flat-art-large-rgba": (lambda: flat_art_many_colours(1200, 500, "RGBA"), True),
    "noise-bands": (lambda: noise_bands(300, 200), False),
    "text-like-gray": (lambda: text_like(480, 160, "L"), False),
    "text-like-rgb": (lambda: text_like(480, 160, "RGB"), False),
    # Above the trial's size and flat, but with a photo in it: the trial decides (the large
    # flat art above is flat enough for the look alone).
    "flat-art-with-photo-above-trial": (lambda: flat_art_with_photo(800, 600), False),
    "photo-small": (lambda: photo(320, 240), True),
    "photo-above-trial": (lambda: photo(640, 480), True),
    "textured-jpeg-photo": (lambda: textured_jpeg_photo(640, 480), False),
    "icon-32-alpha": (lambda: icon(32), False),
    "icon-256-alpha": (lambda: icon(256), True),
    "palette-photo": (lambda: photo(200, 150).quantize(256), False),
    "palette-two-colours": (lambda: flat_art(77, 50).convert("1").convert("P"), True),
    "palette-clear-entry": (palette_with_clear_entry, False),
    "one-pixel": (lambda: Image.new("RGBA", (1, 1), (1, 2, 3, 4)), True),
    "one-row": (lambda: noise_bands(500, 1), False),
    "one-column": (lambda: text_like(1, 300, "RGB"), False),
}


def converted(src: pathlib.Path, dst: pathlib.Path, refuse_own: bool) -> bytes:
    if refuse_own:
        vp.fail_next(vp.OWN_DEFLATE, 1)
    code = lib.SaveBitmapAsPng(str(src), str(dst))
    vp.fail_next(vp.OWN_DEFLATE, 0)
    assert code == lib.NoError
    return dst.read_bytes()


@pytest.mark.parametrize("name", list(PICTURES))
def test_both_compressors_give_the_same_rows_and_pixels(name, tmp_path):
    make, own_expected = PICTURES[name]
    src = tmp_path / "src.png"
    make().save(src)
    own = converted(src, tmp_path / "own.png", refuse_own=False)
    libdeflate_only = converted(src, tmp_path / "libdeflate.png", refuse_own=True)

    # Everything but the image data is the same; the image data holds the same filtered rows.
    own_chunks, lib_chunks = chunks(own), chunks(libdeflate_only)
    assert [c for c in own_chunks if c[0] != b"IDAT"] == [c for c in lib_chunks if c[0] != b"IDAT"]
    own_z, lib_z = image_stream(own), image_stream(libdeflate_only)
    rows = inflated_whole(own_z)
    assert inflated_in_pieces(own_z) == rows
    assert inflated_whole(lib_z) == rows
    if LIBDEFLATE:
        assert LIBDEFLATE.inflate(own_z, len(rows)) == rows
        # Refused, the own deflate leaves the whole stream to libdeflate at one of its levels
        # (photos, flat pictures, the deeper search on tiny ones).
        assert lib_z in [LIBDEFLATE.compress(rows, level) for level in (2, 6, 8)]
    if own_expected:  # the own deflate is used at all, so the comparison means something
        assert own_z != lib_z

    # Pillow, independent of both, sees the source's pixels in both files; so does our loader.
    expected = rgba(src)
    np.testing.assert_array_equal(rgba(own), expected)
    np.testing.assert_array_equal(rgba(libdeflate_only), expected)
    for png in (own, libdeflate_only):
        assert lib.ValidateImage(png, len(png)) == 1


def test_a_refusal_holds_for_one_save_only(tmp_path):
    src = tmp_path / "src.png"
    flat_art_many_colours(64, 64).save(src)
    first = converted(src, tmp_path / "a.png", refuse_own=False)
    vp.fail_next(vp.OWN_DEFLATE, 1)
    assert lib.SaveBitmapAsPng(str(src), str(tmp_path / "b.png")) == lib.NoError
    assert lib.SaveBitmapAsPng(str(src), str(tmp_path / "c.png")) == lib.NoError
    assert (tmp_path / "b.png").read_bytes() != first
    assert (tmp_path / "c.png").read_bytes() == first


# ---------------------------------------------------------------------------------------------
# The own deflate alone.
#
# Blocks end every 16384 symbols. A stored block's header follows whatever bits the block
# before left in its last byte, so inputs turn from compressible to random at lengths chosen to
# leave every count of pending bits; short text at the end makes a last fixed block, a run
# just past a block makes one of a few bytes. Stored blocks of 0 or 1 bytes, or of 65535 and
# more (split in several), cannot come out: a fixed block is smaller for a few bytes, and one
# of 16384 symbols costs at most 31 bits a symbol, less than 8 bits for each of 65536 bytes.


def _deflate_cases() -> dict[str, bytes]:
    cases = {
        "one-byte": b"\x00",
        "one-high-byte": b"\xff",
        "two-bytes": b"ab",
        "seven-bytes": b"abcabca",  # below the 8 bytes that hashing reads
        "eight-bytes": b"abcabcab",
        "nine-bytes": b"aaaaaaaaa",
        "short-text": TEXT,
        "smallest-noise-stored": noise(100, 1),
        "run-of-one-byte": b"\x07" * 300_000,
        "run-of-258-byte-matches-ending-short": b"z" * (258 * 5 + 1),
        "noise-one-block": noise(16_384, 2),
        "noise-65535": noise(65_535, 3),
        "noise-65536": noise(65_536, 4),
        "noise-200000": noise(200_000, 5),
        "noise-then-short-text": noise(16_384, 6) + TEXT[:20],
        "two-noise-blocks-then-text": noise(2 * 16_384, 7) + TEXT * 5,
        "letters-then-one-byte-block": letters(16_957, 8) + b"fox jumps over",
        "letters-then-few-byte-fixed-block": letters(16_966, 8) + b"fox jumps over",
        "letters-noise-letters-noise-text": (letters(30_000, 1) + noise(40_000, 9) +
                                             letters(30_000, 2) + noise(20_000, 10) + TEXT),
    }
    # Letters, then noise, then text: the stored block starts at the bit where the Huffman block
    # before it ended, which the letters' alphabet and length move.
    for seed in range(16):
        cases[f"letters-noise-text-{seed}"] = (
            letters(20_000 + 37 * seed, seed, b"abcdefgh"[: 2 + seed % 6]) +
            noise(17_000 + 11 * seed, 100 + seed) + TEXT[: 5 + seed] + noise(3_000, seed) + TEXT)
    return cases


DEFLATE_CASES = _deflate_cases()


def read_back(data: bytes, stream: bytes) -> list[tuple[str, int, int]]:
    """Every reader agrees that `stream` holds `data`; returns its blocks."""
    assert inflated_whole(stream) == data
    assert inflated_in_pieces(stream) == data
    if LIBDEFLATE:
        assert LIBDEFLATE.inflate(stream, len(data)) == data
    out, blocks = deflate_blocks.inflate_zlib(stream)
    assert out == data
    return blocks


EFFORTS = {"searched": {}, "runs-only": {"runs": True}, "thinned": {"thinned": True},
           "photo": {"photo": True}}


@pytest.mark.parametrize("effort", list(EFFORTS))
@pytest.mark.parametrize("name", list(DEFLATE_CASES))
def test_own_deflate_round_trips(name, effort):
    data = DEFLATE_CASES[name]
    stream = vp.own_deflate(data, **EFFORTS[effort])
    assert stream is not None
    read_back(data, stream)


# Thinned: where the search keeps failing (noise, a photo's rows) it gives way to runs, and it
# comes back where matches are, as text after a photo finds the text before it.
def test_own_deflate_thinned_searches_again_after_noise():
    text = TEXT * (8_000 // len(TEXT) + 1)
    data = text[:8_000] + noise(10_000, 5) + text[:8_000]
    thinned = vp.own_deflate(data, thinned=True)
    distances: set[int] = set()
    out, _ = deflate_blocks.inflate_zlib(thinned, distances)
    assert out == data
    assert max(distances) >= 10_000  # the text after the noise matched the text before it
    assert len(thinned) <= 1.01 * len(vp.own_deflate(data))
    assert len(thinned) < 0.9 * len(vp.own_deflate(data, runs=True))


# On a photo's rows it costs little: the search thins out only after long stretches without a
# match.
@pytest.mark.parametrize("make", [lambda: paeth_rows(photo(640, 480)),
                                  lambda: paeth_rows(textured_jpeg_photo(400, 300))],
                         ids=["noisy-photo", "textured-photo"])
def test_own_deflate_thinned_is_about_as_small_on_photos(make):
    data = make()
    thinned = vp.own_deflate(data, thinned=True)
    assert zlib.decompress(thinned) == data
    assert len(thinned) <= 1.01 * len(vp.own_deflate(data))


def test_own_deflate_with_runs_only_as_a_threads_first_call():
    # A thread's compressor makes its tables at its first searched call. Runs need none, and a
    # first call for runs must not reach for them (the sanitizers' run sees it if it does).
    data = b"\x00" * 100 + noise(50_000, 1)
    got = []
    worker = threading.Thread(target=lambda: got.append(vp.own_deflate(data, runs=True)))
    worker.start()
    worker.join()
    assert got[0] is not None and zlib.decompress(got[0]) == data


# Runs only: matches one byte back and nothing else, about as small as zlib's run-length
# strategy (which takes every run of 3 or more), on photo rows, runs and bytes that repeat only
# further back.
@pytest.mark.parametrize("make", [
    lambda: paeth_rows(photo(640, 480)),
    lambda: paeth_rows(textured_jpeg_photo(400, 300)),
    lambda: DEFLATE_CASES["run-of-258-byte-matches-ending-short"] + noise(5_000, 3) + b"a" * 70_000,
    lambda: DEFLATE_CASES["letters-noise-letters-noise-text"],
], ids=["noisy-photo", "textured-photo", "runs-and-noise", "letters"])
def test_own_deflate_with_runs_only_takes_runs_alone(make):
    data = make()
    stream = vp.own_deflate(data, runs=True)
    distances: set[int] = set()
    out, _ = deflate_blocks.inflate_zlib(stream, distances)
    assert out == data and zlib.decompress(stream) == data
    assert distances <= {1}
    rle = zlib.compressobj(6, zlib.DEFLATED, 15, 8, zlib.Z_RLE)
    assert len(stream) <= 1.01 * len(rle.compress(data) + rle.flush())


# The photo effort: the head of each table alone and every match taken. On a JPEG-decoded
# photo's rows, which repeat at the distances of the JPEG's blocks, it stays about as small as
# libdeflate's level 2, which the encoder would use instead; on runs it takes the runs.
@pytest.mark.parametrize("make", [
    lambda: paeth_rows(textured_jpeg_photo(400, 300)),
    lambda: paeth_rows(textured_jpeg_photo(1200, 200)),
    lambda: b"\x00" * 5_000 + paeth_rows(textured_jpeg_photo(300, 200)) + b"\x07" * 300,
], ids=["textured-photo", "wide-rows", "runs-around-a-photo"])
def test_own_deflate_at_the_photo_effort_is_about_as_small_as_libdeflate(make):
    if LIBDEFLATE is None:
        pytest.skip("the system has no libdeflate to compare with")
    data = make()
    stream = vp.own_deflate(data, photo=True)
    distances: set[int] = set()
    out, _ = deflate_blocks.inflate_zlib(stream, distances)
    assert out == data and zlib.decompress(stream) == data
    assert max(distances) > 24  # matches further back than a JPEG block's row of pixels
    assert len(stream) <= 1.01 * len(LIBDEFLATE.compress(data, 2))
    assert len(stream) < 0.97 * len(vp.own_deflate(data, runs=True))


# Small pictures of one byte a pixel (gray text, flat art with a palette) are compressed whole
# both ways: a sample of a few short bands does not see what repeats from one line of text to
# the next, and took the own deflate for these, 9-18% larger than libdeflate's stream.
@pytest.mark.parametrize("name", ["text-like-gray", "flat-art-below-trial"])
def test_small_pictures_of_one_byte_a_pixel_take_the_smaller_stream(name, tmp_path):
    src = tmp_path / "src.png"
    PICTURES[name][0]().save(src)
    own = converted(src, tmp_path / "own.png", refuse_own=False)
    libdeflate_only = converted(src, tmp_path / "libdeflate.png", refuse_own=True)
    own_z = image_stream(own)
    assert len(own) <= len(libdeflate_only)
    assert len(own_z) <= len(vp.own_deflate(inflated_whole(own_z)))
    with Image.open(src) as im:
        pillow = io.BytesIO()
        im.save(pillow, "PNG")
    assert len(own) <= pillow.tell()


# A noisy photo repeats only in runs once filtered: the own deflate's runs take it, smaller than
# libdeflate. A textured photo through JPEG repeats further back, and the own deflate at its
# photo effort takes it (the very stream it makes of the rows): about as small as libdeflate's
# level 2 on the sample, and faster.
@pytest.mark.parametrize("name, runs", [("photo-above-trial", True),
                                        ("textured-jpeg-photo", False)])
def test_photos_take_runs_where_the_sample_finds_them_no_larger(name, runs, tmp_path):
    src = tmp_path / "src.png"
    PICTURES[name][0]().save(src)
    own = converted(src, tmp_path / "own.png", refuse_own=False)
    libdeflate_only = converted(src, tmp_path / "libdeflate.png", refuse_own=True)
    stream = image_stream(own)
    distances: set[int] = set()
    rows, _ = deflate_blocks.inflate_zlib(stream, distances)
    assert (distances <= {1}) == runs
    assert (stream == vp.own_deflate(rows, photo=True)) == (not runs)
    assert image_stream(libdeflate_only) != stream
    assert len(own) <= len(libdeflate_only)
    np.testing.assert_array_equal(rgba(own), rgba(src))


def _counted_cases() -> dict[str, bytes]:
    cases = dict(DEFLATE_CASES)
    # Around the sizes where the first guessed costs come from the input's first bytes, with
    # last bytes unlike the rest, which those costs must leave out.
    for n in (63, 64, 65, 4095, 4096, 4128, 4159, 4160, 6000, 8191, 8192, 8319, 8320, 12_000):
        tail = bytes(range(200, 256)) * 3
        cases[f"letters-{n}-odd-tail"] = (letters(n, n % 7) + tail)[:n]
        cases[f"noise-text-{n}"] = (noise(n // 2, n % 5) + TEXT * (n // len(TEXT) + 1))[:n]
    return cases


COUNTED_CASES = _counted_cases()


@pytest.mark.parametrize("name", list(COUNTED_CASES))
def test_own_deflate_given_the_byte_counts_writes_the_same_stream(name):
    data = COUNTED_CASES[name]
    stream = vp.own_deflate(data, counted=True)
    assert stream == vp.own_deflate(data)
    assert zlib.decompress(stream) == data


def test_own_deflate_takes_no_empty_input():
    assert vp.own_deflate(b"") is None
    assert vp.own_deflate(b"", 1000) is None


def test_own_deflate_takes_nothing_from_the_calls_before():
    # A thread's compressor keeps its tables between calls, each call's entries set past the
    # last's by a bias that advances two windows (64 KiB) a call of these sizes and starts over
    # once it would pass 32 bits: the calls run past that. Each input repeats the one before, so
    # an entry of an earlier call taken for a match would point outside the input.
    text, other = letters(600, 3), noise(300, 4)
    for i in range(2**32 // 2**16 + 500):
        data = text if i % 2 else text[:300] + other
        stream = vp.own_deflate(data)
        assert stream is not None and zlib.decompress(stream) == data, f"call {i}"


def paeth_rows(picture: Image.Image) -> bytes:
    """The picture's rows (RGB) filtered "paeth", each after its type byte."""
    raw = np.asarray(picture.convert("RGB")).astype(np.int32)
    h, w, _ = raw.shape
    x = raw.reshape(h, -1)
    left = np.zeros_like(x)
    left[:, 3:] = x[:, :-3]
    up = np.zeros_like(x)
    up[1:] = x[:-1]
    corner = np.zeros_like(x)
    corner[1:, 3:] = x[:-1, :-3]
    p = left + up - corner
    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
    predicted = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, corner))
    rows = np.empty((h, 1 + x.shape[1]), np.uint8)
    rows[:, 0] = 4
    rows[:, 1:] = (x - predicted) % 256
    return rows.tobytes()


# Flat rows, then rows with a photo in them: the blocks of flat rows price the photo's bytes
# dear, so that its short matches seemed to pay, and the blocks made of them kept it so (at
# 1024x768 the stream was a fifth larger than zlib's).
@pytest.mark.parametrize("size", [(800, 600), (1024, 768), (1600, 1200)])
def test_own_deflate_after_flat_rows_is_no_larger_than_zlib_on_a_photo(size):
    data = paeth_rows(flat_art_with_photo(*size))
    stream = vp.own_deflate(data)
    assert stream is not None and zlib.decompress(stream) == data
    assert len(stream) <= len(zlib.compress(data, 6))


def _blocks_of_every_case() -> list[list[tuple[str, int, int]]]:
    return [deflate_blocks.inflate_zlib(vp.own_deflate(d))[1] for d in DEFLATE_CASES.values()]


def reached(block_lists) -> dict[str, set]:
    """What a set of streams reaches: block kinds, kind-to-kind steps, the bit of its byte at
    which a stored block after a Huffman block starts, and the kind of the last block."""
    out = {"kinds": set(), "steps": set(), "stored-after-huffman-at-bit": set(), "last": set()}
    for blocks in block_lists:
        out["kinds"] |= {kind for kind, _, _ in blocks}
        out["last"].add(blocks[-1][0])
        for (before, _, _), (kind, start, _) in zip(blocks, blocks[1:], strict=False):
            out["steps"].add((before, kind))
            if kind == "stored" and before != "stored":
                out["stored-after-huffman-at-bit"].add(start % 8)
    return out


# A fixed Huffman block wins only over a short block, so it is only ever the last one.
EVERY_STEP = {("dynamic", "stored"), ("stored", "stored"), ("stored", "dynamic"),
              ("stored", "fixed"), ("dynamic", "fixed"), ("dynamic", "dynamic")}


def test_the_cases_reach_every_block_kind_step_and_bit():
    got = reached(_blocks_of_every_case())
    assert got["kinds"] == {"stored", "fixed", "dynamic"}
    assert got["last"] == {"stored", "fixed", "dynamic"}
    assert got["steps"] >= EVERY_STEP
    assert got["stored-after-huffman-at-bit"] == set(range(8))


TIGHT_CASES = ["one-byte", "short-text", "smallest-noise-stored", "noise-then-short-text",
               "letters-noise-text-1", "letters-noise-text-11", "run-of-one-byte",
               "letters-then-one-byte-block"]


@pytest.mark.parametrize("name", TIGHT_CASES)
def test_own_deflate_in_tight_room_gives_up_or_fits(name):
    data = DEFLATE_CASES[name]
    full = vp.own_deflate(data)
    roomy = len(full) + 64
    # Never past the room it has (own_deflate raises if the compressor wrote there), and what
    # it gives in little room is whole.
    for capacity in sorted({*range(0, 40), *range(max(0, len(full) - 40), roomy),
                            *(len(full) * k // 16 for k in range(1, 16))}):
        stream = vp.own_deflate(data, capacity)
        if stream is not None:
            assert len(stream) <= capacity
            read_back(data, stream)
    assert vp.own_deflate(data, roomy) == full


def fuzz_input_data(seed: bytes) -> bytes:
    """The bytes that fuzz_deflate compresses from one input: all but the first, which picks
    the output room."""
    return seed[1:]


def test_the_fuzz_seeds_reach_every_block_kind_step_and_bit():
    seeds = sorted(p for p in FUZZ_SEEDS.iterdir() if p.is_file())
    assert seeds, "no seeds for the deflate fuzz target"
    streams = []
    for p in seeds:
        data = fuzz_input_data(p.read_bytes())
        if data:
            stream = vp.own_deflate(data)
            streams.append(read_back(data, stream))
    got = reached(streams)
    assert got["kinds"] == {"stored", "fixed", "dynamic"}
    assert got["steps"] >= EVERY_STEP
    assert got["stored-after-huffman-at-bit"] == set(range(8))
