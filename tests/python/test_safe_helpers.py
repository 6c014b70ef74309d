"""The safe forms of the four functions in veltrane_tools: validate, convert, avatar and
icon_bytes take their lengths from the objects they are given, check what the C functions
would read past or misread, and raise VeltraneError (with the code and its sentence), ValueError
or TypeError instead of returning a code or crashing."""

from __future__ import annotations

import array
import mmap
import os
import pathlib

import numpy as np
import pytest

import veltrane_tools as vt
from veltrane import lib
from veltrane_tools import icons
from veltrane_tools import platform as vp

from imagetools import encoded, gradient, rgba
from platformtools import E_FAIL

PNG = encoded(gradient(20, 12, alpha=True), "PNG")
# Trailing bytes after the end do not fail a load: padding to a multiple of 4 keeps it valid.
PNG4 = PNG + bytes(-len(PNG) % 4)


def _every_other_byte(data: bytes) -> memoryview:
    """A view that is not contiguous: the picture's bytes with a stray byte after each."""
    spread = bytearray(2 * len(data))
    spread[::2] = data
    spread[1::2] = b"\xff" * len(data)
    return memoryview(bytes(spread))[::2]


# ---- validate --------------------------------------------------------------------------

BYTES_LIKE = {
    "bytes": lambda: PNG,
    "bytearray": lambda: bytearray(PNG),
    "memoryview": lambda: memoryview(PNG),
    "array of 32-bit ints": lambda: array.array("I", PNG4),
    "numpy array of 16-bit ints": lambda: np.frombuffer(PNG4, dtype=np.uint16),
    "2-D numpy array": lambda: np.frombuffer(PNG4, dtype=np.uint8).reshape(4, -1),
    "view with a step": lambda: _every_other_byte(PNG),
}


@pytest.mark.parametrize("kind", BYTES_LIKE)
def test_validate_takes_any_bytes_like_object_whole(kind):
    data = BYTES_LIKE[kind]()
    assert vt.validate(data) is True
    assert vt.image_size(data) == (20, 12)


def test_validate_reads_a_mapped_file(tmp_path):
    path = tmp_path / "a.png"
    path.write_bytes(PNG)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert vt.validate(mapped) is True


@pytest.mark.parametrize("data", [
    b"",
    PNG[:-20],                     # cut inside the last chunks
    memoryview(PNG)[:60],          # a view shorter than its object: the view's length counts
    b"\x89PNG\r\n\x1a\n" + bytes(100),
    b"not a picture" * 100,
], ids=["empty", "cut", "short view", "signature only", "text"])
def test_validate_says_false_for_bytes_that_hold_no_whole_picture(data):
    assert vt.validate(data) is False


@pytest.mark.parametrize("value, error", [
    ("a string", TypeError), (None, TypeError), (12, TypeError), ([0x89, 0x50], TypeError),
])
def test_validate_refuses_what_is_not_bytes(value, error):
    with pytest.raises(error):
        vt.validate(value)


# ---- convert ---------------------------------------------------------------------------

@pytest.fixture
def bmp(tmp_path) -> pathlib.Path:
    path = tmp_path / "source.bmp"
    path.write_bytes(encoded(gradient(9, 7), "BMP"))
    return path


