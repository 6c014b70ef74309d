"""Icon and bitmap handles for veltrane off Windows.

On Windows an icon handle comes from the system; elsewhere this module makes them with the
Win32 calls that veltrane's platform library provides, loading that library (it sits beside
the extension) with cffi's ABI mode. Handles are plain ints; hand one to veltrane as
``veltrane.ffi.cast("void *", handle)``::

    import veltrane_tools
    from veltrane_tools import icons

    with icons.owned(icons.icon_from_file("app.ico", 32)) as icon:
        png = veltrane_tools.icon_bytes(icon, "image/png")

Every handle made here must be destroyed (``destroy_icon``, ``delete_bitmap``, or the
``owned`` context manager): handles are counted, see ``live_gdi_handles``.

Bitmap bits follow GDI's CreateBitmap: rows top to bottom, each padded to a multiple of two
bytes (``row_bytes``). In a mask a set bit marks a transparent pixel.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable, Iterator

# One declaration of the platform library serves every Python helper.
from veltrane_tools import platform as _platform
from veltrane_tools.platform import LIBRARY_NAME, ffi, lib  # noqa: F401 (re-exported)

RESOURCE_VERSION = 0x00030000
LR_MONOCHROME = 0x00000001


def _handle(pointer, what: str) -> int:
    if pointer == ffi.NULL:
        raise OSError(f"{what} failed")
    return int(ffi.cast("uintptr_t", pointer))


def _pointer(handle: int):
    return ffi.cast("void *", handle)


def row_bytes(width: int, bit_count: int) -> int:
    """Bytes in one row of CreateBitmap's bits: whole pixels, padded to two bytes."""
    return (width * bit_count + 15) // 16 * 2


def pack_mask(width: int, height: int, transparent: Iterable) -> bytes:
    """A 1-bpp mask from `height` rows of `width` truthy values (true: transparent), or from
    one flat sequence of width * height values."""
    values = list(transparent)
    if values and hasattr(values[0], "__iter__"):
        values = [v for row in values for v in row]
    if len(values) != width * height:
        raise ValueError(f"the mask needs {width * height} values, got {len(values)}")
    stride = row_bytes(width, 1)
    out = bytearray(stride * height)
    for i, v in enumerate(values):
        if v:
            y, x = divmod(i, width)
            out[y * stride + x // 8] |= 0x80 >> (x % 8)
    return bytes(out)


def bitmap(width: int, height: int, bit_count: int, bits: bytes | None = None) -> int:
    """A GDI bitmap of 1, 4, 8, 16 (RGB555), 24 or 32 bits a pixel, from CreateBitmap's bits.
    Indexed bitmaps get a gray ramp for colours (1 bpp: black and white)."""
    if bits is not None and len(bits) < row_bytes(width, bit_count) * height:
        raise ValueError("too few bits for the bitmap")
    src = ffi.NULL if bits is None else ffi.from_buffer(bits)
    return _handle(lib.CreateBitmap(width, height, 1, bit_count, src), "CreateBitmap")


def delete_bitmap(handle: int) -> bool:
    return bool(lib.DeleteObject(_pointer(handle)))


def icon_from_bitmaps(colour: int | None, mask: int, *, cursor: bool = False,
                      hotspot: tuple[int, int] = (0, 0)) -> int:
    """An icon (or cursor) from bitmap handles, which it copies: the caller still deletes
    them. Without a colour bitmap the icon is monochrome and the mask holds the AND rows over
    the XOR rows, at twice the icon's height."""
    info = ffi.new("ICONINFO *")
    info.fIcon = 0 if cursor else 1
    info.xHotspot, info.yHotspot = hotspot
    info.hbmMask = _pointer(mask)
    info.hbmColor = ffi.NULL if colour is None else _pointer(colour)
    return _handle(lib.CreateIconIndirect(info), "CreateIconIndirect")


def icon_from_bgra(width: int, height: int, pixels: bytes, mask: bytes | None = None, *,
                   cursor: bool = False, hotspot: tuple[int, int] = (0, 0)) -> int:
    """An icon with a 32-bit colour bitmap: `pixels` holds width * height * 4 bytes, blue,
    green, red, alpha, rows top to bottom. `mask` is a 1-bpp AND mask (see pack_mask); none
    means every pixel opaque."""
    if len(pixels) != width * height * 4:
        raise ValueError(f"expected {width * height * 4} bytes of BGRA, got {len(pixels)}")
    colour = bitmap(width, height, 32, pixels)
    try:
        and_mask = bitmap(width, height, 1, mask)
        try:
            return icon_from_bitmaps(colour, and_mask, cursor=cursor, hotspot=hotspot)
        finally:
            delete_bitmap(and_mask)
    finally:
        delete_bitmap(colour)


def icon_from_resource(entry: bytes, *, cursor: bool = False, monochrome: bool = False) -> int:
    """An icon from the bytes of one .ico entry (a PNG, or a DIB with its AND mask); with
    cursor, from a cursor resource, whose first four bytes are the hot spot."""
    buf = ffi.from_buffer("uint8_t[]", entry)
    flags = LR_MONOCHROME if monochrome else 0
    return _handle(lib.CreateIconFromResourceEx(buf, len(entry), 0 if cursor else 1,
                                                RESOURCE_VERSION, 0, 0, flags),
                   "CreateIconFromResourceEx")


def icon_from_png(data: bytes) -> int:
    """An icon from PNG bytes, as an .ico file's PNG entry holds them."""
    return icon_from_resource(data)


def icon_from_file(path, width: int = 0, height: int | None = None) -> int:
    """The entry of an .ico or .cur file nearest to width by height (default: square), taken
    at its own size; 0 takes the largest entry. ValueError for a path with a null character,
    as open() gives."""
    height = width if height is None else height
    name = os.fsdecode(os.fspath(path))
    # The platform would read the name only up to the null: another file than the one asked.
    if "\0" in name:
        raise ValueError("embedded null character in path")
    handle = lib.vt_icon_load_file(name, width, height)
    return _handle(handle, f"loading an icon from {path!s}")


def destroy_icon(handle: int) -> bool:
    return bool(lib.DestroyIcon(_pointer(handle)))


def icon_info(handle: int) -> dict:
    """What GetIconInfo says of an icon: whether it is an icon (not a cursor), its hot spot,
    and whether it has a colour bitmap. The bitmaps GetIconInfo makes are deleted again."""
    info = ffi.new("ICONINFO *")
    if not lib.GetIconInfo(_pointer(handle), info):
        raise OSError("GetIconInfo failed")
    try:
        return {"is_icon": bool(info.fIcon), "hotspot": (info.xHotspot, info.yHotspot),
                "has_colour": info.hbmColor != ffi.NULL}
    finally:
        if info.hbmColor != ffi.NULL:
            lib.DeleteObject(info.hbmColor)
        lib.DeleteObject(info.hbmMask)


@contextlib.contextmanager
def owned(handle: int) -> Iterator[int]:
    """Destroys the icon handle when the block ends."""
    try:
        yield handle
    finally:
        destroy_icon(handle)


def live_gdi_handles() -> int:
    """GDI bitmap and icon handles alive now, over all threads."""
    return _platform.live_count("gdi_handles")


def encoder_mime_types() -> list[str]:
    """The MIME types of the platform's image encoders, in the platform's order: the values
    GetIconAsBytes accepts."""
    try:
        return list(_platform.encoders())
    except _platform.PlatformError:
        return []
