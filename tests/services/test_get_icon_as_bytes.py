"""Icon to encoded bytes: icons of every kind through the one service, the encoder choice, the
failures and the call's frame. The platform pieces it stands on (icon handles, memory streams,
bitmap locks) have their own tests in tests/platform.

Every successful GetIconAsBytes call hands over a buffer that the module offers no way to
free: the tests leave those buffers allocated, which is the documented contract."""

import io
import random
import struct
import threading

import numpy as np
import pytest
from PIL import Image

from veltrane import ffi, lib
from veltrane_tools import icons as vi
from veltrane_tools import platform as vp

from conftest import code_name
from imagetools import bgra, encoded, gradient, indexed_dib_entry, mask_pattern, rgba
from platformtools import E_FAIL, E_OUTOFMEMORY, STG_E_INVALIDPOINTER, STG_E_MEDIUMFULL, live_icon

SENTINEL_POINTER = 0x5EA7_BEEF_0000
SENTINEL_LENGTH = 0xA5A5_A5A5

# MIME type -> the format name Pillow gives the file.
FORMATS = {"image/bmp": "BMP", "image/jpeg": "JPEG", "image/gif": "GIF", "image/tiff": "TIFF",
           "image/png": "PNG"}


def convert(icon: int, mime: str = "image/png", *, with_length: bool = True):
    """One call with both cells pre-filled with sentinels: (code name, bytes or None, the
    pointer and the length found in the cells afterwards, the pointer cell)."""
    cell = ffi.new("void **", ffi.cast("void *", SENTINEL_POINTER))
    length = ffi.new("uint32_t *", SENTINEL_LENGTH)
    code = lib.GetIconAsBytes(mime, ffi.cast("void *", icon), cell,
                              length if with_length else ffi.NULL)
    data = None
    if code == lib.NoError and with_length:
        data = bytes(ffi.buffer(cell[0], length[0]))
    return code_name(code), data, int(ffi.cast("uintptr_t", cell[0])), length[0], cell


def assert_only_handles_alive():
    """After a call nothing it made is alive: no GDI+ object, stream, holder or session."""
    alive = {k: n for k, n in vp.live_counts().items() if n and k != "gdi_handles"}
    assert alive == {}


def with_alpha(rgb: np.ndarray, transparent: np.ndarray) -> np.ndarray:
    return np.dstack([rgb, np.where(transparent, 0, 255).astype(np.uint8)])


# --- icons of every kind, each with the RGBA it must come out as ----------------------------

def icon_32bpp_alpha(size):
    def make(tmp_path):
        pixels = np.asarray(gradient(size, size, alpha=True))
        # A mask that disagrees with the alpha: in a 32-bit icon the fourth bytes decide alone.
        mask = vi.pack_mask(size, size, mask_pattern(size, size))
        return vi.icon_from_bgra(size, size, bgra(pixels), mask), pixels
    return make


def icon_32bpp_alpha_all_zero(tmp_path):
    pixels = np.asarray(gradient(20, 12, alpha=True)).copy()
    pixels[..., 3] = 0
    return vi.icon_from_bgra(20, 12, bgra(pixels)), pixels


def icon_from_bitmaps(width, height, bpp, bits, transparent):
    colour = vi.bitmap(width, height, bpp, bits)
    mask = vi.bitmap(width, height, 1, vi.pack_mask(width, height, transparent))
    try:
        return vi.icon_from_bitmaps(colour, mask)
    finally:  # the icon keeps copies
        vi.delete_bitmap(colour)
        vi.delete_bitmap(mask)


def icon_24bpp_with_mask(tmp_path):
    w, h = 13, 9  # rows of 39 bytes, padded to 40: the padding must not be read as pixels
    rgb = np.asarray(gradient(w, h))
    stride = vi.row_bytes(w, 24)
    bits = b"".join(rgb[y, :, ::-1].tobytes().ljust(stride, b"\xee") for y in range(h))
    transparent = mask_pattern(w, h)
    return icon_from_bitmaps(w, h, 24, bits, transparent), with_alpha(rgb, transparent)