@pytest.mark.parametrize("form", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_convert_takes_paths_in_every_form(tmp_path, bmp, form):
    target = tmp_path / "out.png"
    assert vt.convert(form(bmp), form(target)) is None
    assert np.array_equal(rgba(target), rgba(bmp))


def test_convert_takes_file_names_that_are_not_utf8(tmp_path, bmp):
    target = pathlib.Path(os.fsdecode(bytes(tmp_path) + b"/caf\xe9.png"))
    vt.convert(bmp, target)
    assert os.listdir(bytes(tmp_path)).count(b"caf\xe9.png") == 1


@pytest.mark.parametrize("source, target_name, code", [
    ("missing.bmp", "out.png", lib.SaveImageFailedError),
    ("notes.txt", "out.png", lib.SaveImageFailedError),
    ("source.bmp", "no-folder/out.png", lib.SaveImageFailedError),
])
def test_a_failed_conversion_raises_with_the_code_and_its_meaning(tmp_path, bmp, source,
                                                                  target_name, code):
    (tmp_path / "notes.txt").write_text("no picture\n")
    with pytest.raises(vt.VeltraneError) as caught:
        vt.convert(tmp_path / source, tmp_path / target_name)
    e = caught.value
    assert (e.code, e.name, e.function) == (code, vt.code_name(code), "SaveBitmapAsPng")
    assert e.meaning == vt.describe(code) and e.meaning in str(e)
    assert not (tmp_path / target_name).exists()


@pytest.mark.parametrize("which", ["source", "target"])
def test_a_nul_in_a_path_is_refused_before_anything_is_written(tmp_path, bmp, which):
    # The C function would read up to the NUL and write "out.png" instead of the named file.
    paths = {"source": bmp, "target": tmp_path / "out.png"}
    paths[which] = str(paths[which]) + "\0.jpg"
    with pytest.raises(ValueError, match="NUL"):
        vt.convert(paths["source"], paths["target"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["source.bmp"]


@pytest.mark.parametrize("value", [None, 3, object()])
def test_convert_refuses_what_is_not_a_path(tmp_path, bmp, value):
    with pytest.raises(TypeError):
        vt.convert(value, tmp_path / "out.png")


# ---- avatar ----------------------------------------------------------------------------

def disc_colour(path: pathlib.Path) -> tuple[int, int, int, int]:
    px = rgba(path)
    return tuple(int(v) for v in px[2, px.shape[1] // 2])


@pytest.mark.parametrize("rgb", [[51, 102, 153], (51, 102, 153), np.array([51, 102, 153]),
                                 np.array([51, 102, 153], dtype=np.uint8), range(51, 154, 51)],
                         ids=["list", "tuple", "numpy ints", "numpy bytes", "range"])
def test_avatar_takes_three_ints_in_any_sequence(tmp_path, rgb):
    out = tmp_path / "a.png"
    assert vt.avatar(out, "AB", "DejaVu Sans", 20, 48, rgb) is None
    assert disc_colour(out) == (51, 102, 153, 255)


@pytest.mark.parametrize("rgb, error", [
    ([10], ValueError),                 # the C function would read two ints past the list
    ([1, 2], ValueError),
    ([1, 2, 3, 4], ValueError),
    ([256, 0, 0], ValueError),          # the C function keeps the low 8 bits: another colour
    ([0, -1, 0], ValueError),
    ([0, 0, 2**40], ValueError),
    (["1", 2, 3], TypeError),
    ([1.5, 2, 3], TypeError),
    ([True, 0, 0], TypeError),
    (7, TypeError),
], ids=["one", "two", "four", "256", "negative", "huge", "str", "float", "bool", "int"])
def test_avatar_refuses_anything_but_three_ints_from_0_to_255(tmp_path, rgb, error):
    with pytest.raises(error):
        vt.avatar(tmp_path / "a.png", "AB", None, 20, 48, rgb)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, error", [
    ({"initials": "A\0B"}, ValueError),
    ({"font": "DejaVu\0 Sans"}, ValueError),
    ({"path": "a.png\0.jpg"}, ValueError),
    ({"initials": b"AB"}, TypeError),
    ({"font": 12}, TypeError),
    ({"size": 2**31}, ValueError),
    ({"font_size": -(2**31) - 1}, ValueError),
    ({"size": 48.0}, TypeError),
], ids=["nul initials", "nul font", "nul path", "bytes initials", "int font", "size too big for C",
        "font size too small for C", "float size"])
def test_avatar_refuses_text_and_numbers_that_the_function_would_misread(tmp_path, args, error):
    call = {"path": tmp_path / "a.png", "initials": "AB", "font": None, "font_size": 20,
            "size": 48, "rgb": [1, 2, 3]}
    call.update(args)
    if isinstance(call["path"], str):
        call["path"] = tmp_path / call["path"]
    with pytest.raises(error):
        vt.avatar(**call)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("size, target, code", [
    (0, "a.png", lib.GraphicsDrawingFailedError),
    (16385, "a.png", lib.GraphicsDrawingFailedError),  # past 2^28 pixels
    (48, "no-folder/a.png", lib.SaveBitmapFailedError),
])
def test_a_failed_avatar_raises_with_the_code(tmp_path, size, target, code):
    with pytest.raises(vt.VeltraneError) as caught:
        vt.avatar(tmp_path / target, "AB", None, 20, size, [1, 2, 3])
    assert (caught.value.code, caught.value.function) == (code, "CreateAvatarFromInitials")
    assert list(tmp_path.iterdir()) == []


def test_avatar_defaults_fit_the_text_and_take_the_colour_from_the_initials(tmp_path):
    out = tmp_path / "a.png"
    vt.avatar(os.fspath(out).encode(), "AL")
    assert rgba(out).shape == (128, 128, 4)
    assert disc_colour(out) == (*vt.color_from_name("AL"), 255)


# ---- icon_bytes ------------------------------------------------------------------------

@pytest.fixture
def icon_24():
    with icons.owned(icons.icon_from_png(encoded(gradient(24, 24, alpha=True), "PNG"))) as h:
        yield h


@pytest.mark.parametrize("mime, error", [("image/png\0.bmp", ValueError), (b"image/png", TypeError),
                                         (None, TypeError)])
def test_icon_bytes_refuses_a_mime_type_the_function_would_misread(icon_24, mime, error):
    with pytest.raises(error):
        vt.icon_bytes(icon_24, mime)


def test_icon_bytes_after_a_failed_read_raise_and_release_the_buffer(icon_24):
    # The buffer is handed over before the read: it is released all the same.
    vp.fail_next("IStream::Read", 1, E_FAIL)
    with pytest.raises(vt.VeltraneError) as caught:
        vt.icon_bytes(icon_24)
    assert caught.value.code == lib.ReadStreamFailedError
    assert vt.icon_bytes(icon_24).startswith(b"\x89PNG")
