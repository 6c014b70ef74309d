"""Avatar from initials: the picture, the fallback font, every result code, the call's frame and
release order, threads, silence. The drawing, font and text calls it rests on have their own
tests in tests/platform/test_drawing.py."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from veltrane import ffi, lib
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import argb, png_ihdr, rgba, white_mask

FAMILY = "DejaVu Sans"
BLUE = (51, 102, 153)


def avatar(path, initials="AB", family=FAMILY, font_size=40, size=100, rgb=BLUE) -> str:
    if rgb is not None and rgb is not ffi.NULL:
        rgb = ffi.new("int[3]", list(rgb))
    path = ffi.NULL if path is None else str(path)
    return code_name(lib.CreateAvatarFromInitials(path, initials, family, font_size, size, rgb))


def radius_map(size: int) -> np.ndarray:
    """Distance of each pixel's centre from the centre of the square."""
    y, x = np.mgrid[0:size, 0:size] + 0.5
    return np.hypot(x - size / 2, y - size / 2)


def glyph_mask(pixels: np.ndarray, rgb=BLUE) -> np.ndarray:
    """Pixels well inside the disc that are not the fill colour: what the text covers."""
    size = pixels.shape[0]
    inside = radius_map(size) < size / 2 - 2
    return inside & np.any(pixels != np.array(list(rgb) + [255], np.uint8), axis=-1)


def row_bands(mask: np.ndarray) -> int:
    """Runs of consecutive rows that hold any set pixel: lines of text."""
    rows = mask.any(axis=1)
    return int(np.sum(rows[1:] & ~rows[:-1]) + rows[0])


# ---------------------------------------------------------------------------------------------
# The picture.

def test_main_case_picture(tmp_path):
    out = tmp_path / "a.png"
    assert avatar(out) == "NoError"
    assert png_ihdr(out) == {"width": 100, "height": 100, "depth": 8, "colour": 6, "interlace": 0}
    px = rgba(out)
    assert [argb(px[y, x]) for y, x in [(0, 0), (0, 99), (99, 0), (99, 99)]] == [0] * 4
    assert argb(px[3, 50]) == 0xFF336699  # column 50, row 3
    white = white_mask(px)
    assert white.sum() > 100
    ys, xs = np.nonzero(white)
    assert abs(xs.mean() - 50) < 3 and abs(ys.mean() - 50) < 4, (xs.mean(), ys.mean())
    assert sorted(os.listdir(tmp_path)) == ["a.png"]


@pytest.mark.parametrize("size", [100, 257, 16])
def test_disc_touches_every_edge_and_leaves_the_corners_clear(tmp_path, size):
    out = tmp_path / "disc.png"
    assert avatar(out, initials=" ", size=size) == "NoError"
    px = rgba(out)
    r = radius_map(size)
    fill = np.array(list(BLUE) + [255], np.uint8)
    assert np.all(px[r < size / 2 - 1] == fill)
    assert np.all(px[r > size / 2 + 1] == 0)
    alpha = px[..., 3].astype(int)
    mid = size // 2
    assert min(alpha[mid, 0], alpha[mid, -1], alpha[0, mid], alpha[-1, mid]) > 0
    # Centred on the square, with the area of the inscribed circle; the rim is symmetric up to
    # the rasteriser's vertical sampling (15 sub-rows a pixel).
    y, x = np.mgrid[0:size, 0:size] + 0.5
    assert abs((alpha * x).sum() / alpha.sum() - size / 2) < 0.02
    assert abs((alpha * y).sum() / alpha.sum() - size / 2) < 0.02
    assert abs(alpha.sum() / 255 - np.pi * (size / 2) ** 2) < 0.005 * size * size
    assert np.abs(alpha - alpha[:, ::-1]).max() <= 18 and np.abs(alpha - alpha[::-1]).max() <= 18


