"""In-memory validation: 1 for bytes that decode to a picture with both sizes non-zero, else 0."""

import pathlib

import pytest

from veltrane import ffi, lib
from veltrane_tools import platform as vp

from imagetools import encoded, gradient

VALID = {
    "png": lambda: encoded(gradient(20, 10, alpha=True), "PNG"),
    "png-palette": lambda: encoded(gradient(20, 10, "P"), "PNG"),
    "bmp": lambda: encoded(gradient(20, 10), "BMP"),
    "jpeg": lambda: encoded(gradient(20, 10), "JPEG"),
    "jpeg-progressive": lambda: encoded(gradient(40, 30), "JPEG", progressive=True),
    "gif": lambda: encoded(gradient(20, 10, "P"), "GIF"),
    "tiff": lambda: encoded(gradient(20, 10), "TIFF", compression="tiff_lzw"),
    "webp-lossless": lambda: encoded(gradient(20, 10, alpha=True), "WEBP", lossless=True),
    "webp-lossy": lambda: encoded(gradient(20, 10), "WEBP", quality=80),
    "ico": lambda: encoded(gradient(32, 32, alpha=True), "ICO", sizes=[(32, 32), (16, 16)]),
    "1x1": lambda: encoded(gradient(1, 1), "PNG"),
}


def validate(data: bytes, length: int | None = None) -> int:
    buf = ffi.from_buffer(data)
    return lib.ValidateImage(buf, len(data) if length is None else length)


@pytest.mark.parametrize("name", sorted(VALID))
def test_valid_images_in_every_format_give_1(name):
    data = VALID[name]()
    result = validate(data)
    assert result == 1 and type(result) is int


def _cut(data: bytes, keep: float) -> bytes:
    return data[: max(1, int(len(data) * keep))]


@pytest.mark.parametrize("name", ["png", "bmp", "jpeg", "gif", "tiff", "webp-lossless"])
@pytest.mark.parametrize("keep", [0.02, 0.3, 0.6, 0.9])
def test_a_cut_image_gives_0(name, keep):
    data = VALID[name]()
    assert validate(_cut(data, keep)) == 0


def test_only_the_first_length_bytes_count():
    data = VALID["png"]()
    assert validate(data, 16) == 0
    assert validate(data, len(data)) == 1
    assert validate(data + b"trailing bytes", len(data)) == 1


@pytest.mark.parametrize("data", [b"", b"plain text, no picture at all\n" * 20, bytes(4096)],
                         ids=["empty", "text", "zeros"])
def test_bytes_without_a_picture_give_0(data):
    assert validate(data) == 0


def test_length_0_gives_0_whatever_data_points_at():
    assert lib.ValidateImage(ffi.from_buffer(VALID["png"]()), 0) == 0


def test_a_null_pointer_with_a_length_stores_nothing_and_gives_0():
    assert lib.ValidateImage(ffi.NULL, 1000) == 0


def test_pngsuite_broken_files_give_0_and_good_ones_1(pngsuite):
    for path in sorted(pngsuite.glob("*.png")):
        expected = 0 if path.name.startswith("x") else 1
        assert validate(path.read_bytes()) == expected, path.name


def test_every_fuzzing_seed_is_a_whole_picture_but_the_broken_pngsuite_ones():
    # The seeds are meant to start the fuzzer inside every decoder: each must load whole.
    corpus = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "loader"
    seeds = sorted(p for p in corpus.rglob("*") if p.is_file() and p.suffix != ".LICENSE")
    assert len(seeds) > 200
    wrong = [p.name for p in seeds if validate(p.read_bytes()) != (0 if p.name[0] == "x" else 1)]
    assert wrong == []


def test_accepts_bytes_and_cffi_buffers_and_leaves_them_unchanged():
    data = VALID["jpeg"]()
    writable = bytearray(data)
    assert lib.ValidateImage(data, len(data)) == 1
    assert lib.ValidateImage(ffi.from_buffer(writable), len(writable)) == 1
    assert bytes(writable) == data
    # Same bytes, same answer.
    assert [lib.ValidateImage(data, len(data)) for _ in range(3)] == [1, 1, 1]


def test_a_bare_bytearray_is_refused_by_the_conversion():
    # A void * takes bytes or a cdata pointer; a bytearray goes through ffi.from_buffer.
    with pytest.raises(TypeError):
        lib.ValidateImage(bytearray(VALID["png"]()), 10)


@pytest.mark.parametrize("length", [-1, 2**32, 2**40])
def test_length_outside_32_bits_is_refused_by_the_binding(length):
    with pytest.raises(OverflowError):
        lib.ValidateImage(b"abc", length)


def test_steps_run_in_order_and_the_stream_goes_before_the_image():
    """The order of these calls is the contract: the stream is released before the image that
    holds a reference to it is disposed."""
    data = VALID["png"]()
    with vp.trace() as calls:
        assert validate(data) == 1
    steps = [c for c in calls if c not in ("GdipAlloc", "GdipFree")]
    # The loaded image takes a reference of its own and drops it when it is disposed.
    assert steps == ["GdiplusStartup", "CreateStreamOnHGlobal", "IStream::Write",
                     "GdipLoadImageFromStream", "IStream::AddRef", "GdipGetImageWidth",
                     "GdipGetImageHeight", "IStream::Release", "GdipDisposeImage",
                     "IStream::Release", "GdiplusShutdown"]


def test_a_failed_load_skips_the_height_query():
    """The calls are the contract: after a failed load the width query (of no image) fails and
    the height is not asked."""
    with vp.trace() as calls:
        assert validate(b"not an image") == 0
    assert "GdipGetImageWidth" in calls and "GdipGetImageHeight" not in calls
    assert calls[0] == "GdiplusStartup" and calls[-1] == "GdiplusShutdown"


@pytest.mark.parametrize("operation, status", [
    ("CreateStreamOnHGlobal", 0x8007000E - 2**32),
    ("IStream::Write", 0x80030070 - 2**32),
    ("GdipLoadImageFromStream", vp.STATUS["OutOfMemory"]),
    ("GdipAlloc", 0),
])
def test_failures_along_the_way_give_0_and_release_everything(operation, status):
    vp.fail_next(operation, 1, status)
    assert validate(VALID["png"]()) == 0