def icon_8bpp_gray_ramp_with_mask(tmp_path):
    w, h = 11, 6  # 11 bytes a row, padded to 12
    index = ((np.arange(w)[None, :] * 23 + np.arange(h)[:, None] * 41) % 256).astype(np.uint8)
    bits = b"".join(index[y].tobytes().ljust(vi.row_bytes(w, 8), b"\xee") for y in range(h))
    transparent = mask_pattern(w, h)
    # CreateBitmap's indexed bitmaps take a gray ramp for colours.
    return icon_from_bitmaps(w, h, 8, bits, transparent), with_alpha(
        np.dstack([index] * 3), transparent)


def icon_dib_entry(bpp, width, height):
    def make(tmp_path):
        rng = np.random.default_rng(bpp)
        colours = 1 << bpp
        palette = [tuple(int(c) for c in rng.integers(0, 256, 3)) for _ in range(colours)]
        index = rng.integers(0, colours, (height, width))
        transparent = mask_pattern(width, height)
        expected = with_alpha(np.array(palette, np.uint8)[index], transparent)
        return vi.icon_from_resource(indexed_dib_entry(index, bpp, palette, transparent)), expected
    return make


def icon_png_entry(mode):
    def make(tmp_path):
        picture = gradient(24, 17, mode, alpha=mode == "RGBA")
        data = encoded(picture, "PNG")
        return vi.icon_from_png(data), rgba(data)
    return make


def cursor_png_entry(tmp_path):
    data = encoded(gradient(32, 32, alpha=True), "PNG")
    cursor = vi.icon_from_resource(struct.pack("<HH", 5, 7) + data, cursor=True)
    assert vi.icon_info(cursor) == {"is_icon": False, "hotspot": (5, 7), "has_colour": True}
    return cursor, rgba(data)


def icon_from_pillow_ico(bitmap_format):
    def make(tmp_path):
        path = tmp_path / "multi.ico"
        gradient(64, 64, alpha=True).save(path, sizes=[(16, 16), (32, 32), (48, 48)],
                                          bitmap_format=bitmap_format)
        with Image.open(path) as im:
            expected = np.asarray(im.ico.getimage((32, 32)).convert("RGBA"))
        return vi.icon_from_file(path, 32), expected
    return make


ICONS = {
    "32bpp-alpha-16": icon_32bpp_alpha(16),
    "32bpp-alpha-32": icon_32bpp_alpha(32),
    "32bpp-alpha-48": icon_32bpp_alpha(48),
    "32bpp-alpha-256": icon_32bpp_alpha(256),
    "32bpp-every-alpha-zero": icon_32bpp_alpha_all_zero,
    "24bpp-with-mask": icon_24bpp_with_mask,
    "8bpp-gray-ramp-with-mask": icon_8bpp_gray_ramp_with_mask,
    "8bpp-palette-with-mask": icon_dib_entry(8, 19, 10),
    "4bpp-palette-with-mask": icon_dib_entry(4, 9, 7),
    "1bpp-colour-palette-with-mask": icon_dib_entry(1, 21, 5),
    "png-entry-rgba": icon_png_entry("RGBA"),
    "png-entry-gray": icon_png_entry("L"),
    "cursor": cursor_png_entry,
    "pillow-ico-png-entries": icon_from_pillow_ico("png"),
    "pillow-ico-bmp-entries": icon_from_pillow_ico("bmp"),
}

PNG_END = b"\0\0\0\0IEND\xaeB`\x82"


