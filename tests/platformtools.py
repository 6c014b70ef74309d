"""Helpers shared by the tests that call the platform library directly: HRESULT values, the
pixel formats, reading a bitmap's pixels through a lock, a small icon handle, and text laid out
whole."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from veltrane_tools import icons as vi
from veltrane_tools import platform as vp


def hresult(value: int) -> int:
    return value - (1 << 32) if value & 0x80000000 else value


E_FAIL = hresult(0x80004005)
E_OUTOFMEMORY = hresult(0x8007000E)
E_NOINTERFACE = hresult(0x80004002)
E_NOTIMPL = hresult(0x80004001)
E_POINTER = hresult(0x80004003)
STG_E_INVALIDFUNCTION = hresult(0x80030001)
STG_E_INVALIDPOINTER = hresult(0x80030009)
STG_E_MEDIUMFULL = hresult(0x80030070)
STG_E_INVALIDFLAG = hresult(0x800300FF)

# The platform's pixel-format values, by their names less the "PixelFormat" prefix.
PIXEL_FORMATS = {
    "1bppIndexed": 0x00030101,
    "4bppIndexed": 0x00030402,
    "8bppIndexed": 0x00030803,
    "16bppGrayScale": 0x00101004,
    "16bppRGB555": 0x00021005,
    "16bppRGB565": 0x00021006,
    "16bppARGB1555": 0x00061007,
    "24bppRGB": 0x00021808,
    "32bppRGB": 0x00022009,
    "32bppARGB": 0x0026200A,
    "32bppPARGB": 0x000E200B,
    "48bppRGB": 0x0010300C,
    "64bppARGB": 0x0034400D,
    "64bppPARGB": 0x001C400E,
}

# Lock flags.
READ, WRITE, USER_BUFFER = 1, 2, 4


def pixel_format_size(fmt: str) -> int:
    """Bits a pixel, as the format's value carries them."""
    return (PIXEL_FORMATS[fmt] >> 8) & 0xFF


def locked_bytes(image, fmt: str = "32bppARGB") -> bytes:
    """Every pixel of a bitmap in `fmt`, rows top to bottom without padding, read through a
    lock of the whole bitmap."""
    ffi, lib = vp.ffi, vp.lib
    width, height = ffi.new("uint32_t *"), ffi.new("uint32_t *")
    assert lib.GdipGetImageWidth(image, width) == 0 and lib.GdipGetImageHeight(image, height) == 0
    rect = ffi.new("Rect *", (0, 0, width[0], height[0]))
    data = ffi.new("BitmapData *")
    assert lib.GdipBitmapLockBits(image, rect, READ, PIXEL_FORMATS[fmt], data) == 0
    try:
        row = width[0] * pixel_format_size(fmt) // 8
        base = int(ffi.cast("uintptr_t", data.Scan0))
        return b"".join(ffi.buffer(ffi.cast("char *", base + y * data.Stride), row)[:]
                        for y in range(height[0]))
    finally:
        assert lib.GdipBitmapUnlockBits(image, data) == 0


def live_icon() -> int:
    """A 4 by 4 icon with a 32-bit colour bitmap; the caller destroys it."""
    return vi.icon_from_bgra(4, 4, b"\x10\x20\x30\x40" * 16)


@contextlib.contextmanager
def laid_out_whole(whole: bool = True) -> Iterator[None]:
    """With `whole`, the next text drawn inside is laid out whole, as before the bound that lays
    out only as much as can show (the platform's diagnostics turn it off)."""
    if whole:
        vp.fail_next("bounding laid-out text", 1)
    try:
        yield
    finally:
        vp.fail_next("bounding laid-out text", 0)
