"""veltrane_tools: result codes in words, initials and colours from names, fitting font sizes,
icon bytes, image sizes. The type stubs are checked in test_stubs.py."""

from __future__ import annotations

import os
import subprocess
import sys
import unicodedata

import numpy as np
import pytest

import veltrane_tools as vt
from veltrane import ffi, lib
from veltrane_tools import icons

from conftest import CODE_NAMES
from imagetools import encoded, gradient, rgba

# ---- result codes ----------------------------------------------------------------------

def test_every_code_has_its_enumerator_name_and_a_distinct_sentence():
    assert [vt.code_name(v) for v in range(9)] == CODE_NAMES
    meanings = [vt.describe(v) for v in range(9)]
    assert len(set(meanings)) == 9
    for meaning in meanings:
        assert meaning[0].isupper() and meaning.endswith(".") and meaning.count(". ") == 0


@pytest.mark.parametrize("code", [-1, 9, 1000])
def test_unknown_codes_are_said_to_be_unknown(code):
    assert vt.code_name(code) == f"unknown code {code}"
    assert str(code) in vt.describe(code) and "not one of" in vt.describe(code)


def test_the_error_carries_its_code_name_and_meaning():
    e = vt.VeltraneError(lib.GetEncoderFailedError, "GetIconAsBytes")
    assert (e.code, e.name, e.function) == (2, "GetEncoderFailedError", "GetIconAsBytes")
    assert vt.describe(2) in str(e) and "GetIconAsBytes" in str(e)


# ---- initials --------------------------------------------------------------------------

INITIALS = [
    # name, initials, what it shows
    ("Ada Lovelace", "AL", "two Latin words"),
    ("ada lovelace", "AL", "lower case is raised"),
    ("John Ronald Reuel Tolkien", "JT", "middle words are skipped"),
    ("Madonna", "M", "one word gives one initial"),
    ("  Grace   Hopper  ", "GH", "extra white space"),
    ("Zoë\tÅström", "ZÅ", "tabs separate words"),
    ("(Bob) Smith - Jones", "BJ", "punctuation is skipped, a dash alone is no word"),
    ("ßeta Ǆemal", "ßǄ", "an upper case of two graphemes is not used; a digraph stays one"),
    ("e\u0301mile zola", "ÉZ", "a combining accent stays with its letter, in NFC form"),
    ("A\u0308\u0301ngel X", "A\u0308\u0301X", "two combining marks: one grapheme, kept whole"),
    ("محمد علي", "م\u200cع", "Arabic: logical order, kept apart by a non-joiner"),
    ("دارا زند", "دز", "an Arabic letter that joins only backwards needs no non-joiner"),
    ("דוד כהן", "דכ", "Hebrew"),
    ("山田太郎", "山", "CJK without spaces: the first grapheme"),
    ("山田 太郎", "山太", "CJK with a space: two words"),
    ("김민준", "김", "Hangul syllables"),
    ("\u1100\u1161\u11a8 \u1102\u1165", "\u1100\u1161\u11a8\u1102\u1165",
     "decomposed Hangul jamo: a syllable's jamo make one grapheme"),
    ("क्षमा शर्मा", "क्षश", "Devanagari: a conjunct is one grapheme"),
    ("👩🏽‍💻 Dev Ops", "👩🏽‍💻O", "an emoji ZWJ sequence with a skin tone stays whole"),
    ("👍🏿 Fan", "👍🏿F", "an emoji with a modifier"),
    ("🇯🇵 Team", "🇯🇵T", "a flag: two regional indicators, one grapheme"),
    ("", "", "empty"),
    ("   ", "", "white space only"),
    ("- -- !", "", "punctuation only"),
]


@pytest.mark.parametrize("name, expected, why", INITIALS, ids=[c[2] for c in INITIALS])
def test_initials_from_a_name(name, expected, why):
    got = vt.initials_from_name(name)
    assert got == unicodedata.normalize("NFC", expected), why
    assert got == unicodedata.normalize("NFC", got)


# ---- colours ---------------------------------------------------------------------------

def test_every_palette_colour_keeps_white_text_readable():
    assert len(set(vt.PALETTE)) == len(vt.PALETTE) >= 12
    for rgb in vt.PALETTE:
        assert vt.contrast_ratio(rgb, (255, 255, 255)) >= 4.5, vt.to_hex(rgb)


@pytest.mark.parametrize("a, b, ratio", [
    ((255, 255, 255), (255, 255, 255), 1.0),
    ((0, 0, 0), (255, 255, 255), 21.0),
    ((0x77, 0x77, 0x77), (255, 255, 255), 4.48),   # the usual "just too light" grey
    ((0x76, 0x76, 0x76), (255, 255, 255), 4.54),
])
def test_contrast_ratio_follows_the_wcag_formula(a, b, ratio):
    assert vt.contrast_ratio(a, b) == pytest.approx(ratio, abs=0.01)
    assert vt.contrast_ratio(b, a) == pytest.approx(ratio, abs=0.01)


NAMES = ["Ada Lovelace", "Grace Hopper", "محمد علي", "山田太郎", "👩🏽‍💻 Dev", "Émile Zola",
         "Alan Turing", "Katherine Johnson", "Linus", "Margaret Hamilton", "x", "Q R"]


def test_colour_from_a_name_is_deterministic_and_from_the_palette():
    first = [vt.color_from_name(n) for n in NAMES]
    assert first == [vt.color_from_name(n) for n in NAMES]
    assert all(c in vt.PALETTE for c in first)
    # Different names spread over the palette rather than all landing on one colour.
    assert len(set(first)) >= 5


