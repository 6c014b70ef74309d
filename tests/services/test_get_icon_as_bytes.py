"""Icon to encoded bytes: icons of every kind through the one service, the encoder choice, the
failures and the call's frame; then the platform pieces it stands on (icon handles, memory
streams, stream loading and saving, bitmap locks), reached with cffi's ABI mode.

Every successful GetIconAsBytes call hands over a buffer that the module offers no way to
free: the tests leave those buffers allocated, which is the documented contract."""

import io
import random
import struct
import threading

import numpy as np
import pytest
from PIL import Image

import veltrane_icons as vi
import veltrane_platform as vp
from veltrane import ffi, lib

from conftest import code_name
from imagetools import encoded, gradient, rgba

SENTINEL_POINTER = 0x5EA7_BEEF_0000
SENTINEL_LENGTH = 0xA5A5_A5A5

# MIME type -> the format name Pillow gives the file.
FORMATS = {"image/bmp": "BMP", "image/jpeg": "JPEG", "image/gif": "GIF", "image/tiff": "TIFF",
           "image/png": "PNG"}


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


def bgra(rgba_pixels: np.ndarray) -> bytes:
    return np.ascontiguousarray(rgba_pixels[..., [2, 1, 0, 3]]).tobytes()


def pattern(width: int, height: int) -> np.ndarray:
    """A mask pattern with set and clear bits in every row and column."""
    y, x = np.mgrid[0:height, 0:width]
    return ((x * 3 + y * 5) % 7 < 3) | (x == 0)


def with_alpha(rgb: np.ndarray, transparent: np.ndarray) -> np.ndarray:
    return np.dstack([rgb, np.where(transparent, 0, 255).astype(np.uint8)])


def pack_indices(values, bpp: int) -> bytes:
    out = bytearray((len(values) * bpp + 7) // 8)
    per_byte = 8 // bpp
    for i, v in enumerate(values):
        out[i // per_byte] |= int(v) << (8 - bpp - (i % per_byte) * bpp)
    return bytes(out)


def dib_entry(indices: np.ndarray, bpp: int, palette, transparent: np.ndarray) -> bytes:
    """One .ico entry: a BITMAPINFOHEADER of doubled height, the colour table, the XOR rows
    and the AND mask rows, both bottom-up and padded to four bytes."""
    height, width = indices.shape
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bpp, 0, 0, 0, 0,
                         len(palette), 0)
    table = b"".join(bytes([b, g, r, 0]) for r, g, b in palette)
    stride, mask_stride = (width * bpp + 31) // 32 * 4, (width + 31) // 32 * 4
    xor = b"".join(pack_indices(indices[y], bpp).ljust(stride, b"\0")
                   for y in reversed(range(height)))
    and_mask = b"".join(pack_indices(transparent[y], 1).ljust(mask_stride, b"\0")
                        for y in reversed(range(height)))
    return header + table + xor + and_mask


def icon_file(entries, *, cursor: bool = False, hotspots=None) -> bytes:
    """An .ico (or .cur) file holding the given entries of (width, height, bytes)."""
    head = struct.pack("<HHH", 0, 2 if cursor else 1, len(entries))
    offset = 6 + 16 * len(entries)
    directory, body = b"", b""
    for i, (w, h, data) in enumerate(entries):
        a, b = hotspots[i] if cursor else (1, 32)
        directory += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, a, b, len(data),
                                 offset + len(body))
        body += data
    return head + directory + body


# --- icons of every kind, each with the RGBA it must come out as ----------------------------

def icon_32bpp_alpha(size):
    def make(tmp_path):
        pixels = np.asarray(gradient(size, size, alpha=True))
        # A mask that disagrees with the alpha: in a 32-bit icon the fourth bytes decide alone.
        mask = vi.pack_mask(size, size, pattern(size, size))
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
    transparent = pattern(w, h)
    return icon_from_bitmaps(w, h, 24, bits, transparent), with_alpha(rgb, transparent)


