"""Bitmaps made from GDI bitmap handles (GdipCreateBitmapFromHBITMAP) and the pixel locks
(GdipBitmapLockBits, GdipBitmapUnlockBits), through the platform library itself."""

import numpy as np
import pytest

from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from imagetools import indexed_dib_entry, mask_pattern
from platformtools import PIXEL_FORMATS, READ, USER_BUFFER, WRITE, live_icon, locked_bytes

pffi, plib = vp.ffi, vp.lib


def gdip_bitmap(hbm):
    out = pffi.new("void **")
    status = plib.GdipCreateBitmapFromHBITMAP(pffi.cast("void *", hbm), pffi.NULL, out)
    return status, out[0]


@pytest.mark.parametrize("bpp, fmt", [(1, "1bppIndexed"), (4, "4bppIndexed"),
                                      (8, "8bppIndexed"), (16, "16bppRGB555"),
                                      (24, "24bppRGB"), (32, "32bppRGB")])
def test_gdi_bitmaps_keep_their_format_and_bytes(session, bpp, fmt):
    w, h = 10, 3  # rows WORD-aligned in CreateBitmap's bits differ from DWORD-aligned ones
    rows = [bytes((y * 31 + i * 7) % 256 for i in range(vi.row_bytes(w, bpp))) for y in range(h)]
    hbm = vi.bitmap(w, h, bpp, b"".join(rows))
    status, image = gdip_bitmap(hbm)
    vi.delete_bitmap(hbm)  # the GDI+ bitmap has its own copy
    assert status == 0
    try:
        got = pffi.new("int32_t *")
        assert plib.GdipGetImagePixelFormat(image, got) == 0 and got[0] == PIXEL_FORMATS[fmt]
        used = (w * bpp) // 8  # whole bytes; for 32 bpp the fourth byte of each pixel too
        assert [r[:used] for r in _rows(locked_bytes(image, fmt), h)] == [r[:used] for r in rows]
    finally:
        plib.GdipDisposeImage(image)


def _rows(data: bytes, height: int):
    n = len(data) // height
    return [data[i * n:(i + 1) * n] for i in range(height)]


@pytest.mark.parametrize("handle", ["null", "deleted", "icon", "number"])
def test_a_bitmap_needs_a_live_bitmap_handle(session, handle):
    if handle == "deleted":
        h = vi.bitmap(2, 2, 32)
        vi.delete_bitmap(h)
    elif handle == "icon":
        h = live_icon()
    else:
        h = {"null": 0, "number": 0x1234_5678}[handle]
    try:
        status, image = gdip_bitmap(h)
        assert status != 0 and image == pffi.NULL
    finally:
        if handle == "icon":
            vi.destroy_icon(h)


@pytest.mark.parametrize("bpp, fmt", [(1, "1bppIndexed"), (4, "4bppIndexed"),
                                      (8, "8bppIndexed")])
def test_a_legacy_icon_entry_keeps_its_depth_and_palette(session, bpp, fmt):
    rng = np.random.default_rng(3)
    palette = [tuple(int(c) for c in rng.integers(0, 256, 3)) for _ in range(1 << bpp)]
    index = rng.integers(0, 1 << bpp, (6, 10))
    entry = indexed_dib_entry(index, bpp, palette, mask_pattern(10, 6))
    with vi.owned(vi.icon_from_resource(entry)) as icon:
        info = vi.ffi.new("ICONINFO *")
        assert vi.lib.GetIconInfo(vi.ffi.cast("void *", icon), info)
        try:
            status, image = gdip_bitmap(int(vi.ffi.cast("uintptr_t", info.hbmColor)))
            assert status == 0
            try:
                got = pffi.new("int32_t *")
                assert plib.GdipGetImagePixelFormat(image, got) == 0
                assert got[0] == PIXEL_FORMATS[fmt]
                colours = np.frombuffer(locked_bytes(image, "32bppARGB"), np.uint8)
                expected = np.array(palette, np.uint8)[index][..., ::-1]  # BGR
                assert np.array_equal(colours.reshape(6, 10, 4)[..., :3], expected)
            finally:
                plib.GdipDisposeImage(image)
        finally:
            vi.lib.DeleteObject(info.hbmColor)
            vi.lib.DeleteObject(info.hbmMask)


@pytest.fixture
def bitmap_24(session):
    w, h = 5, 4
    bits = b"".join(bytes((x * 40 + y * 9 + c * 3) % 256 for x in range(w) for c in range(3))
                    .ljust(vi.row_bytes(w, 24), b"\0") for y in range(h))
    hbm = vi.bitmap(w, h, 24, bits)
    status, image = gdip_bitmap(hbm)
    vi.delete_bitmap(hbm)
    assert status == 0
    yield image
    plib.GdipDisposeImage(image)


def lock(image, rect=(0, 0, 5, 4), flags=READ, fmt="24bppRGB", data=None):
    data = data if data is not None else pffi.new("BitmapData *")
    r = pffi.NULL if rect is None else pffi.new("Rect *", rect)
    return plib.GdipBitmapLockBits(image, r, flags, PIXEL_FORMATS[fmt], data), data


