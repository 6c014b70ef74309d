"""Memory streams (CreateStreamOnHGlobal and the IStream methods), and images loaded from
and saved to them, through the platform library itself."""

import io

import pytest
from PIL import Image

from veltrane_tools import platform as vp

from imagetools import bgra, encoded, gradient, rgba
from platformtools import (
    E_FAIL,
    E_NOINTERFACE,
    E_NOTIMPL,
    E_POINTER,
    PIXEL_FORMATS,
    STG_E_INVALIDFLAG,
    STG_E_INVALIDFUNCTION,
    STG_E_INVALIDPOINTER,
    STG_E_MEDIUMFULL,
    locked_bytes,
)

pffi, plib = vp.ffi, vp.lib

SEEK_SET, SEEK_CUR, SEEK_END = 0, 1, 2
PNG_CLSID = pffi.new("GUID *", (0x557CF406, 0x1A04, 0x11D3,
                                [0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E]))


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



@pytest.fixture
def stream():
    s = Stream()
    yield s
    assert s.Release() == 0



# --- memory streams ---------------------------------------------------------------------

def test_a_new_stream_is_empty_at_position_zero(stream):
    assert stream.size() == 0 and stream.position() == 0 and vp.live_count("streams") == 1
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
        return f"{g.Data1:08x}-{g.Data2:04x}-{g.Data3:04x}-{bytes(g.Data4).hex()}"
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
    assert s.AddRef() == 2 and vp.live_count("streams") == 1
    assert s.Release() == 1 and vp.live_count("streams") == 1
    assert s.Release() == 0 and vp.live_count("streams") == 0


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
    assert first.Release() == 1 and vp.live_count("streams") == 2
    status, untouched = load(second)
    assert status == 0 and second.Release() == 1
    try:
        assert locked_bytes(image) == locked_bytes(untouched)
    finally:
        plib.GdipDisposeImage(image)
        plib.GdipDisposeImage(untouched)
    assert vp.live_count("streams") == 0


def test_a_load_from_a_memory_stream_views_its_bytes_in_place(session, stream):
    """The calls are the contract: the loader keeps a reference to the stream and reads no copy
    out of it."""
    stream.write(encoded(gradient(9, 9), "PNG"))
    with vp.trace() as calls:
        status, image = load(stream)
    assert status == 0
    plib.GdipDisposeImage(image)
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
