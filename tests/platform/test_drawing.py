"""Drawing and text underneath the avatar service, through the platform library itself:
bitmaps over caller memory, graphics contexts, brushes, ellipses, font families and fonts,
string formats and the text layout of GdipDrawString."""

from __future__ import annotations

import numpy as np
import pytest

from veltrane_tools import platform as vp

from imagetools import argb, rgba, white_mask
from platformtools import PIXEL_FORMATS, laid_out_whole

FAMILY = "DejaVu Sans"

gffi, gdip = vp.ffi, vp.lib
S = vp.STATUS
ARGB32, PARGB32, RGB32 = (PIXEL_FORMATS[f] for f in ("32bppARGB", "32bppPARGB", "32bppRGB"))
NEAR, CENTER, FAR = 0, 1, 2
UNIT_PIXEL = 2


class Platform:
    """The objects one test makes inside its session, released at the end in reverse."""

    def __init__(self):
        self.png = vp.encoders()["image/png"]
        self.undo = []
        self.keep = []  # pixel memory lent to bitmaps, alive until they are disposed

    def make(self, fn, *args, release):
        cell = gffi.new("void **")
        status = fn(*args, cell)
        if status == S["Ok"] and release:
            self.undo.append((release, cell[0]))
        return status, cell[0]

    def bitmap(self, w, h, fmt=ARGB32, scan0=gffi.NULL, stride=0):
        st, bm = self.make(gdip.GdipCreateBitmapFromScan0, w, h, stride, fmt, scan0,
                           release=gdip.GdipDisposeImage)
        assert st == S["Ok"]
        return bm

    def graphics(self, image):
        st, g = self.make(gdip.GdipGetImageGraphicsContext, image, release=gdip.GdipDeleteGraphics)
        assert st == S["Ok"]
        return g

    def brush(self, color):
        return self.make(gdip.GdipCreateSolidFill, color, release=gdip.GdipDeleteBrush)[1]

    def font(self, size, family=FAMILY):
        fam = gffi.new("void **")
        assert gdip.GdipCreateFontFamilyFromName(family, gffi.NULL, fam) == S["Ok"]
        st, font = self.make(gdip.GdipCreateFont, fam[0], size, 0, UNIT_PIXEL,
                             release=gdip.GdipDeleteFont)
        gdip.GdipDeleteFontFamily(fam[0])  # a font outlives its family
        assert st == S["Ok"]
        return font

    def format(self, align=NEAR, line_align=NEAR, flags=0):
        st, f = self.make(gdip.GdipCreateStringFormat, flags, 0,
                          release=gdip.GdipDeleteStringFormat)
        gdip.GdipSetStringFormatAlign(f, align)
        gdip.GdipSetStringFormatLineAlign(f, line_align)
        return f

    def save(self, image, path):
        return gdip.GdipSaveImageToFile(image, str(path), self.png, gffi.NULL)

    def close(self):
        for release, handle in reversed(self.undo):
            release(handle)


@pytest.fixture
def platform(session):
    p = Platform()
    yield p
    p.close()


def drawn(platform, tmp_path, text, rect=(0, 0, 100, 100), fmt=None, size=30, length=-1,
          canvas=(100, 100)):
    bm = platform.bitmap(*canvas)
    g = platform.graphics(bm)
    status = gdip.GdipDrawString(g, text, length, platform.font(size), gffi.new("RectF *", rect),
                                 fmt if fmt is not None else gffi.NULL, platform.brush(0xFFFFFFFF))
    assert status == S["Ok"]
    assert platform.save(bm, tmp_path / "t.png") == S["Ok"]
    return rgba(tmp_path / "t.png")


def test_family_lookup_is_exact_and_the_generic_family_is_the_librarys(platform):
    cell = gffi.new("void **")
    for name, status in [(gffi.NULL, "FontFamilyNotFound"), ("No Such", "FontFamilyNotFound"),
                         ("DejaVu", "FontFamilyNotFound"), ("dejavu sans", "Ok")]:
        cell[0] = gffi.NULL
        assert gdip.GdipCreateFontFamilyFromName(name, gffi.NULL, cell) == S[status], name
        gdip.GdipDeleteFontFamily(cell[0])
    first, second = gffi.new("void **"), gffi.new("void **")
    assert gdip.GdipGetGenericFontFamilySansSerif(first) == S["Ok"]
    assert gdip.GdipDeleteFontFamily(first[0]) == S["Ok"]  # harmless: it stays usable
    assert gdip.GdipGetGenericFontFamilySansSerif(second) == S["Ok"] and first[0] == second[0]
    st, _ = platform.make(gdip.GdipCreateFont, second[0], 12.0, 0, UNIT_PIXEL,
                          release=gdip.GdipDeleteFont)
    assert st == S["Ok"] and vp.live_counts()["font_families"] == 0