@pytest.mark.parametrize(
    "rgb, expected",
    [
        ((256, -1, 300), 0xFF00FF2C),
        ((0, 0, 0), 0xFF000000),
        ((255, 255, 255), 0xFFFFFFFF),
        ((2**31 - 1, -(2**31), 511), 0xFFFF00FF),
        ((-256, 4096 + 17, -129), 0xFF00117F),
    ],
)
def test_fill_colour_takes_the_low_8_bits_and_is_always_opaque(tmp_path, rgb, expected):
    out = tmp_path / "c.png"
    assert avatar(out, rgb=rgb) == "NoError"
    px = rgba(out)
    for y, x in [(3, 50), (50, 5), (90, 40)]:
        assert argb(px[y, x]) == expected


def test_rgb_may_be_a_list_that_the_binding_copies(tmp_path):
    a, b = tmp_path / "array.png", tmp_path / "list.png"
    assert avatar(a) == "NoError"
    assert code_name(lib.CreateAvatarFromInitials(str(b), "AB", FAMILY, 40, 100, list(BLUE))) == \
        "NoError"
    np.testing.assert_array_equal(rgba(a), rgba(b))


def test_family_names_match_without_regard_to_case_only(tmp_path):
    """The calls are the contract: a family named in another case is found by name, never through
    the generic fallback (which may draw the very same pixels)."""
    reference = tmp_path / "ref.png"
    assert avatar(reference) == "NoError"
    for name in ["dejavu sans", "DEJAVU SANS", "DeJaVu SaNs"]:
        with vp.trace() as calls:
            assert avatar(tmp_path / "x.png", family=name) == "NoError"
        assert "GdipGetGenericFontFamilySansSerif" not in calls, name
        np.testing.assert_array_equal(rgba(tmp_path / "x.png"), rgba(reference))


@pytest.mark.parametrize("family", ["No Such Family 4711", None, "", "DejaVu", "DejaVu Sans ",
                                    "sans-serif", "Sans"])
def test_unknown_or_null_family_falls_back_to_the_generic_sans_serif(tmp_path, family):
    """The calls are the contract: each call asks for the generic family once, inside its own
    session."""
    family = ffi.NULL if family is None else family
    for i in range(2):  # twice in a row: each call asks for the generic family in its session
        out = tmp_path / f"f{i}.png"
        with vp.trace() as calls:
            assert avatar(out, family=family) == "NoError"
        assert calls.count("GdipGetGenericFontFamilySansSerif") == 1
        assert calls[0] == "GdiplusStartup" and calls[-1] == "GdiplusShutdown"
        assert white_mask(rgba(out)).sum() > 100
    np.testing.assert_array_equal(rgba(tmp_path / "f0.png"), rgba(tmp_path / "f1.png"))


@pytest.mark.skipif(not shutil.which("fc-match"), reason="fontconfig's tools are not installed")
def test_fallback_text_is_in_fontconfigs_sans_serif_family(tmp_path):
    generic = subprocess.run(["fc-match", "-f", "%{family[0]}", "sans-serif"], capture_output=True,
                             text=True, check=True).stdout
    assert avatar(tmp_path / "named.png", family=generic) == "NoError"
    assert avatar(tmp_path / "fallback.png", family="No Such Family") == "NoError"
    np.testing.assert_array_equal(rgba(tmp_path / "named.png"), rgba(tmp_path / "fallback.png"))


# ---------------------------------------------------------------------------------------------
# Text.

SCRIPTS = {
    "latin": "AB",
    "latin-diacritics": "ÉÅ",
    "greek": "ΩΣ",
    "cyrillic": "ЖЯ",
    "arabic": "مر",
    "hebrew": "שם",
    "devanagari": "जय",
    "cjk": "山田",
    "emoji-non-bmp": "\U0001F600",
    "mixed": "A\U0001F600Ж",
}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_initials_in_many_scripts_are_drawn(tmp_path, name):
    out = tmp_path / "s.png"
    assert avatar(out, initials=SCRIPTS[name], size=128, font_size=48) == "NoError"
    assert glyph_mask(rgba(out)).sum() > 50