def test_colour_is_the_same_in_a_fresh_interpreter():
    # Python's own str hash differs per process; the colour must not.
    code = ("import veltrane_tools as vt; import sys; "
            "print([vt.to_hex(vt.color_from_name(n)) for n in sys.argv[1:]])")
    out = subprocess.run([sys.executable, "-c", code, *NAMES], capture_output=True, text=True,
                         check=True, env={**os.environ, "PYTHONHASHSEED": "123"}).stdout
    assert out.strip() == str([vt.to_hex(vt.color_from_name(n)) for n in NAMES])


@pytest.mark.parametrize("a, b", [
    ("Ada Lovelace", "ada lovelace"),
    ("Ada Lovelace", "  Ada   Lovelace "),
    ("Émile", "E\u0301mile"),
])
def test_spellings_of_one_name_share_a_colour(a, b):
    assert vt.color_from_name(a) == vt.color_from_name(b)


@pytest.mark.parametrize("text, rgb", [
    ("#336699", (0x33, 0x66, 0x99)), ("336699", (0x33, 0x66, 0x99)),
    ("#369", (0x33, 0x66, 0x99)), (" #FFfF00 ", (255, 255, 0)),
])
def test_colours_parse(text, rgb):
    assert vt.parse_color(text) == rgb
    assert vt.parse_color(vt.to_hex(rgb)) == rgb


@pytest.mark.parametrize("text", ["", "#12345", "#1234567", "red", "#GG0000", "#-12345"])
def test_bad_colours_are_refused(text):
    with pytest.raises(ValueError):
        vt.parse_color(text)


# ---- font sizes that fit ---------------------------------------------------------------

@pytest.mark.parametrize("initials", ["AB", "WM", "W", "山田", "👩🏽‍💻O", "👍🏽👍🏽", "م\u200cع",
                                      "ABC"])
@pytest.mark.parametrize("size", [48, 128, 300])
def test_fitted_initials_stay_inside_the_disc(tmp_path, initials, size):
    font_size = vt.fitting_font_size(initials, size)
    assert 1 <= font_size <= size // 2
    rgb = (0x28, 0x35, 0x93)
    out = tmp_path / "a.png"
    assert lib.CreateAvatarFromInitials(str(out), initials, "DejaVu Sans", font_size, size,
                                        list(rgb)) == lib.NoError
    px = rgba(out).astype(int)
    y, x = np.mgrid[0:size, 0:size] + 0.5
    radius = np.hypot(x - size / 2, y - size / 2)
    ink = (px[..., 3] >= 128) & (np.abs(px[..., :3] - np.array(rgb)).max(axis=-1) > 40)
    assert ink.sum() > size  # the text is there
    assert radius[ink].max() < size / 2 - 1, "the text reaches the edge of the disc"


def test_fitted_sizes_grow_with_the_avatar_and_shrink_with_the_text():
    assert vt.fitting_font_size("AB", 256) > vt.fitting_font_size("AB", 128)
    assert vt.fitting_font_size("ABC", 128) < vt.fitting_font_size("AB", 128)
    assert vt.fitting_font_size("A", 128) <= 64
    assert vt.fitting_font_size("AB", 1) == 1


# ---- icon bytes and image sizes --------------------------------------------------------

@pytest.fixture
def icon_from_gradient_png():
    handle = icons.icon_from_png(encoded(gradient(24, 24, alpha=True), "PNG"))
    yield handle
    icons.destroy_icon(handle)


@pytest.mark.parametrize("mime", ["image/png", "image/bmp", "image/jpeg", "image/gif",
                                  "image/tiff"])
def test_icon_bytes_are_a_picture_of_the_icon(icon_from_gradient_png, mime):
    data = vt.icon_bytes(icon_from_gradient_png, mime)
    assert type(data) is bytes and vt.image_size(data) == (24, 24)
    assert rgba(data).shape == (24, 24, 4)


def test_icon_bytes_take_a_cdata_handle_and_default_to_png(icon_from_gradient_png):
    data = vt.icon_bytes(ffi.cast("void *", icon_from_gradient_png))
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    expected = rgba(encoded(gradient(24, 24, alpha=True), "PNG"))
    assert np.array_equal(rgba(data), expected)


@pytest.mark.parametrize("mime, handle, code", [
    ("image/PNG", None, lib.GetEncoderFailedError),
    ("text/plain", None, lib.GetEncoderFailedError),
    ("image/png", 0, lib.GetIconInfoFailedError),
    ("image/png", 0x7FFF1234, lib.GetIconInfoFailedError),
])
def test_icon_bytes_raise_with_the_code(icon_from_gradient_png, mime, handle, code):
    with pytest.raises(vt.VeltraneError) as caught:
        vt.icon_bytes(icon_from_gradient_png if handle is None else handle, mime)
    assert caught.value.code == code and caught.value.name == CODE_NAMES[code]


@pytest.mark.parametrize("fmt, options", [("PNG", {}), ("JPEG", {}), ("BMP", {}), ("GIF", {}),
                                          ("TIFF", {}), ("WEBP", {"lossless": True})])
def test_image_size_reads_width_and_height(fmt, options):
    data = encoded(gradient(37, 11), fmt, **options)
    assert vt.image_size(data) == (37, 11)
    assert vt.image_size(bytearray(data)) == (37, 11)


@pytest.mark.parametrize("data", [b"", b"not an image", encoded(gradient(8, 8), "PNG")[:40]],
                         ids=["empty", "text", "cut"])
def test_image_size_of_no_picture_is_none(data):
    assert vt.image_size(data) is None