@pytest.mark.parametrize("em", [0.0, -1.0, float("nan"), float("inf"), float("-inf")])
def test_font_sizes_that_are_not_finite_and_positive_are_invalid(platform, em):
    family = gffi.new("void **")
    assert gdip.GdipGetGenericFontFamilySansSerif(family) == S["Ok"]
    st, _ = platform.make(gdip.GdipCreateFont, family[0], em, 0, UNIT_PIXEL,
                          release=gdip.GdipDeleteFont)
    assert st == S["InvalidParameter"]


def test_null_arguments_are_invalid(platform):
    bm = platform.bitmap(10, 10)
    g, b, f = platform.graphics(bm), platform.brush(0xFF000000), platform.font(10)
    rect = gffi.new("RectF *", (0, 0, 10, 10))
    null, bad = gffi.NULL, S["InvalidParameter"]
    cell = gffi.new("void **")
    assert gdip.GdipGetImageGraphicsContext(null, cell) == bad
    assert gdip.GdipFillEllipseI(null, b, 0, 0, 5, 5) == bad
    assert gdip.GdipFillEllipseI(g, null, 0, 0, 5, 5) == bad
    for args in [(null, "A", -1, f, rect, null, b), (g, null, -1, f, rect, null, b),
                 (g, "A", -1, null, rect, null, b), (g, "A", -1, f, rect, null, null),
                 (g, "A", -1, f, null, null, b), (g, "A", -2, f, rect, null, b)]:
        assert gdip.GdipDrawString(*args) == bad
    assert gdip.GdipDrawString(g, "A", -1, f, rect, null, b) == S["Ok"]  # a null format is fine


def test_a_save_while_the_context_lives_sees_the_drawing(platform, tmp_path):
    bm = platform.bitmap(20, 20)
    g = platform.graphics(bm)
    assert gdip.GdipFillEllipseI(g, platform.brush(0xFF102030), 0, 0, 20, 20) == S["Ok"]
    assert platform.save(bm, tmp_path / "live.png") == S["Ok"]
    assert argb(rgba(tmp_path / "live.png")[10, 10]) == 0xFF102030


@pytest.mark.parametrize("fmt", [ARGB32, PARGB32, RGB32], ids=["ARGB", "PARGB", "RGB"])
def test_drawing_on_32_bit_bitmaps_keeps_what_it_does_not_touch(platform, tmp_path, fmt):
    # Each pixel starts as the same bytes; ones the drawing does not reach must keep them.
    pixel = {ARGB32: 0x00FF8040, PARGB32: 0x80402010, RGB32: 0x7F336699}[fmt]
    buf = np.full((16, 16), pixel, "<u4")
    platform.keep.append(buf)
    bm = platform.bitmap(16, 16, fmt, gffi.cast("uint8_t *", buf.ctypes.data), 64)
    g = platform.graphics(bm)
    assert gdip.GdipFillEllipseI(g, platform.brush(0xFFC08040), 4, 4, 8, 8) == S["Ok"]
    assert buf[8, 8] == 0xFFC08040  # opaque over anything: the brush's colour
    assert buf[0, 0] == pixel and buf[15, 15] == pixel and buf[8, 0] == pixel
    # Semi-transparent white over the semi-transparent pixel blends the usual way.
    assert gdip.GdipFillEllipseI(g, platform.brush(0x80FFFFFF), 0, 0, 16, 16) == S["Ok"]
    if fmt == ARGB32:
        a = buf[8, 1] >> 24
        assert buf[8, 1] != pixel and 0x80 <= a <= 0x81