def test_a_read_lock_in_the_own_format_hands_out_the_storage_itself(bitmap_24):
    status, first = lock(bitmap_24)
    assert status == 0 and first.Stride >= 15
    pixels = pffi.buffer(first.Scan0, first.Stride * 4)[:]
    assert plib.GdipBitmapUnlockBits(bitmap_24, first) == 0
    status, second = lock(bitmap_24)
    assert status == 0 and second.Scan0 == first.Scan0
    assert plib.GdipBitmapUnlockBits(bitmap_24, second) == 0
    # Still readable after the unlock, and unchanged.
    assert pffi.buffer(first.Scan0, first.Stride * 4)[:] == pixels


def test_a_read_lock_in_another_format_converts(bitmap_24):
    own = locked_bytes(bitmap_24, "24bppRGB")
    argb = locked_bytes(bitmap_24, "32bppARGB")
    assert argb == b"".join(own[i:i + 3] + b"\xff" for i in range(0, len(own), 3))


def test_a_write_lock_writes_back_at_the_unlock(bitmap_24):
    status, data = lock(bitmap_24, (1, 1, 3, 2), READ | WRITE, "32bppARGB")
    assert status == 0
    for y in range(2):
        row = pffi.cast("uint8_t *", data.Scan0) + y * data.Stride
        for i in range(12):
            row[i] = 200 + y
    assert plib.GdipBitmapUnlockBits(bitmap_24, data) == 0
    rows = _rows(locked_bytes(bitmap_24, "24bppRGB"), 4)
    assert rows[1][3:12] == bytes([200]) * 9 and rows[2][3:12] == bytes([201]) * 9
    assert rows[1][:3] != bytes([200]) * 3 and rows[0][3:12] != bytes([200]) * 9


def test_a_lock_into_the_callers_buffer(bitmap_24):
    buf = pffi.new("uint8_t[]", 4 * 5 * 4)
    data = pffi.new("BitmapData *", {"Stride": 20, "Scan0": buf})
    status, data = lock(bitmap_24, flags=READ | USER_BUFFER, fmt="32bppARGB", data=data)
    assert status == 0 and data.Scan0 == pffi.cast("void *", buf)
    assert plib.GdipBitmapUnlockBits(bitmap_24, data) == 0
    assert pffi.buffer(buf)[:] == locked_bytes(bitmap_24, "32bppARGB")


def test_a_part_of_a_1bpp_bitmap_locks_at_any_column(session):
    w, h = 20, 2
    values = [[(x * x + 3 * y) % 5 < 2 for x in range(w)] for y in range(h)]
    hbm = vi.bitmap(w, h, 1, vi.pack_mask(w, h, values))
    status, image = gdip_bitmap(hbm)
    vi.delete_bitmap(hbm)
    assert status == 0
    try:
        status, data = lock(image, (3, 0, 11, 2), READ, "1bppIndexed")
        assert status == 0
        got = [[(pffi.cast("uint8_t *", data.Scan0)[y * data.Stride + x // 8] >> (7 - x % 8)) & 1
                for x in range(11)] for y in range(h)]
        assert plib.GdipBitmapUnlockBits(image, data) == 0
        assert got == [[int(v) for v in row[3:14]] for row in values]
    finally:
        plib.GdipDisposeImage(image)


@pytest.mark.parametrize("rect, flags, fmt", [
    ((-1, 0, 2, 2), READ, "24bppRGB"), ((0, 0, 0, 2), READ, "24bppRGB"),
    ((4, 0, 2, 1), READ, "24bppRGB"), ((0, 3, 1, 2), READ, "24bppRGB"),
    (None, READ, "24bppRGB"), ((0, 0, 5, 4), 0, "24bppRGB"), ((0, 0, 5, 4), 8, "24bppRGB"),
    ((0, 0, 5, 4), READ, "8bppIndexed"),
])
def test_a_lock_outside_or_malformed_fails(bitmap_24, rect, flags, fmt):
    status, _ = lock(bitmap_24, rect, flags, fmt)
    assert status == 2
    assert plib.GdipBitmapUnlockBits(bitmap_24, pffi.new("BitmapData *")) != 0


def test_a_locked_bitmap_cannot_be_locked_again_nor_unlocked_twice(bitmap_24):
    status, data = lock(bitmap_24)
    assert status == 0
    assert lock(bitmap_24)[0] != 0
    assert plib.GdipBitmapLockBits(bitmap_24, pffi.new("Rect *", (0, 0, 1, 1)), READ,
                                   PIXEL_FORMATS["24bppRGB"], pffi.NULL) != 0
    assert plib.GdipBitmapUnlockBits(bitmap_24, pffi.NULL) != 0
    assert plib.GdipBitmapUnlockBits(bitmap_24, data) == 0
    assert plib.GdipBitmapUnlockBits(bitmap_24, data) != 0