def icon_8bpp_gray_ramp_with_mask(tmp_path):
    w, h = 11, 6  # 11 bytes a row, padded to 12
    index = ((np.arange(w)[None, :] * 23 + np.arange(h)[:, None] * 41) % 256).astype(np.uint8)
    bits = b"".join(index[y].tobytes().ljust(vi.row_bytes(w, 8), b"\xee") for y in range(h))
    transparent = pattern(w, h)
    # CreateBitmap's indexed bitmaps take a gray ramp for colours.
    return icon_from_bitmaps(w, h, 8, bits, transparent), with_alpha(
        np.dstack([index] * 3), transparent)


def icon_dib_entry(bpp, width, height):
    def make(tmp_path):
        rng = np.random.default_rng(bpp)
        colours = 1 << bpp
        palette = [tuple(int(c) for c in rng.integers(0, 256, 3)) for _ in range(colours)]
        index = rng.integers(0, colours, (height, width))
        transparent = pattern(width, height)
        expected = with_alpha(np.array(palette, np.uint8)[index], transparent)
        return vi.icon_from_resource(dib_entry(index, bpp, palette, transparent)), expected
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


@pytest.fixture
def icon_32():
    pixels = np.asarray(gradient(32, 32, alpha=True))
    with vi.owned(vi.icon_from_bgra(32, 32, bgra(pixels))) as icon:
        yield icon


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

def _live_icon():
    return vi.icon_from_bgra(4, 4, b"\x10\x20\x30\x40" * 16)


def _destroyed_icon():
    icon = _live_icon()
    vi.destroy_icon(icon)
    return icon


HANDLES = {
    "live-icon": _live_icon,
    "null": lambda: 0,
    "bitmap": lambda: vi.bitmap(4, 4, 32),
    "destroyed-icon": _destroyed_icon,
    "random-number": lambda: random.Random(7).getrandbits(64),
    "live-icon-plus-one": lambda: _live_icon() + 1,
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
    and_xor = np.vstack([pattern(w, h), ~pattern(w, h)])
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
    icon, _ = make(tmp_path)
    with vi.owned(icon):
        with vp.trace() as calls:
            assert convert(icon)[0] == "NoError"
    assert [c for c in calls if c in set(FRAME_CALLS)] == expected


# === the platform pieces, through cffi's ABI mode ==========================================

pffi, plib = vp.ffi, vp.lib

SEEK_SET, SEEK_CUR, SEEK_END = 0, 1, 2
PNG_CLSID = pffi.new("GUID *", (0x557CF406, 0x1A04, 0x11D3,
                                [0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E]))
PIXEL_FORMATS = {"1bppIndexed": 0x30101, "4bppIndexed": 0x30402, "8bppIndexed": 0x30803,
                 "16bppRGB555": 0x21005, "24bppRGB": 0x21808, "32bppRGB": 0x22009,
                 "32bppARGB": 0x26200A}
READ, WRITE, USER_BUFFER = 1, 2, 4


class Stream:
    """A memory stream; its IStream methods are called as attributes."""

    def __init__(self):
        cell = pffi.new("IStream **")
        assert plib.CreateStreamOnHGlobal(pffi.NULL, 1, cell) == 0
        self.p = cell[0]

    def __getattr__(self, name):
        method = getattr(self.p.lpVtbl, name)
        return lambda *args: method(self.p, *args)

    def write(self, data: bytes) -> int:
        done = pffi.new("uint32_t *")
        assert self.Write(data, len(data), done) == 0 and done[0] == len(data)
        return done[0]

    def seek(self, move: int, origin: int = SEEK_SET):
        pos = pffi.new("uint64_t *", 0xDEAD)
        hr = self.Seek(move, origin, pos)
        return hr, pos[0]

    def position(self) -> int:
        return self.seek(0, SEEK_CUR)[1]

    def size(self) -> int:
        stat = pffi.new("STATSTG *")
        assert self.Stat(stat, 1) == 0
        return stat.cbSize

    def contents(self) -> bytes:
        here = self.position()
        self.seek(0)
        buf = pffi.new("char[]", max(self.size(), 1))
        got = pffi.new("uint32_t *")
        assert self.Read(buf, self.size(), got) == 0
        self.seek(here)
        return pffi.buffer(buf, got[0])[:]


def live(kind: str) -> int:
    return vp.live_counts()[kind]


@pytest.fixture
def stream():
    s = Stream()
    yield s
    assert s.Release() == 0


@pytest.fixture
def session():
    token = pffi.new("uintptr_t *")
    assert plib.GdiplusStartup(token, pffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1}),
                               pffi.NULL) == 0
    yield
    plib.GdiplusShutdown(token[0])