@pytest.mark.parametrize("make", ICONS.values(), ids=ICONS.keys())
def test_icon_becomes_a_png_of_its_size_and_pixels(make, tmp_path):
    icon, expected = make(tmp_path)
    with vi.owned(icon):
        before = vi.live_gdi_handles()
        code, data, _, length, _ = convert(icon)
        assert code == "NoError"
        assert vi.live_gdi_handles() == before
        assert_only_handles_alive()
        assert length == len(data) and data.startswith(b"\x89PNG\r\n\x1a\n")
        assert data.endswith(PNG_END)  # nothing beyond the encoder's last byte
        with Image.open(io.BytesIO(data)) as im:
            assert im.size == (expected.shape[1], expected.shape[0])
        np.testing.assert_array_equal(rgba(data), expected)
        # The icon is untouched: it converts again, to the same bytes.
        again = convert(icon)
        assert again[:2] == ("NoError", data)


def test_a_cursor_converts_like_an_icon_of_the_same_bitmaps():
    data = encoded(gradient(16, 16, alpha=True), "PNG")
    with vi.owned(vi.icon_from_png(data)) as icon, \
            vi.owned(vi.icon_from_resource(b"\x0f\x00\x00\x00" + data, cursor=True)) as cursor:
        assert convert(cursor)[:2] == convert(icon)[:2]


@pytest.mark.parametrize("mime, fmt", FORMATS.items())
def test_every_listed_encoder_writes_its_format(mime, fmt, icon_32, tmp_path):
    if mime not in vi.encoder_mime_types():
        pytest.skip(f"{mime} is not in the encoder list yet")
    code, data, _, _, _ = convert(icon_32, mime)
    assert code == "NoError"
    path = tmp_path / ("icon." + fmt.lower())
    path.write_bytes(data)
    with Image.open(path) as im:
        assert im.format == fmt and im.size == (32, 32)
        im.load()


def test_every_listed_encoder_has_a_row_above():
    assert set(vi.encoder_mime_types()) <= set(FORMATS)


# --- the encoder lookup comes first -------------------------------------------------------

def _destroyed_icon():
    icon = live_icon()
    vi.destroy_icon(icon)
    return icon


HANDLES = {
    "live-icon": live_icon,
    "null": lambda: 0,
    "bitmap": lambda: vi.bitmap(4, 4, 32),
    "destroyed-icon": _destroyed_icon,
    "random-number": lambda: random.Random(7).getrandbits(64),
    "live-icon-plus-one": lambda: live_icon() + 1,
}


def _release(name, handle):
    if name == "live-icon":
        vi.destroy_icon(handle)
    elif name == "live-icon-plus-one":
        vi.destroy_icon(handle - 1)
    elif name == "bitmap":
        vi.delete_bitmap(handle)


BAD_MIME_TYPES = ["image/PNG", "IMAGE/PNG", "Image/Png", "image/png ", " image/png",
                  "image/png; charset=binary", "image/png;", "", "png", "/png", "image/x-png"]


@pytest.mark.parametrize("handle_name", ["live-icon", "null", "destroyed-icon", "random-number"])
@pytest.mark.parametrize("mime", BAD_MIME_TYPES)
def test_unknown_mime_type_fails_before_the_icon_is_touched(mime, handle_name):
    """The order is the contract: the encoder lookup runs first, so an unknown MIME type fails
    inside the session before the handle is looked at."""
    handle = HANDLES[handle_name]()
    try:
        with vp.trace() as calls:
            code, _, pointer, length, _ = convert(handle, mime)
        assert code == "GetEncoderFailedError"
        assert (pointer, length) == (SENTINEL_POINTER, SENTINEL_LENGTH)
        assert "GetIconInfo" not in calls and "DeleteObject" not in calls
        assert calls[0] == "GdiplusStartup" and calls[-1] == "GdiplusShutdown"
    finally:
        _release(handle_name, handle)


def test_a_hidden_png_encoder_fails_the_lookup(icon_32):
    with vp.encoder_hidden("image/png"):
        code, _, pointer, length, _ = convert(icon_32)
    assert code == "GetEncoderFailedError"
    assert (pointer, length) == (SENTINEL_POINTER, SENTINEL_LENGTH)


