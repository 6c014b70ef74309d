"""The edge of the platform library, as a caller meets it.

An object handle is recognised by the library's own record of what it handed out, never by
reading through the caller's pointer: disposed objects, memory that merely looks like one of
ours and objects of another kind are all refused with InvalidParameter, and nothing is read,
written or freed through them. And no failure inside an exported call, memory running out
included, comes out as anything but the call's own result.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from veltrane_tools import platform as vp

ffi, gdip = vp.ffi, vp.lib
S = vp.STATUS
INVALID = S["InvalidParameter"]
ARGB32 = 0x0026200A
UNIT_PIXEL = 2
LOCK_READ = 1
FAMILY = "DejaVu Sans"
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


def made(call, *args) -> ffi.CData:
    cell = ffi.new("void **")
    status = call(*args, cell)
    assert status == S["Ok"], vp.status_name(status)
    return cell[0]


def png_clsid() -> ffi.CData:
    count, size = ffi.new("uint32_t *"), ffi.new("uint32_t *")
    assert gdip.GdipGetImageEncodersSize(count, size) == S["Ok"]
    block = ffi.new("char[]", size[0])
    codecs = ffi.cast("ImageCodecInfo *", block)
    assert gdip.GdipGetImageEncoders(count[0], size[0], codecs) == S["Ok"]
    return ffi.new("GUID *", next(codecs[i].Clsid for i in range(count[0])
                                  if ffi.string(codecs[i].MimeType) == "image/png"))


class Live:
    """A session with one live object of every kind, each released (and so shown to be still
    alive) at the end."""

    def __init__(self, tmp_path: pathlib.Path):
        self.token = ffi.new("uintptr_t *")
        start = ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1})
        assert gdip.GdiplusStartup(self.token, start, ffi.NULL) == S["Ok"]
        self.target = tmp_path / "never-written.png"
        self.path = ffi.new("char16_t[]", str(self.target))
        self.png = png_clsid()
        self.rect = ffi.new("Rect *", (0, 0, 4, 4))
        self.locked = ffi.new("BitmapData *")
        self.layout = ffi.new("RectF *", (0, 0, 16, 16))
        self.image = made(gdip.GdipCreateBitmapFromScan0, 16, 16, 0, ARGB32, ffi.NULL)
        self.graphics = made(gdip.GdipGetImageGraphicsContext, self.image)
        self.brush = made(gdip.GdipCreateSolidFill, 0xFF336699)
        self.family = made(gdip.GdipCreateFontFamilyFromName, FAMILY, ffi.NULL)
        self.font = made(gdip.GdipCreateFont, self.family, 12.0, 0, UNIT_PIXEL)
        self.format = made(gdip.GdipCreateStringFormat, 0, 0)
        stream = ffi.new("IStream **")
        assert gdip.CreateStreamOnHGlobal(ffi.NULL, 1, stream) == 0
        self.stream = stream[0]
        mask = gdip.CreateBitmap(8, 16, 1, 1, ffi.NULL)  # AND over XOR: a monochrome icon
        self.icon = gdip.CreateIconIndirect(ffi.new("ICONINFO *", {"fIcon": 1, "hbmMask": mask}))
        assert gdip.DeleteObject(mask) and self.icon != ffi.NULL

    def handles(self) -> dict[str, ffi.CData]:
        return {"image": self.image, "graphics": self.graphics, "brush": self.brush,
                "font_family": self.family, "font": self.font, "string_format": self.format,
                "stream": self.stream, "icon": self.icon}

    def close(self):
        assert gdip.GdipDeleteGraphics(self.graphics) == S["Ok"]
        assert gdip.GdipDisposeImage(self.image) == S["Ok"]
        assert gdip.GdipDeleteBrush(self.brush) == S["Ok"]
        assert gdip.GdipDeleteFont(self.font) == S["Ok"]
        assert gdip.GdipDeleteFontFamily(self.family) == S["Ok"]
        assert gdip.GdipDeleteStringFormat(self.format) == S["Ok"]
        assert self.stream.lpVtbl.Release(self.stream) == 0
        assert gdip.DestroyIcon(self.icon)
        gdip.GdiplusShutdown(self.token[0])


@pytest.fixture
def live(tmp_path):
    objects = Live(tmp_path)
    yield objects
    objects.close()


# Every call that takes a handle of a kind, as a function of that handle; the other arguments
# are live and valid, so the handle is the only thing that can be wrong.
CALLS = {
    "image": {
        "GdipGetImageWidth": lambda o, h: gdip.GdipGetImageWidth(h, ffi.new("uint32_t *")),
        "GdipGetImageHeight": lambda o, h: gdip.GdipGetImageHeight(h, ffi.new("uint32_t *")),
        "GdipGetImagePixelFormat":
            lambda o, h: gdip.GdipGetImagePixelFormat(h, ffi.new("int32_t *")),
        "GdipGetImageGraphicsContext":
            lambda o, h: gdip.GdipGetImageGraphicsContext(h, ffi.new("void **")),
        "GdipBitmapLockBits":
            lambda o, h: gdip.GdipBitmapLockBits(h, o.rect, LOCK_READ, ARGB32, o.locked),
        "GdipBitmapUnlockBits": lambda o, h: gdip.GdipBitmapUnlockBits(h, o.locked),
        "GdipSaveImageToStream":
            lambda o, h: gdip.GdipSaveImageToStream(h, o.stream, o.png, ffi.NULL),
        "GdipSaveImageToFile": lambda o, h: gdip.GdipSaveImageToFile(h, o.path, o.png, ffi.NULL),
        "GdipDisposeImage": lambda o, h: gdip.GdipDisposeImage(h),
    },
    "graphics": {
        "GdipFillEllipseI": lambda o, h: gdip.GdipFillEllipseI(h, o.brush, 0, 0, 4, 4),
        "GdipDrawString":
            lambda o, h: gdip.GdipDrawString(h, "A", -1, o.font, o.layout, o.format, o.brush),
        "GdipDeleteGraphics": lambda o, h: gdip.GdipDeleteGraphics(h),
    },
    "brush": {
        "GdipFillEllipseI": lambda o, h: gdip.GdipFillEllipseI(o.graphics, h, 0, 0, 4, 4),
        "GdipDrawString":
            lambda o, h: gdip.GdipDrawString(o.graphics, "A", -1, o.font, o.layout, o.format, h),
        "GdipDeleteBrush": lambda o, h: gdip.GdipDeleteBrush(h),
    },
    "font_family": {
        "GdipCreateFont":
            lambda o, h: gdip.GdipCreateFont(h, 12.0, 0, UNIT_PIXEL, ffi.new("void **")),
        "GdipDeleteFontFamily": lambda o, h: gdip.GdipDeleteFontFamily(h),
    },
    "font": {
        "GdipDrawString":
            lambda o, h: gdip.GdipDrawString(o.graphics, "A", -1, h, o.layout, o.format, o.brush),
        "GdipDeleteFont": lambda o, h: gdip.GdipDeleteFont(h),
    },
    "string_format": {
        "GdipSetStringFormatAlign": lambda o, h: gdip.GdipSetStringFormatAlign(h, 1),
        "GdipSetStringFormatLineAlign": lambda o, h: gdip.GdipSetStringFormatLineAlign(h, 1),
        "GdipDrawString":
            lambda o, h: gdip.GdipDrawString(o.graphics, "A", -1, o.font, o.layout, h, o.brush),
        "GdipDeleteStringFormat": lambda o, h: gdip.GdipDeleteStringFormat(h),
    },
}
CASES = [(kind, call) for kind, calls in CALLS.items() for call in calls]

# A new object of a kind, and the call that disposes of it.
MAKE = {
    "image": lambda o: made(gdip.GdipCreateBitmapFromScan0, 8, 8, 0, ARGB32, ffi.NULL),
    "graphics": lambda o: made(gdip.GdipGetImageGraphicsContext, o.image),
    "brush": lambda o: made(gdip.GdipCreateSolidFill, 0xFF000000),
    "font_family": lambda o: made(gdip.GdipCreateFontFamilyFromName, FAMILY, ffi.NULL),
    "font": lambda o: made(gdip.GdipCreateFont, o.family, 10.0, 0, UNIT_PIXEL),
    "string_format": lambda o: made(gdip.GdipCreateStringFormat, 0, 0),
}
DISPOSE = {"image": gdip.GdipDisposeImage, "graphics": gdip.GdipDeleteGraphics,
           "brush": gdip.GdipDeleteBrush, "font_family": gdip.GdipDeleteFontFamily,
           "font": gdip.GdipDeleteFont, "string_format": gdip.GdipDeleteStringFormat}

# Tags in the first four bytes, the way objects of each kind were once told apart: the memory
# likeliest to be mistaken for a live object.
LOOKALIKE_TAGS = {"image": 0x56544D47, "graphics": 0x56544752, "brush": 0x56544253,
                  "font_family": 0x56544646, "font": 0x5654464E, "string_format": 0x56545346}


def refused(live: Live, kind: str, call: str, handle) -> None:
    before = vp.live_counts()
    assert CALLS[kind][call](live, ffi.cast("void *", handle)) == INVALID
    assert vp.live_counts() == before
    assert not live.target.exists()


@pytest.mark.parametrize("kind, call", CASES)
def test_a_disposed_object_is_refused(live, kind, call):
    # Under the sanitizers any read through the freed memory is reported as well.
    handle = MAKE[kind](live)
    assert DISPOSE[kind](handle) == S["Ok"]
    refused(live, kind, call, handle)


@pytest.mark.parametrize("source", ["ffi block", "bytes"])
@pytest.mark.parametrize("kind, call", CASES)
def test_memory_that_looks_like_an_object_is_refused_and_left_alone(live, kind, call, source):
    words = np.full(64, LOOKALIKE_TAGS[kind], "<u4")
    if source == "bytes":
        keep = words.tobytes()
        memory = ffi.from_buffer(keep)
    else:
        keep = memory = ffi.new("uint32_t[]", words.tolist())
    refused(live, kind, call, memory)
    assert bytes(ffi.buffer(memory, words.nbytes)) == words.tobytes()


@pytest.mark.parametrize("kind, call, other",
                         [(k, c, o) for k, c in CASES
                          for o in ["image", "graphics", "brush", "font_family", "font",
                                    "string_format", "stream", "icon"] if o != k])
def test_an_object_of_another_kind_is_refused_and_stays_alive(live, kind, call, other):
    # The fixture's release of every object at the end shows that each one is still alive.
    refused(live, kind, call, live.handles()[other])


# ---------------------------------------------------------------------------------------------
# UTF-16 at the boundary: paths and text share one walker, each with its own rule for a
# surrogate without its partner.

@pytest.mark.parametrize("name, on_disk", [
    ("\udc80.png", b"\x80.png"),  # os.fsdecode's escape for a byte the name had as is
    ("\udcff.png", b"\xff.png"),
    ("\ud83d\ude00.png", "\U0001F600.png".encode()),
    ("\ud800\udc80.png", "\U00010080.png".encode()),  # a pair, not a lone one and a byte
    ("\udc7f.png", None),
    ("\udd00.png", None),
    ("\ud800.png", None),
    ("\ude00\ud83d.png", None),  # both halves, the wrong way round
    ("x\ud83d", None),  # a high surrogate at the very end
])
def test_a_path_is_utf8_with_escaped_bytes_and_any_other_lone_surrogate_refuses_it(
        live, tmp_path, name, on_disk):
    folder = tmp_path / "out"
    folder.mkdir()
    path = ffi.new("char16_t[]", f"{folder}/{name}")
    status = gdip.GdipSaveImageToFile(live.image, path, live.png, ffi.NULL)
    assert status == (S["Ok"] if on_disk else INVALID)
    assert os.listdir(bytes(folder)) == ([on_disk] if on_disk else [])


def drawn(live: Live, text: str, length: int) -> np.ndarray:
    pixels = np.zeros((32, 32), "<u4")
    image = made(gdip.GdipCreateBitmapFromScan0, 32, 32, 128, ARGB32,
                 ffi.cast("uint8_t *", ffi.from_buffer(pixels)))
    graphics = made(gdip.GdipGetImageGraphicsContext, image)
    rect = ffi.new("RectF *", (0, 0, 32, 32))
    status = gdip.GdipDrawString(graphics, text, length, live.font, rect, ffi.NULL, live.brush)
    assert gdip.GdipDeleteGraphics(graphics) == S["Ok"]
    assert gdip.GdipDisposeImage(image) == S["Ok"]
    assert status == S["Ok"]
    return pixels


def test_text_cut_inside_a_surrogate_pair_draws_the_replacement_character(live):
    cut = drawn(live, "\U0001F600", 1)
    replacement = drawn(live, "\ufffd", -1)
    assert (replacement >> 24).any()
    np.testing.assert_array_equal(cut, replacement)
    assert not np.array_equal(drawn(live, "\U0001F600", 2), replacement)


# ---------------------------------------------------------------------------------------------
# Memory running out inside an exported call: a child whose address space leaves no room for
# the call's own copies of a very long text. Exceptions must not escape (they would end the
# process); the call answers with its failure value instead.

TEXT_UNITS = 32 << 20     # UTF-16 units; the call's UTF-8 copy alone is 32 MiB
HEADROOM = 16 << 20       # address space the child has left while the call runs
# One malloc arena and a fixed mmap threshold: every large block is a new mapping, so none can
# come from space the child already holds (another thread's arena, an untrimmed heap).
MALLOC_TUNABLES = ("glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072:"
                   "glibc.malloc.trim_threshold=131072")

MEMORY_CHILD = textwrap.dedent("""
    import json, resource, sys
    from veltrane_tools import platform as vp
    ffi, gdip = vp.ffi, vp.lib
    units, headroom, call = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    long_text = ffi.new("char16_t[]", units + 1)
    ffi.memmove(long_text, b"a\\0" * units, 2 * units)
    long_name = b"a" * units

    token = ffi.new("uintptr_t *")
    start = ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1})
    assert gdip.GdiplusStartup(token, start, ffi.NULL) == 0
    cell = ffi.new("void **")
    def made(fn, *args):
        assert fn(*args, cell) == 0
        return cell[0]
    image = made(gdip.GdipCreateBitmapFromScan0, 16, 16, 0, 0x0026200A, ffi.NULL)
    graphics = made(gdip.GdipGetImageGraphicsContext, image)
    brush = made(gdip.GdipCreateSolidFill, 0xFFFFFFFF)
    family = made(gdip.GdipCreateFontFamilyFromName, "DejaVu Sans", ffi.NULL)
    font = made(gdip.GdipCreateFont, family, 12.0, 0, 2)
    rect = ffi.new("RectF *", (0, 0, 16, 16))
    clsid = ffi.new("GUID *")  # any: the path is converted first
    assert gdip.GdipDrawString(graphics, "A", -1, font, rect, ffi.NULL, brush) == 0
    out = ffi.new("void **")
    draw = lambda: gdip.GdipDrawString(graphics, long_text, -1, font, rect, ffi.NULL, brush)
    # Drawn text is converted as far as it is laid out: all of it only when laid out whole.
    if call == "GdipDrawString":
        vp.fail_next("bounding laid-out text", 1)

    calls = {
        "GdipLoadImageFromFile": lambda: gdip.GdipLoadImageFromFile(long_text, out),
        "GdipSaveImageToFile": lambda: gdip.GdipSaveImageToFile(image, long_text, clsid, ffi.NULL),
        "vt_icon_load_file": lambda: gdip.vt_icon_load_file(long_text, 0, 0) == ffi.NULL,
        "GdipCreateFontFamilyFromName":
            lambda: gdip.GdipCreateFontFamilyFromName(long_text, ffi.NULL, out),
        "GdipDrawString": draw,
        "GdipDrawString, bounded": draw,
        "vt_diag_fail_next": lambda: gdip.vt_diag_fail_next(long_name, 1, 1),
        "vt_diag_hide_encoder": lambda: gdip.vt_diag_hide_encoder(long_name, 1),
    }
    size = int(next(line.split()[1] for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, hard))
    result = calls[call]()
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    for release, handle in [(gdip.GdipDeleteGraphics, graphics), (gdip.GdipDisposeImage, image),
                            (gdip.GdipDeleteBrush, brush), (gdip.GdipDeleteFont, font),
                            (gdip.GdipDeleteFontFamily, family)]:
        assert release(handle) == 0
    gdip.GdiplusShutdown(token[0])
    alive = {k: n for k, n in vp.live_counts().items() if n}
    json.dump({"result": result, "alive": alive}, open("result.json", "w"))