# --- memory streams ---------------------------------------------------------------------

def test_a_new_stream_is_empty_at_position_zero(stream):
    assert stream.size() == 0 and stream.position() == 0 and live("streams") == 1
    stat = pffi.new("STATSTG *")
    assert stream.Stat(stat, 0) == 0
    assert stat.pwcsName == pffi.NULL and stat.type == 2


@pytest.mark.parametrize("count", [1, 4096])
def test_a_write_from_a_null_pointer_stores_nothing_and_fails(stream, count):
    done = pffi.new("uint32_t *", 77)
    assert stream.Write(pffi.NULL, count, done) == STG_E_INVALIDPOINTER
    assert done[0] == 0 and stream.size() == 0 and stream.position() == 0


def test_a_write_stores_at_the_position_and_moves_past(stream):
    stream.write(b"hello world")
    stream.seek(6)
    stream.write(b"WORLD!")
    assert stream.contents() == b"hello WORLD!" and stream.position() == 12


def test_a_write_past_the_end_fills_the_gap_with_zeros(stream):
    stream.write(b"ab")
    stream.seek(2)  # shrink the stream first, so its memory past the end holds old bytes
    stream.write(b"cdef")
    assert stream.SetSize(2) == 0
    stream.seek(5)
    stream.write(b"Z")
    assert stream.contents() == b"ab\0\0\0Z"


def test_many_small_writes_keep_every_byte(stream):
    chunks = [bytes([i % 251]) * (i % 97 + 1) for i in range(3000)]
    for c in chunks:
        stream.write(c)
    assert stream.contents() == b"".join(chunks)


@pytest.mark.parametrize("start, count, expected", [
    (0, 4, b"0123"), (8, 10, b"89"), (10, 3, b""), (15, 3, b""), (3, 0, b""),
])
def test_a_read_copies_what_is_there_and_moves_past(stream, start, count, expected):
    stream.write(b"0123456789")
    stream.seek(start)
    buf = pffi.new("char[]", 16)
    got = pffi.new("uint32_t *", 99)
    assert stream.Read(buf, count, got) == 0
    assert pffi.buffer(buf, got[0])[:] == expected
    assert stream.position() == start + len(expected)


def test_a_read_into_a_null_pointer_fails_and_stays_put(stream):
    stream.write(b"abc")
    stream.seek(1)
    got = pffi.new("uint32_t *", 5)
    assert stream.Read(pffi.NULL, 2, got) == STG_E_INVALIDPOINTER
    assert got[0] == 0 and stream.position() == 1


@pytest.mark.parametrize("origin, move, expected", [
    (SEEK_SET, 0, 0), (SEEK_SET, 12, 12), (SEEK_CUR, -3, 0), (SEEK_CUR, 4, 7),
    (SEEK_END, -10, 0), (SEEK_END, 5, 15), (SEEK_SET, -1, None), (SEEK_CUR, -4, None),
    (SEEK_END, -11, None), (3, 0, None), (SEEK_END, (1 << 63) - 1, None),
    (SEEK_CUR, -(1 << 63), None),
])
def test_seek_sets_the_position_or_fails_leaving_it(stream, origin, move, expected):
    stream.write(b"0123456789")
    stream.seek(3)
    hr, pos = stream.seek(move, origin)
    if expected is None:
        assert hr == STG_E_INVALIDFUNCTION and stream.position() == 3
    else:
        assert hr == 0 and pos == expected and stream.position() == expected


def test_set_size_grows_with_zeros_and_shrinks_keeping_the_position(stream):
    stream.write(b"abcdef")
    assert stream.SetSize(9) == 0
    assert stream.contents() == b"abcdef\0\0\0" and stream.position() == 6
    assert stream.SetSize(2) == 0
    assert stream.contents() == b"ab" and stream.position() == 6