@pytest.mark.parametrize("handle_name", ["null", "bitmap", "destroyed-icon", "random-number",
                                         "live-icon-plus-one"])
def test_a_handle_that_is_no_icon_fails_get_icon_info(handle_name):
    """The calls are the contract: nothing is deleted for a handle that is no icon."""
    handle = HANDLES[handle_name]()
    try:
        before = vi.live_gdi_handles()
        with vp.trace() as calls:
            code, _, pointer, length, _ = convert(handle)
        assert code == "GetIconInfoFailedError"
        assert (pointer, length) == (SENTINEL_POINTER, SENTINEL_LENGTH)
        assert "DeleteObject" not in calls
        assert vi.live_gdi_handles() == before
    finally:
        _release(handle_name, handle)


def _monochrome_from_bitmaps():
    w, h = 16, 16
    and_xor = np.vstack([mask_pattern(w, h), ~mask_pattern(w, h)])
    mask = vi.bitmap(w, 2 * h, 1, vi.pack_mask(w, 2 * h, and_xor))
    try:
        return vi.icon_from_bitmaps(None, mask)
    finally:
        vi.delete_bitmap(mask)


def _monochrome_from_resource():
    return vi.icon_from_resource(encoded(gradient(16, 16, alpha=True), "PNG"), monochrome=True)


@pytest.mark.parametrize("make", [_monochrome_from_bitmaps, _monochrome_from_resource],
                         ids=["from-bitmaps", "from-resource"])
def test_a_monochrome_icon_fails_the_lock_and_its_mask_is_deleted(make):
    """The calls are the contract: the one mask bitmap that GetIconInfo made is deleted."""
    with vi.owned(make()) as icon:
        assert vi.icon_info(icon)["has_colour"] is False
        before = vi.live_gdi_handles()
        with vp.trace() as calls:
            code, _, pointer, length, _ = convert(icon)
        assert code == "BitmapLockBitsFailedError"
        assert (pointer, length) == (SENTINEL_POINTER, SENTINEL_LENGTH)
        assert calls.count("DeleteObject") == 1
        assert vi.live_gdi_handles() == before


# --- forced failures of each examined step, and of the unexamined ones --------------------

FAULTS = [
    ("GdipBitmapUnlockBits", "GenericError", "BitmapUnlockBitsFailedError"),
    ("GdipSaveImageToStream", "GenericError", "SaveBitmapFailedError"),
    ("IStream::Read", E_FAIL, "ReadStreamFailedError"),
    ("IStream::Read", STG_E_INVALIDPOINTER, "ReadStreamFailedError"),
    ("IStream::Read", 1, "NoError"),  # S_FALSE is no failure
    ("GdipBitmapLockBits", "GenericError", "BitmapLockBitsFailedError"),
    ("GetIconInfo", 0, "GetIconInfoFailedError"),
    ("GdipGetImageEncodersSize", "GenericError", "GetEncoderFailedError"),
    ("GdiplusStartup", "GenericError", "GetEncoderFailedError"),
    ("GdipCreateBitmapFromHBITMAP", "OutOfMemory", "BitmapLockBitsFailedError"),
    ("GdipAlloc", 0, "BitmapLockBitsFailedError"),
    ("GdipCreateBitmapFromScan0", "OutOfMemory", "SaveBitmapFailedError"),
    ("CreateStreamOnHGlobal", E_OUTOFMEMORY, "SaveBitmapFailedError"),
    ("IStream::Write", STG_E_MEDIUMFULL, "SaveBitmapFailedError"),
]


@pytest.mark.parametrize("operation, status, expected", FAULTS,
                         ids=[f"{op}-{st}" for op, st, _ in FAULTS])