""")

OUT_OF_MEMORY = S["OutOfMemory"]


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space, "
                                      "and its allocator ends the process when memory runs out")
@pytest.mark.parametrize("call, expected", [
    ("GdipLoadImageFromFile", OUT_OF_MEMORY),
    ("GdipSaveImageToFile", OUT_OF_MEMORY),
    ("vt_icon_load_file", True),  # NULL
    ("GdipCreateFontFamilyFromName", OUT_OF_MEMORY),
    ("GdipDrawString", OUT_OF_MEMORY),
    ("GdipDrawString, bounded", S["Ok"]),  # reads no more of the text than its square shows
    ("vt_diag_fail_next", None),  # returns nothing, and returns
    ("vt_diag_hide_encoder", None),
])
def test_memory_running_out_inside_a_call_comes_back_as_its_failure_value(tmp_path, call,
                                                                          expected):
    child = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, str(TEXT_UNITS), str(HEADROOM), call],
        capture_output=True, timeout=60, cwd=tmp_path,
        env={**os.environ, "GLIBC_TUNABLES": MALLOC_TUNABLES})
    assert child.returncode == 0, (child.returncode, child.stderr.decode(errors="replace"))
    assert child.stdout == b"" and child.stderr == b""
    outcome = json.loads((tmp_path / "result.json").read_text())
    assert outcome == {"result": expected, "alive": {}}
