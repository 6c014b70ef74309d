"""The PNG encoder's per-row filter choice: each row takes the filter whose residues, as signed
bytes, have the smallest sum of magnitudes (none, sub, up, paeth; the first row none or sub;
ties to the lower type). The sums run in 32-byte lanes where the processor has AVX2 and in
16-byte lanes otherwise ("PNG wide filters" refused); both must choose alike, for rows of every
length around the lanes' widths.
"""

from __future__ import annotations

import io
import struct
import zlib

import numpy as np
import pytest
import test_png_compressors
from PIL import Image, ImageDraw

from veltrane import lib
from veltrane_tools import platform as vp

WIDE_FILTERS = "PNG wide filters"


def two_kinds_of_rows(width: int, height: int = 24) -> Image.Image:
    """Rows that want different filters: noisy ramps across (sub), repeats of the row above
    with a little noise (up), and noisy ramps down both ways (paeth); alpha varies, so the
    file stays 8-bit RGBA."""
    rng = np.random.default_rng(width)
    a = np.zeros((height, width, 4), np.int32)
    x = np.arange(width)[:, None]
    for y in range(height):
        kind = y % 3
        if kind == 0 or y == 0:
            a[y] = x * np.array([7, 3, 5, 2]) + y * 11 + rng.integers(0, 3, (width, 4))
        elif kind == 1:
            a[y] = a[y - 1] + rng.integers(0, 2, (width, 4))
        else:
            a[y] = (
                x * np.array([2, 9, 4, 1])
                + y * np.array([3, 5, 7, 2])
                + rng.integers(0, 4, (width, 4))
            )
    a[:, :, 3] = 128 + a[:, :, 3] % 120
    return Image.fromarray((a % 256).astype(np.uint8), "RGBA")


def png_rows(data: bytes) -> tuple[dict, np.ndarray]:
    """IHDR's fields and the filtered rows (type byte first) of a PNG without interlacing."""
    pos, idat, ihdr = 8, b"", {}
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            ihdr = {"width": w, "height": h, "depth": depth, "colour": colour}
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    rows = np.frombuffer(zlib.decompress(idat), np.uint8)
    return ihdr, rows.reshape(ihdr["height"], -1)


def chosen_types(raw: np.ndarray, bpp: int) -> list[int]:
    """The filter type the smallest sum of magnitudes picks for each raw row."""
    types = []
    for y, row in enumerate(raw.astype(np.int32)):
        left = np.concatenate([np.zeros(bpp, np.int32), row[:-bpp]])
        residues = {0: row, 1: row - left}
        if y:
            up = raw[y - 1].astype(np.int32)
            corner = np.concatenate([np.zeros(bpp, np.int32), up[:-bpp]])
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            predicted = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, corner))
            residues[2] = row - up
            residues[4] = row - predicted
        sums = []
        for v in residues.values():
            v = v % 256
            sums.append(int(np.where(v < 128, v, 256 - v).sum()))
        types.append(list(residues)[int(np.argmin(sums))])
    return types


def saved(src, dst, wide: bool) -> bytes:
    vp.fail_next(WIDE_FILTERS, 0 if wide else 1 << 30)
    try:
        assert lib.SaveBitmapAsPng(str(src), str(dst)) == lib.NoError
    finally:
        vp.fail_next(WIDE_FILTERS, 0)
    return dst.read_bytes()


# Rows of 4 to 1000 bytes: below, at and past 16 and 32 bytes, and a vector short of a row.
@pytest.mark.parametrize("width", [1, 3, 4, 5, 8, 9, 12, 17, 33, 61, 100, 250])
def test_every_row_takes_the_filter_with_the_smallest_sum(tmp_path, width):
    src = tmp_path / "src.png"
    picture = two_kinds_of_rows(width)
    picture.save(src)
    wide = saved(src, tmp_path / "wide.png", wide=True)
    narrow = saved(src, tmp_path / "narrow.png", wide=False)
    assert wide == narrow

    ihdr, rows = png_rows(wide)
    assert (ihdr["colour"], ihdr["depth"]) == (6, 8)
    raw = np.asarray(picture).reshape(ihdr["height"], -1)
    types = [int(t) for t in rows[:, 0]]
    if width >= 8:
        # Wide enough for the rows' kinds to show: the encoder takes the per-row choice.
        assert len(set(types[1:])) > 1, types
    if len(set(types[1:])) > 1:
        assert types == chosen_types(raw, 4)