def test_a_surrogate_pair_is_one_character_and_a_lone_surrogate_is_a_replacement(tmp_path):
    cases = {"pair": "\U0001F600", "lone": "\ud83d", "replacement": "\ufffd", "two": "\ufffd\ufffd"}
    px = {}
    for name, text in cases.items():
        assert avatar(tmp_path / f"{name}.png", initials=text, size=128, font_size=48) == "NoError"
        px[name] = rgba(tmp_path / f"{name}.png")
    np.testing.assert_array_equal(px["lone"], px["replacement"])
    assert not np.array_equal(px["pair"], px["two"])
    assert not np.array_equal(px["pair"], px["replacement"])


@pytest.mark.parametrize(
    "initials, fewest, most",
    [("AB", 1, 1), ("A\nB", 2, 2), ("AB\nCD\nEF", 3, 3), ("ABC DEF", 2, 2), ("ABCDEFGHIJ", 2, 4)],
    ids=["one-line", "newline", "three-lines", "wraps-at-space", "wraps-inside-a-long-word"],
)
def test_lines_wrap_within_the_square(tmp_path, initials, fewest, most):
    out = tmp_path / "w.png"
    assert avatar(out, initials=initials, font_size=30, size=100) == "NoError"
    assert fewest <= row_bands(glyph_mask(rgba(out))) <= most


def test_text_wider_than_the_square_is_still_drawn_and_clipped_to_it(tmp_path):
    out = tmp_path / "wide.png"
    assert avatar(out, initials="W" * 12, font_size=60, size=100) == "NoError"
    assert glyph_mask(rgba(out)).sum() > 500


def test_text_covers_the_corners_only_where_glyphs_are(tmp_path):
    # A very large letter spills over the disc into the transparent corners, in white.
    out = tmp_path / "big.png"
    assert avatar(out, initials="M", font_size=150, size=100) == "NoError"
    px = rgba(out)
    outside = radius_map(100) > 51
    assert np.any(outside & white_mask(px))
    spilled = px[outside & (px[..., 3] > 0)]
    assert np.all(spilled[:, :3] >= 250)  # only white reaches there


# ---------------------------------------------------------------------------------------------
# Failures leave the file system as it was.

FAILURES = [
    ("size-0", dict(size=0), "GraphicsDrawingFailedError"),
    ("size-negative", dict(size=-7), "GraphicsDrawingFailedError"),
    ("font-size-0", dict(font_size=0), "GraphicsDrawingFailedError"),
    ("font-size-negative", dict(font_size=-12), "GraphicsDrawingFailedError"),
    ("font-size-0-unknown-family", dict(font_size=0, family="No Such"),
     "GraphicsDrawingFailedError"),
    ("null-initials", dict(initials=ffi.NULL), "GraphicsDrawingFailedError"),
    ("null-rgb", dict(rgb=ffi.NULL), "GraphicsDrawingFailedError"),
]