@pytest.mark.parametrize("position, count", [((1 << 32) - 1, 2), (1 << 32, 1), ((1 << 40), 1)])
def test_a_stream_past_4_gib_is_refused_without_allocating(stream, position, count):
    stream.seek(position)
    done = pffi.new("uint32_t *")
    assert stream.Write(b"xy"[:count], count, done) == STG_E_MEDIUMFULL
    assert done[0] == 0 and stream.size() == 0
    assert stream.SetSize((1 << 32) + 1) == STG_E_MEDIUMFULL and stream.size() == 0


def test_stat_refuses_a_null_record_and_unknown_flags(stream):
    assert stream.Stat(pffi.NULL, 0) == STG_E_INVALIDPOINTER
    assert stream.Stat(pffi.new("STATSTG *"), 2) == STG_E_INVALIDFLAG


@pytest.mark.parametrize("iid", ["IID_IUnknown", "IID_ISequentialStream", "IID_IStream"])
def test_query_interface_gives_the_stream_for_its_interfaces(stream, iid):
    out = pffi.new("void **")
    assert stream.QueryInterface(pffi.addressof(plib, iid), out) == 0
    assert out[0] == pffi.cast("void *", stream.p)
    assert stream.Release() == 1  # the reference QueryInterface added


def test_interface_ids_have_their_published_values():
    def text(g):
        return "%08x-%04x-%04x-%s" % (g.Data1, g.Data2, g.Data3, bytes(g.Data4).hex())
    assert text(plib.IID_IUnknown) == "00000000-0000-0000-c000000000000046"
    assert text(plib.IID_IStream) == "0000000c-0000-0000-c000000000000046"
    assert text(plib.IID_ISequentialStream) == "0c733a30-2a1c-11ce-ade500aa0044773d"


def test_query_interface_refuses_other_interfaces(stream):
    out = pffi.new("void **", pffi.cast("void *", 1))
    other = pffi.new("GUID *", (0x12345678, 1, 2, list(range(8))))
    assert stream.QueryInterface(other, out) == E_NOINTERFACE and out[0] == pffi.NULL
    assert stream.QueryInterface(other, pffi.NULL) == E_POINTER


def test_references_count_and_the_last_release_frees():
    s = Stream()
    assert s.AddRef() == 2 and live("streams") == 1
    assert s.Release() == 1 and live("streams") == 1
    assert s.Release() == 0 and live("streams") == 0


def test_unsupported_methods_say_so(stream):
    assert stream.LockRegion(0, 1, 0) == STG_E_INVALIDFUNCTION
    assert stream.UnlockRegion(0, 1, 0) == STG_E_INVALIDFUNCTION
    clone = pffi.new("IStream **", pffi.cast("IStream *", 1))
    assert stream.Clone(clone) == E_NOTIMPL and clone[0] == pffi.NULL
    assert stream.Commit(0) == 0 and stream.Revert() == 0


def test_copy_to_copies_from_the_position(stream):
    stream.write(b"0123456789")
    stream.seek(2)
    target = Stream()
    try:
        target.write(b"ab")
        read, written = pffi.new("uint64_t *"), pffi.new("uint64_t *")
        assert stream.CopyTo(target.p, 5, read, written) == 0
        assert (read[0], written[0]) == (5, 5) and stream.position() == 7
        assert target.contents() == b"ab23456"
        assert stream.CopyTo(pffi.NULL, 1, read, written) == STG_E_INVALIDPOINTER
    finally:
        assert target.Release() == 0


def test_copy_to_itself_takes_the_bytes_before_the_memory_grows(stream):
    data = bytes(range(256)) * 40
    stream.write(data)
    stream.seek(0)
    read, written = pffi.new("uint64_t *"), pffi.new("uint64_t *")
    assert stream.CopyTo(stream.p, 1 << 20, read, written) == 0
    assert (read[0], written[0]) == (len(data), len(data))
    assert stream.contents() == data + data


@pytest.mark.parametrize("method, args", [
    ("Write", (b"x", 1, pffi.NULL)), ("Seek", (0, SEEK_SET, pffi.NULL)),
    ("Stat", (pffi.new("STATSTG *"), 0)), ("SetSize", (5,)),
])
def test_an_injected_fault_returns_its_hresult_and_changes_nothing(stream, method, args):
    stream.write(b"abc")
    vp.fail_next("IStream::" + method, 1, E_FAIL)
    assert getattr(stream, method)(*args) == E_FAIL
    assert stream.contents() == b"abc" and stream.position() == 3
    assert getattr(stream, method)(*args) == 0  # one fault, one failure


