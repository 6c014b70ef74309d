"""GDI handles: bitmaps and icons made, inspected and destroyed through the typed handle table
(CreateBitmap, CreateIconIndirect, CreateIconFromResourceEx, GetIconInfo, DeleteObject,
DestroyIcon), and icons loaded from .ico and .cur files."""

import io
import struct

import numpy as np
import pytest
from PIL import Image

import veltrane_tools as vt
from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from imagetools import encoded, gradient, ico_file, rgba
from platformtools import live_icon

pffi, plib = vp.ffi, vp.lib


@pytest.mark.parametrize("width, height, planes, bits", [
    (0, 4, 1, 32), (4, 0, 1, 32), (-1, 4, 1, 32), (4, 4, 2, 32), (4, 4, 1, 2), (4, 4, 1, 0),
    (4, 4, 1, 64), (1 << 15, 1 << 14, 1, 32),
])
def test_create_bitmap_refuses_what_it_cannot_make(width, height, planes, bits):
    assert plib.CreateBitmap(width, height, planes, bits, pffi.NULL) == pffi.NULL
    assert vi.live_gdi_handles() == 0


def test_handles_are_deleted_only_by_their_own_call_and_only_once():
    bitmap, icon = vi.bitmap(2, 2, 32), live_icon()
    assert plib.DestroyIcon(pffi.cast("void *", bitmap)) == 0
    assert plib.DeleteObject(pffi.cast("void *", icon)) == 0
    assert vi.delete_bitmap(bitmap) and not vi.delete_bitmap(bitmap)
    assert vi.destroy_icon(icon) and not vi.destroy_icon(icon)
    assert vi.live_gdi_handles() == 0


def test_get_icon_info_makes_new_bitmaps_each_time(icon_32):
    before = vi.live_gdi_handles()
    info = vi.ffi.new("ICONINFO *")
    handles = []
    for _ in range(2):
        assert vi.lib.GetIconInfo(vi.ffi.cast("void *", icon_32), info)
        handles += [info.hbmMask, info.hbmColor]
    assert len(set(handles)) == 4 and vi.live_gdi_handles() == before + 4
    for h in handles:
        assert vi.lib.DeleteObject(h)
    assert vi.live_gdi_handles() == before


def test_create_icon_indirect_refuses_missing_or_mismatched_bitmaps():
    colour, mask, small = vi.bitmap(4, 4, 32), vi.bitmap(4, 4, 1), vi.bitmap(4, 3, 1)
    try:
        cases = [(colour, 0), (colour, small), (colour, colour + 1), (0, small),
                 (mask + 1, mask)]
        for c, m in cases:
            info = vi.ffi.new("ICONINFO *", {"fIcon": 1, "hbmColor": vi.ffi.cast("void *", c),
                                             "hbmMask": vi.ffi.cast("void *", m)})
            assert vi.lib.CreateIconIndirect(info) == vi.ffi.NULL, (c, m)
        assert plib.CreateIconIndirect(pffi.NULL) == pffi.NULL
    finally:
        for h in (colour, mask, small):
            vi.delete_bitmap(h)


@pytest.mark.parametrize("data", [b"", b"\0" * 3, b"garbage" * 10,
                                  b"\x89PNG\r\n\x1a\n" + b"\0" * 30,
                                  struct.pack("<IiiHH", 40, 4, 8, 1, 8) + b"\0" * 30])
@pytest.mark.parametrize("is_icon", [1, 0])
def test_create_icon_from_resource_refuses_broken_entries(data, is_icon):
    buf = pffi.new("uint8_t[]", data or b"\0")
    assert plib.CreateIconFromResourceEx(buf, len(data), is_icon, 0x30000, 0, 0, 0) == pffi.NULL
    assert vi.live_gdi_handles() == 0


def test_create_icon_from_resource_wants_the_version_3_format():
    data = encoded(gradient(4, 4, alpha=True), "PNG")
    buf = pffi.new("uint8_t[]", data)
    assert plib.CreateIconFromResourceEx(buf, len(data), 1, 0x20000, 0, 0, 0) == pffi.NULL


@pytest.fixture
def multi_size_ico(tmp_path):
    path = tmp_path / "sizes.ico"
    gradient(64, 64, alpha=True).save(path, sizes=[(16, 16), (32, 32), (48, 48)])
    return path


@pytest.mark.parametrize("wanted, size", [(16, 16), (30, 32), (33, 32), (40, 48), (100, 48),
                                          (0, 48), (1, 16)])
def test_an_ico_file_gives_the_entry_nearest_the_wanted_size(multi_size_ico, wanted, size):
    with vi.owned(vi.icon_from_file(multi_size_ico, wanted)) as icon:
        with Image.open(io.BytesIO(vt.icon_bytes(icon))) as im:
            assert im.size == (size, size)


def test_a_cur_file_gives_a_cursor_with_its_hot_spot(tmp_path):
    data = encoded(gradient(24, 24, alpha=True), "PNG")
    path = tmp_path / "pointer.cur"
    path.write_bytes(ico_file([data], cursor=True, sizes=[(24, 24)], hotspots=[(3, 9)]))
    with vi.owned(vi.icon_from_file(path, 24)) as cursor:
        assert vi.icon_info(cursor) == {"is_icon": False, "hotspot": (3, 9), "has_colour": True}
        np.testing.assert_array_equal(rgba(vt.icon_bytes(cursor)), rgba(data))


@pytest.mark.parametrize("contents", [None, b"", b"not an icon", b"\0\0\1\0\0\0",
                                      b"\0\0\1\0\1\0" + b"\0" * 16])
def test_an_unreadable_icon_file_makes_no_handle(tmp_path, contents):
    path = tmp_path / "broken.ico"
    if contents is not None:
        path.write_bytes(contents)
    with pytest.raises(OSError):
        vi.icon_from_file(path, 32)
    assert vi.live_gdi_handles() == 0