@pytest.mark.parametrize("kwargs, code", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failed_drawing_touches_no_file(tmp_path, kwargs, code):
    existing = tmp_path / "keep.png"
    existing.write_bytes(b"earlier bytes")
    assert avatar(existing, **kwargs) == code
    assert avatar(tmp_path / "new.png", **kwargs) == code
    assert existing.read_bytes() == b"earlier bytes"
    assert sorted(os.listdir(tmp_path)) == ["keep.png"]


def test_folder_that_does_not_exist_is_a_failed_save(tmp_path):
    assert avatar(tmp_path / "missing" / "a.png") == "SaveBitmapFailedError"
    assert avatar(None) == "SaveBitmapFailedError"
    assert list(tmp_path.iterdir()) == []


def test_no_png_encoder_uses_no_parameter_and_touches_nothing(tmp_path):
    """The order of these calls is the contract: without a PNG encoder only the session and the
    encoder lookup run, before any parameter is read."""
    existing = tmp_path / "keep.png"
    existing.write_bytes(b"earlier bytes")
    with vp.encoder_hidden("image/png"), vp.trace() as calls:
        # Null everywhere: nothing is read before the encoder is found.
        code = lib.CreateAvatarFromInitials(ffi.NULL, ffi.NULL, ffi.NULL, 40, 100, ffi.NULL)
        assert code_name(code) == "GetEncoderFailedError"
        assert avatar(existing) == "GetEncoderFailedError"
    frame = ["GdiplusStartup", "GdipGetImageEncodersSize", "GdipGetImageEncoders",
             "GdiplusShutdown"]
    assert calls == frame * 2
    assert existing.read_bytes() == b"earlier bytes" and os.listdir(tmp_path) == ["keep.png"]


@pytest.mark.parametrize("font_size, size", [(2**31, 100), (40, 2**31), (-(2**31) - 1, 100),
                                             (40, 2**64)])
def test_sizes_beyond_32_bits_are_refused_by_the_binding(tmp_path, font_size, size):
    """The calls are the contract: the binding refuses the value before any platform call."""
    with vp.trace() as calls, pytest.raises(OverflowError):
        lib.CreateAvatarFromInitials(str(tmp_path / "a.png"), "AB", FAMILY, font_size, size,
                                     ffi.new("int[3]", list(BLUE)))
    assert calls == [] and list(tmp_path.iterdir()) == []


def test_huge_font_sizes_fail_or_draw_but_never_hang(tmp_path):
    for font_size in (2**24, 2**31 - 1, 40000, 5000):
        code = avatar(tmp_path / "h.png", font_size=font_size, size=64)
        assert code in ("NoError", "GraphicsDrawingFailedError"), font_size
    assert avatar(tmp_path / "h.png", font_size=5000, size=64) == "NoError"


# ---------------------------------------------------------------------------------------------
# The frame: order of the calls, the generic family at most once, release in reverse.

MAKE = ["GdiplusStartup", "GdipGetImageEncodersSize", "GdipGetImageEncoders",
        "GdipAlloc", "GdipCreateBitmapFromScan0", "GdipAlloc", "GdipGetImageGraphicsContext",
        "GdipAlloc", "GdipCreateSolidFill", "GdipFillEllipseI"]
DRAW = ["GdipAlloc", "GdipCreateStringFormat", "GdipSetStringFormatAlign",
        "GdipSetStringFormatLineAlign", "GdipAlloc", "GdipCreateSolidFill", "GdipDrawString"]
RELEASE_DRAWN = ["GdipDeleteBrush", "GdipFree", "GdipDeleteStringFormat", "GdipFree",
                 "GdipDeleteFont", "GdipFree"]
RELEASE_MADE = ["GdipDeleteBrush", "GdipFree", "GdipDeleteGraphics", "GdipFree",
                "GdipDisposeImage", "GdipFree", "GdiplusShutdown"]


@pytest.mark.parametrize(
    "family, font_size, font_calls",
    [
        (FAMILY, 40, ["GdipCreateFontFamilyFromName", "GdipCreateFont"]),
        ("No Such", 40, ["GdipCreateFontFamilyFromName", "GdipGetGenericFontFamilySansSerif",
                         "GdipCreateFont"]),
        # The named family refuses the size: one more try with the generic family.
        (FAMILY, 0, ["GdipCreateFontFamilyFromName", "GdipCreateFont",
                     "GdipGetGenericFontFamilySansSerif", "GdipCreateFont"]),
        # The generic family refuses it too and gets its second, identical try; asked once.
        ("No Such", 0, ["GdipCreateFontFamilyFromName", "GdipGetGenericFontFamilySansSerif",
                        "GdipCreateFont", "GdipCreateFont"]),
    ],
    ids=["named", "fallback", "named-refuses-size", "both-refuse-size"],
)
def test_calls_in_order_and_released_in_reverse(tmp_path, family, font_size, font_calls):
    """The order of these calls is the contract: each object is made once, and released in
    reverse order of making."""
    with vp.trace() as calls:
        code = avatar(tmp_path / "a.png", family=family, font_size=font_size)
    font = ["GdipAlloc"] + font_calls + ["GdipDeleteFontFamily"]
    if font_size > 0:
        assert code == "NoError"
        expected = MAKE + font + DRAW + ["GdipSaveImageToFile"] + RELEASE_DRAWN + RELEASE_MADE
    else:
        assert code == "GraphicsDrawingFailedError"
        expected = MAKE + font + DRAW + RELEASE_DRAWN + RELEASE_MADE
    assert calls == expected


def test_a_failed_fill_makes_no_font_and_releases_what_it_made(tmp_path):
    """The order of these calls is the contract: a failed fill stops the drawing and releases in
    reverse."""
    with vp.trace() as calls:
        assert avatar(tmp_path / "a.png", size=0) == "GraphicsDrawingFailedError"
    assert calls == MAKE + RELEASE_MADE


FAULTS = [
    # operation, times, family, result, where the text lies ("centre", "top-left", "left", None)
    ("GdipFillEllipseI", 1, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipDrawString", 1, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipSaveImageToFile", 1, FAMILY, "SaveBitmapFailedError", None),
    ("GdipAlloc", 1, FAMILY, "GraphicsDrawingFailedError", None),  # the bitmap's object
    ("GdipAlloc", 2, FAMILY, "GraphicsDrawingFailedError", None),  # and the context's
    ("GdipCreateBitmapFromScan0", 1, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipGetImageGraphicsContext", 1, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipCreateSolidFill", 1, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipCreateFontFamilyFromName", 1, FAMILY, "NoError", "centre"),
    ("GdipCreateFont", 1, FAMILY, "NoError", "centre"),
    ("GdipCreateFont", 2, FAMILY, "GraphicsDrawingFailedError", None),
    ("GdipGetGenericFontFamilySansSerif", 1, FAMILY, "NoError", "centre"),
    ("GdipGetGenericFontFamilySansSerif", 1, "No Such", "GraphicsDrawingFailedError", None),
    ("GdipCreateStringFormat", 1, FAMILY, "NoError", "top-left"),
    ("GdipSetStringFormatAlign", 1, FAMILY, "NoError", "left"),
]


@pytest.mark.parametrize("operation, times, family, code, text", [f for f in FAULTS],
                         ids=[f"{f[0]}x{f[1]}-{f[2]}" for f in FAULTS])
def test_injected_failures(tmp_path, operation, times, family, code, text):
    existing = tmp_path / "a.png"
    existing.write_bytes(b"earlier bytes")
    vp.fail_next(operation, times, "GenericError")
    assert avatar(existing, family=family) == code
    if text is None:
        assert existing.read_bytes() == b"earlier bytes"
    else:
        ys, xs = np.nonzero(white_mask(rgba(existing)))
        cx, cy = xs.mean(), ys.mean()
        assert {"centre": abs(cx - 50) < 4 and abs(cy - 50) < 4,
                "top-left": cx < 35 and cy < 35,
                "left": cx < 35 and abs(cy - 50) < 4}[text], (cx, cy)
    assert os.listdir(tmp_path) == ["a.png"]


# ---------------------------------------------------------------------------------------------
# Threads and silence.

THREAD_CASES = [("AB", FAMILY, 40, 100), ("Жя", "No Such", 30, 64), ("مر", FAMILY, 60, 128),
                ("\U0001F600x", ffi.NULL, 50, 128), ("WWWW WWWW", FAMILY, 30, 90),
                ("Ωμ", "dejavu sans", 20, 48)]


def test_eight_threads_draw_the_same_pictures_as_one(tmp_path):
    reference = []
    for i, (text, family, font_size, size) in enumerate(THREAD_CASES):
        assert avatar(tmp_path / f"ref{i}.png", text, family, font_size, size) == "NoError"
        reference.append(rgba(tmp_path / f"ref{i}.png"))
    threads_n, rounds = 8, 4
    failures = []
    barrier = threading.Barrier(threads_n)

    def work(t):
        barrier.wait()
        for r in range(rounds):
            for i, (text, family, font_size, size) in enumerate(THREAD_CASES):
                out = tmp_path / f"t{t}-{i}.png"
                code = avatar(out, text, family, font_size, size)
                if code != "NoError" or not np.array_equal(rgba(out), reference[i]):
                    failures.append((t, r, i, code))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


SILENT_SCRIPT = textwrap.dedent(
    """
    import sys
    from veltrane import ffi, lib
    out = sys.argv[1]
    rgb = ffi.new("int[3]", [1, 2, 3])
    codes = []
    for text, family, font_size, size in [("AB", "DejaVu Sans", 40, 100),
                                          ("\\ud800x", "No", 40, 64),
                                          ("\\U0001F600", ffi.NULL, 30, 64), ("x", "", 0, 64),
                                          ("x", "DejaVu Sans", 2**31 - 1, 64), ("y", "q", 9, 0)]:
        codes.append(lib.CreateAvatarFromInitials(out, text, family, font_size, size, rgb))
    codes.append(lib.CreateAvatarFromInitials(out, ffi.NULL, ffi.NULL, 40, 64, rgb))
    sys.exit(0 if codes[:3] == [lib.NoError] * 3 else 1)
    """
)


def _run_quietly(tmp_path, env):
    return subprocess.run([sys.executable, "-c", SILENT_SCRIPT, str(tmp_path / "s.png")],
                          capture_output=True, text=True, env=env, timeout=120)


def test_nothing_is_printed(tmp_path):
    done = _run_quietly(tmp_path, dict(os.environ))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_a_system_without_fonts_fails_the_text_quietly(tmp_path):
    (tmp_path / "no-fonts").mkdir()
    conf = tmp_path / "fonts.conf"
    conf.write_text(f"<?xml version='1.0'?>\n<fontconfig><dir>{tmp_path / 'no-fonts'}</dir>"
                    f"<cachedir>{tmp_path / 'cache'}</cachedir></fontconfig>\n")
    script = ("import sys; from veltrane import lib; "
              "print(lib.CreateAvatarFromInitials(sys.argv[1], 'AB', 'DejaVu Sans', 40, 64, "
              "[1, 2, 3]))")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "a.png")],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, FONTCONFIG_FILE=str(conf)))
    assert (done.stdout, done.stderr) == (f"{lib.GraphicsDrawingFailedError}\n", "")
    assert not (tmp_path / "a.png").exists()