# --- images from and to streams -----------------------------------------------------------

def load(stream_obj):
    out = pffi.new("void **")
    status = plib.GdipLoadImageFromStream(stream_obj.p, out)
    return status, out[0]


def locked_bytes(image, fmt="32bppARGB") -> bytes:
    width, height = pffi.new("uint32_t *"), pffi.new("uint32_t *")
    assert plib.GdipGetImageWidth(image, width) == 0 and plib.GdipGetImageHeight(image, height) == 0
    rect = pffi.new("Rect *", (0, 0, width[0], height[0]))
    data = pffi.new("BitmapData *")
    assert plib.GdipBitmapLockBits(image, rect, READ, PIXEL_FORMATS[fmt], data) == 0
    try:
        row = width[0] * GetPixelFormatSize(fmt) // 8
        base = int(pffi.cast("uintptr_t", data.Scan0))
        return b"".join(pffi.buffer(pffi.cast("char *", base + y * data.Stride), row)[:]
                        for y in range(height[0]))
    finally:
        assert plib.GdipBitmapUnlockBits(image, data) == 0


def GetPixelFormatSize(fmt: str) -> int:
    return (PIXEL_FORMATS[fmt] >> 8) & 0xFF


@pytest.mark.parametrize("position", ["end", "middle", "start"])
def test_a_load_reads_from_the_first_byte_whatever_the_position(session, stream, position):
    data = encoded(gradient(7, 5, alpha=True), "PNG")
    stream.write(data)
    stream.seek({"end": len(data), "middle": len(data) // 2, "start": 0}[position])
    status, image = load(stream)
    assert status == 0
    try:
        expected = bgra(rgba(data))
        assert locked_bytes(image) == expected
    finally:
        plib.GdipDisposeImage(image)


def test_a_loaded_image_holds_its_stream_and_keeps_its_bytes(session):
    # Big enough that the decoder checks at load and decodes the pixels only on first use.
    data = encoded(gradient(400, 300), "JPEG", quality=90)
    first, second = Stream(), Stream()
    first.write(data)
    second.write(data)
    status, image = load(first)
    assert status == 0
    # Overwrite the stream the image came from, then drop our reference to it.
    first.seek(0)
    first.write(b"\0" * len(data))
    assert first.Release() == 1 and live("streams") == 2
    status, untouched = load(second)
    assert status == 0 and second.Release() == 1
    try:
        assert locked_bytes(image) == locked_bytes(untouched)
    finally:
        plib.GdipDisposeImage(image)
        plib.GdipDisposeImage(untouched)
    assert live("streams") == 0


def test_a_load_from_a_memory_stream_views_its_bytes_in_place(session, stream):
    stream.write(encoded(gradient(9, 9), "PNG"))
    with vp.trace() as calls:
        status, image = load(stream)
    assert status == 0
    plib.GdipDisposeImage(image)
    # No copy is read out of the stream; the image takes a reference instead.
    assert "IStream::Read" not in calls and "IStream::Seek" not in calls
    assert calls.count("IStream::AddRef") == 1


@pytest.mark.parametrize("offset", [0, 10, "end"])
def test_changing_a_stream_an_image_views_keeps_the_whole_stream(session, stream, offset):
    data = encoded(gradient(9, 9), "PNG")
    stream.write(data)
    status, image = load(stream)
    assert status == 0
    try:
        # The first change after the load moves the stream to new memory, all of it.
        at = len(data) if offset == "end" else offset
        stream.seek(at)
        stream.write(b"XY")
        expected = data[:at] + b"XY" + data[at + 2:]
        assert stream.contents() == expected and stream.size() == len(expected)
        assert locked_bytes(image) == bgra(rgba(data))
    finally:
        plib.GdipDisposeImage(image)


@pytest.mark.parametrize("contents", [b"", b"not an image at all", b"\x89PNG\r\n\x1a\n"])
def test_bytes_that_decode_to_nothing_leave_the_handle_null(session, stream, contents):
    if contents:
        stream.write(contents)
    status, image = load(stream)
    assert status != 0 and image == pffi.NULL


def test_load_and_save_refuse_null_arguments(session, stream):
    assert plib.GdipLoadImageFromStream(pffi.NULL, pffi.new("void **")) == 2
    assert plib.GdipLoadImageFromStream(stream.p, pffi.NULL) == 2
    bitmap = pffi.new("void **")
    assert plib.GdipCreateBitmapFromScan0(3, 3, 0, PIXEL_FORMATS["32bppARGB"], pffi.NULL,
                                          bitmap) == 0
    try:
        assert plib.GdipSaveImageToStream(pffi.NULL, stream.p, PNG_CLSID, pffi.NULL) == 2
        assert plib.GdipSaveImageToStream(bitmap[0], pffi.NULL, PNG_CLSID, pffi.NULL) == 2
        assert plib.GdipSaveImageToStream(bitmap[0], stream.p, pffi.NULL, pffi.NULL) == 2
        assert stream.size() == 0
    finally:
        plib.GdipDisposeImage(bitmap[0])


def test_a_save_writes_at_the_stream_position(session, stream):
    bitmap = pffi.new("void **")
    assert plib.GdipCreateBitmapFromScan0(6, 4, 0, PIXEL_FORMATS["32bppARGB"], pffi.NULL,
                                          bitmap) == 0
    try:
        stream.write(b"HEAD")
        assert plib.GdipSaveImageToStream(bitmap[0], stream.p, PNG_CLSID, pffi.NULL) == 0
        data = stream.contents()
        assert data.startswith(b"HEAD\x89PNG") and stream.position() == len(data)
        with Image.open(io.BytesIO(data[4:])) as im:
            assert im.size == (6, 4)
    finally:
        plib.GdipDisposeImage(bitmap[0])


# --- bitmaps from GDI bitmaps, and locks ------------------------------------------------------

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
        h = _live_icon()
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
    entry = dib_entry(index, bpp, palette, pattern(10, 6))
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


# --- icon handles -----------------------------------------------------------------------

@pytest.mark.parametrize("width, height, planes, bits", [
    (0, 4, 1, 32), (4, 0, 1, 32), (-1, 4, 1, 32), (4, 4, 2, 32), (4, 4, 1, 2), (4, 4, 1, 0),
    (4, 4, 1, 64), (1 << 15, 1 << 14, 1, 32),
])
def test_create_bitmap_refuses_what_it_cannot_make(width, height, planes, bits):
    assert plib.CreateBitmap(width, height, planes, bits, pffi.NULL) == pffi.NULL
    assert vi.live_gdi_handles() == 0


def test_handles_are_deleted_only_by_their_own_call_and_only_once():
    bitmap, icon = vi.bitmap(2, 2, 32), _live_icon()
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


@pytest.mark.parametrize("data", [b"", b"\0" * 3, b"garbage" * 10, b"\x89PNG\r\n\x1a\n" + b"\0" * 30,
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
        code, data, _, _, _ = convert(icon)
        assert code == "NoError"
        with Image.open(io.BytesIO(data)) as im:
            assert im.size == (size, size)


def test_a_cur_file_gives_a_cursor_with_its_hot_spot(tmp_path):
    data = encoded(gradient(24, 24, alpha=True), "PNG")
    path = tmp_path / "pointer.cur"
    path.write_bytes(icon_file([(24, 24, data)], cursor=True, hotspots=[(3, 9)]))
    with vi.owned(vi.icon_from_file(path, 24)) as cursor:
        assert vi.icon_info(cursor) == {"is_icon": False, "hotspot": (3, 9), "has_colour": True}
        np.testing.assert_array_equal(rgba(convert(cursor)[1]), rgba(data))


@pytest.mark.parametrize("contents", [None, b"", b"not an icon", b"\0\0\1\0\0\0",
                                      b"\0\0\1\0\1\0" + b"\0" * 16])
def test_an_unreadable_icon_file_makes_no_handle(tmp_path, contents):
    path = tmp_path / "broken.ico"
    if contents is not None:
        path.write_bytes(contents)
    with pytest.raises(OSError):
        vi.icon_from_file(path, 32)
    assert vi.live_gdi_handles() == 0