@pytest.mark.parametrize(
    "align, line_align, where",
    [(NEAR, NEAR, (0, 0)), (CENTER, NEAR, (1, 0)), (FAR, NEAR, (2, 0)), (NEAR, CENTER, (0, 1)),
     (CENTER, CENTER, (1, 1)), (FAR, FAR, (2, 2)), (NEAR, FAR, (0, 2))],
)
def test_lines_align_across_and_the_block_down(platform, tmp_path, align, line_align, where):
    px = drawn(platform, tmp_path, "AB", (10, 10, 150, 150), platform.format(align, line_align),
               size=30, canvas=(170, 170))
    ys, xs = np.nonzero(white_mask(px))

    def third(v):
        return int((v - 10) // 50)

    assert (third(xs.mean()), third(ys.mean())) == where
    assert xs.min() >= 10 and ys.min() >= 10 and xs.max() < 160 and ys.max() < 160


def test_null_format_lays_out_near_and_near(platform, tmp_path):
    a = drawn(platform, tmp_path, "AB", fmt=None)
    b = drawn(platform, tmp_path, "AB", fmt=platform.format(NEAR, NEAR))
    np.testing.assert_array_equal(a, b)


def test_words_wrap_at_spaces_and_length_counts_units(platform, tmp_path):
    rect = (0, 0, 70, 100)
    np.testing.assert_array_equal(drawn(platform, tmp_path, "AB CD", rect),
                                  drawn(platform, tmp_path, "AB\nCD", rect))
    np.testing.assert_array_equal(drawn(platform, tmp_path, "ABC", length=1),
                                  drawn(platform, tmp_path, "A"))
    assert not np.any(drawn(platform, tmp_path, "ABC", length=0))


def test_text_is_clipped_to_its_rectangle(platform, tmp_path):
    px = drawn(platform, tmp_path, "WM", (20, 30, 25, 15), size=60)
    ys, xs = np.nonzero(px[..., 3])
    assert len(xs) > 0
    assert xs.min() >= 20 and xs.max() < 45 and ys.min() >= 30 and ys.max() < 45


def test_drawing_across_tiles_has_no_seams(platform, tmp_path):
    # Wider than Cairo's largest surface and than one tile: the same glyph drawn across a tile
    # edge and inside one tile, 100 pixels apart, gives the same pixels.
    bm = platform.bitmap(40000, 3)
    g = platform.graphics(bm)
    assert gdip.GdipFillEllipseI(g, platform.brush(0xFF0000FF), 0, 0, 40000, 3) == S["Ok"]
    assert platform.save(bm, tmp_path / "wide.png") == S["Ok"]
    middle = rgba(tmp_path / "wide.png")[1]
    assert np.all(middle[2000:38000] == [0, 0, 255, 255])  # where the disc is over 1 px high
    shifted = []
    for x in (900, 1000):
        shifted.append(drawn(platform, tmp_path, "W", (x, 0, 300, 300), size=250,
                             canvas=(1500, 300))[:, x:x + 300])
    assert np.any(shifted[0]) and np.array_equal(shifted[0], shifted[1])


# text -> font size: each passes a 128-pixel square several times over, so that only the lines
# that reach into it are laid out.
CUT_TEXTS = {
    "one-word": ("a" * 6000, 4),
    "words": ("lorem ipsum dolor sit amet " * 300, 4),
    "arabic-word": ("ب" * 9000, 3),
    "cjk": ("山田太郎" * 600, 4),
    "accented": ("e\u0301te\u0301 " * 700, 4),
    "lines": ("ab\n" * 120, 3),
}


def drawn_in_square(platform, tmp_path, text, size, line_align, bounded=True):
    with laid_out_whole(not bounded):
        return drawn(platform, tmp_path, text, (0, 0, 128, 128),
                     platform.format(NEAR, line_align), size, canvas=(128, 128))


@pytest.mark.parametrize("name", sorted(CUT_TEXTS))
def test_text_cut_below_its_rectangle_draws_there_what_the_whole_text_draws(platform, tmp_path,
                                                                            name):
    text, size = CUT_TEXTS[name]
    bounded = drawn_in_square(platform, tmp_path, text, size, NEAR)
    assert np.any(bounded[-size:, :, 3]), "the text reaches the bottom, where it is cut"
    whole = drawn_in_square(platform, tmp_path, text, size, NEAR, bounded=False)
    np.testing.assert_array_equal(bounded, whole)


# Those whose last line laid out always holds text (no line breaks of their own).
UNBROKEN_CUT_TEXTS = sorted(n for n, (text, _) in CUT_TEXTS.items() if "\n" not in text)


@pytest.mark.parametrize("name", UNBROKEN_CUT_TEXTS)
def test_text_cut_by_its_rectangle_is_placed_by_the_lines_laid_out(platform, tmp_path, name):
    # Aligned far, the last line laid out ends at the bottom of the square, and the lines above
    # it fill the square to the top.
    text, size = CUT_TEXTS[name]
    px = drawn_in_square(platform, tmp_path, text, size, FAR)
    assert np.any(px[-size:, :, 3]) and np.any(px[:size, :, 3])


def test_long_text_and_odd_rectangles_finish(platform, tmp_path):
    bm = platform.bitmap(64, 64)
    g, b, f = platform.graphics(bm), platform.brush(0xFFFFFFFF), platform.font(12)
    text = "lorem ipsum dolor " * 1000
    for rect, status in [((0, 0, 64, 64), "Ok"), ((0, 0, 0, 0), "Ok"), ((-10, -10, 5, 5), "Ok"),
                         ((0, 0, -64, 64), "Ok"), ((3e9, 0, 10, 10), "ValueOverflow"),
                         ((float("nan"), 0, 10, 10), "InvalidParameter")]:
        assert gdip.GdipDrawString(g, text, -1, f, gffi.new("RectF *", rect), gffi.NULL, b) == \
            S[status], rect