def _dejavu_sans_file():
    return next(iter(sorted(pathlib.Path("/usr/share/fonts").rglob("DejaVuSans.ttf"))), None)


@pytest.mark.skipif(_dejavu_sans_file() is None, reason="DejaVuSans.ttf is not installed")
def test_a_font_that_breaks_after_it_was_listed_makes_pango_complain_to_no_one(tmp_path):
    # Listed while intact, replaced by a cut copy before its first use: Pango warns through GLib
    # when the font will not load, and that warning must not reach the terminal.
    fonts = tmp_path / "fonts"
    fonts.mkdir()
    shutil.copy(_dejavu_sans_file(), fonts / "DejaVuSans.ttf")
    conf = tmp_path / "fonts.conf"
    conf.write_text(f"<?xml version='1.0'?>\n<fontconfig><dir>{fonts}</dir>"
                    f"<cachedir>{tmp_path / 'cache'}</cachedir></fontconfig>\n")
    script = textwrap.dedent(
        """
        import os, pathlib, sys
        from veltrane import lib
        font, out = pathlib.Path(sys.argv[1]), sys.argv[2]
        listed = lib.CreateAvatarFromInitials(out, "A", "DejaVu Sans", 0, 64, [1, 2, 3])
        cut = font.with_suffix(".cut")
        cut.write_bytes(font.read_bytes()[:2000])
        os.replace(cut, font)
        drawn = lib.CreateAvatarFromInitials(out, "BA", "DejaVu Sans", 30, 64, [1, 2, 3])
        sys.exit(0 if listed == lib.GraphicsDrawingFailedError and drawn == lib.NoError else 1)
        """
    )
    done = subprocess.run([sys.executable, "-c", script, str(fonts / "DejaVuSans.ttf"),
                           str(tmp_path / "a.png")], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, FONTCONFIG_FILE=str(conf)))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