def saved_no_larger_than_pillows(picture: Image.Image, tmp_path) -> bytes:
    """Our PNG of an RGB picture (from a BMP), which must hold its pixels and be no larger
    than Pillow's."""
    src = tmp_path / "src.bmp"
    picture.save(src)
    data = saved(src, tmp_path / "out.png", wide=True)
    with Image.open(io.BytesIO(data)) as back:
        np.testing.assert_array_equal(np.asarray(back.convert("RGB")), np.asarray(picture))
    pillow = io.BytesIO()
    picture.save(pillow, "PNG")
    assert len(data) <= len(pillow.getvalue())
    return data


def window_with_photo(w: int, h: int, box: tuple[int, int, int, int]) -> Image.Image:
    """A window (title bar, panels, lines of text) with a photo (x, y, width, height) in it."""
    im = Image.new("RGB", (w, h), (242, 242, 245))
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, w, 40), fill=(45, 52, 64))
    for k in range(12):
        x, y = (k * 173) % (w - 200), 50 + (k * 97) % (h - 110)
        d.rectangle((x, y, x + 60 + k * 11, y + 20 + k * 3),
                    fill=(150 + k * 8, 200 - k * 5, 170 + k * 6), outline=(90, 90, 90))
    for row in range(60, h - 20, 18):
        d.text((20 + (row % 7) * 3, row), "The quick brown fox jumps over the lazy dog 0123456789",
               fill=(20, 20, 20))
    x, y, pw, ph = box
    im.paste(test_png_compressors.photo(pw, ph), (x, y))
    return im


# A photo in a tenth of a window: the window's rows stay unfiltered (filtered, its text repeats
# less), the photo's rows take the per-row choice (unfiltered, they cost about twice as much:
# the file was a third larger than Pillow's). Photos in a fifth and a quarter of a window make
# the trial choose one filter for the whole, and came out 3% larger than Pillow's while the own
# deflate's costs fed themselves. A photo in a quarter of a large window goes to the own deflate
# too (the trial's sample is redundant enough), not to libdeflate's level for photos, whose
# stream was 12% larger than Pillow's. A photo in a seventh of a square window: the trial's short
# bands ranked "up" first, and the file was 3.5% larger than Pillow's; so they did in a large
# window with a photo in a quarter (2.7%). Photos in half and two fifths of a window: the sample
# is not redundant, and libdeflate's level for photos or runs alone came out 1-13% larger than
# Pillow's, where the own deflate's search finds the window's repeats.
WINDOWS = {
    "photo-in-a-tenth": (1200, 900, (600, 100, 500, 250), True),
    "photo-in-a-fifth": (800, 700, (200, 250, 360, 160), False),
    "photo-in-a-quarter": (1000, 800, (300, 300, 420, 200), False),
    "photo-in-a-quarter-of-a-large-window": (1400, 1000, (300, 200, 700, 500), False),
    "photo-in-a-seventh-of-a-square-window": (1024, 1024, (283, 204, 457, 304), True),
    "photo-in-a-quarter-of-a-wide-window": (1400, 1000, (387, 200, 626, 417), False),
    "photo-in-half-of-a-window": (1400, 1000, (205, 200, 989, 659), False),
    "photo-in-two-fifths-of-a-window": (1200, 900, (176, 300, 848, 565), False),
}


@pytest.mark.parametrize("name", list(WINDOWS))
def test_a_photo_in_a_window_comes_out_no_larger_than_pillows(tmp_path, name):
    w, h, box, window_unfiltered = WINDOWS[name]
    picture = window_with_photo(w, h, box)
    data = saved_no_larger_than_pillows(picture, tmp_path)

    if window_unfiltered:
        _, rows = png_rows(data)
        types = [int(t) for t in rows[:, 0]]
        _, top, _, height = box
        photo_rows = range(top + 1, top + height)
        chosen = chosen_types(np.asarray(picture).reshape(h, -1), 3)
        assert [types[y] for y in photo_rows] == [chosen[y] for y in photo_rows]
        assert {types[y] for y in range(h) if y < top or y > top + height} == {0}


def test_solid_shapes_take_paeth_and_come_out_no_larger_than_pillows(tmp_path):
    # Hardly a byte differs from both neighbours: unfiltered, every run of a row was matched a
    # row back at a costly distance, and the file was 40% larger than Pillow's.
    picture = test_png_compressors.flat_art_many_colours(1200, 900)
    data = saved_no_larger_than_pillows(picture, tmp_path)
    _, rows = png_rows(data)
    assert {int(t) for t in rows[1:, 0]} == {4}