def test_a_failing_step_gives_its_code_and_releases_everything(icon_32, operation, status,
                                                                expected):
    before = vi.live_gdi_handles()
    vp.fail_next(operation, 1, status)
    code, _, pointer, length, _ = convert(icon_32)
    assert code == expected
    if expected == "ReadStreamFailedError":
        # The buffer was handed over before the read: it is the caller's now, and nothing here
        # can free it. The failed read reported no bytes.
        assert pointer not in (0, SENTINEL_POINTER) and length == 0
    elif expected == "NoError":
        assert pointer not in (0, SENTINEL_POINTER) and length == 0
    else:
        assert (pointer, length) == (SENTINEL_POINTER, SENTINEL_LENGTH)
    assert vi.live_gdi_handles() == before
    assert_only_handles_alive()
    # Every GDI+ object and the session went with the call, so the next one succeeds.
    assert convert(icon_32)[0] == "NoError"


def test_a_null_length_cell_still_hands_over_the_buffer(icon_32):
    _, reference, _, _, _ = convert(icon_32)
    code, _, pointer, _, cell = convert(icon_32, with_length=False)
    assert code == "NoError" and pointer not in (0, SENTINEL_POINTER)
    assert bytes(ffi.buffer(cell[0], len(reference))) == reference


def test_two_calls_give_two_buffers_and_the_first_stays_the_callers(icon_32):
    cell = ffi.new("void **")
    length = ffi.new("uint32_t *")
    assert lib.GetIconAsBytes("image/png", ffi.cast("void *", icon_32), cell, length) == lib.NoError
    first, first_bytes = cell[0], bytes(ffi.buffer(cell[0], length[0]))
    assert lib.GetIconAsBytes("image/png", ffi.cast("void *", icon_32), cell, length) == lib.NoError
    assert cell[0] != first
    assert bytes(ffi.buffer(first, len(first_bytes))) == first_bytes


def test_eight_threads_convert_the_same_icon_at_once(icon_32):
    _, reference, _, _, _ = convert(icon_32)
    barrier = threading.Barrier(8)
    results = [None] * 8

    def work(i):
        barrier.wait()
        results[i] = [convert(icon_32)[:2] for _ in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == ("NoError", reference) for per_thread in results for r in per_thread)


FRAME_CALLS = ["GdiplusStartup", "GdipGetImageEncodersSize", "GdipGetImageEncoders",
               "GetIconInfo", "GdipCreateBitmapFromHBITMAP", "GdipGetImageHeight",
               "GdipGetImageWidth", "GdipGetImagePixelFormat", "GdipBitmapLockBits",
               "GdipCreateBitmapFromScan0", "GdipBitmapUnlockBits", "CreateStreamOnHGlobal",
               "GdipSaveImageToStream", "IStream::Stat", "IStream::Seek", "IStream::Read",
               "IStream::Release", "GdipDisposeImage", "GdipDisposeImage", "DeleteObject",
               "DeleteObject", "GdiplusShutdown"]
# Below 32 bits a pixel the mask is read while the colour bitmap is locked.
MASK_CALLS = ["GdipCreateBitmapFromHBITMAP", "GdipGetImageWidth", "GdipGetImageHeight",
              "GdipBitmapLockBits", "GdipBitmapUnlockBits", "GdipDisposeImage"]
_LOCK = FRAME_CALLS.index("GdipBitmapLockBits") + 1


@pytest.mark.parametrize("make, expected", [
    (icon_32bpp_alpha(8), FRAME_CALLS),
    (icon_24bpp_with_mask, FRAME_CALLS[:_LOCK] + MASK_CALLS + FRAME_CALLS[_LOCK:]),
], ids=["32bpp", "24bpp"])
def test_the_calls_run_and_release_in_order(make, expected, tmp_path):
    """The order of these calls is the contract: the frame, the lock, the save to a stream, the
    read back and the releases, in reverse order of making."""
    icon, _ = make(tmp_path)
    with vi.owned(icon):
        with vp.trace() as calls:
            assert convert(icon)[0] == "NoError"
    assert [c for c in calls if c in set(FRAME_CALLS)] == expected
