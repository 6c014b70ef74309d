"""The platform library that veltrane runs on off Windows, reached from Python.

It loads the very library instance the extension uses (it sits beside the extension) with
cffi's ABI mode, for tests and tools: the flat calls themselves (`ffi`, `lib`), sessions, the
encoder list, live-object counts, a per-thread call trace, fault injection and what the last
text layout did.

This is the one declaration of the platform library in Python. The declarations
(binding/veltrane_platform.cdef) are parsed when veltrane is built, into the generated module
`veltrane_tools._platform_ffi` installed beside this one, so importing parses no C.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Iterator

from veltrane_tools import _loading
from veltrane_tools._platform_ffi import ffi

LIBRARY_NAME = "libveltrane_platform.so"


def _load():
    if sys.platform == "win32":
        raise ImportError("veltrane runs on the system's GDI+ on Windows; "
                          "there is no platform library")
    # The extension's own copy: loading the extension first makes the dynamic loader find the
    # library (and what it needs) the way the extension does.
    veltrane = _loading.import_extension()
    path = os.path.join(os.path.dirname(os.path.realpath(veltrane.__file__)), LIBRARY_NAME)
    try:
        # Never unloaded, as when the extension loads it: its process-wide state (caches, a
        # helper thread) must outlive this module at exit.
        return ffi.dlopen(path, ffi.RTLD_NOW | ffi.RTLD_NODELETE)
    except OSError as e:
        raise ImportError(_loading.explain(str(e), path)) from e


lib = _load()

#: Status values by name, as the platform reports them.
STATUS = {}
for _value in range(64):
    _name = lib.vt_diag_status_name(_value)
    if _name != ffi.NULL:
        STATUS[ffi.string(_name).decode()] = _value

_KINDS = {}
for _kind in range(64):
    _name = lib.vt_diag_live_kind_name(_kind)
    if _name == ffi.NULL:
        break
    _KINDS[ffi.string(_name).decode()] = _kind


class PlatformError(OSError):
    """A platform call that did not return Ok; `status` holds what it returned."""

    def __init__(self, call: str, status: int) -> None:
        super().__init__(f"{call} failed with {status_name(status) or status}")
        self.call = call
        self.status = status


def check(call: str, status: int) -> None:
    """Raises PlatformError unless `status` is Ok."""
    if status != STATUS["Ok"]:
        raise PlatformError(call, status)


@contextlib.contextmanager
def session() -> Iterator[int]:
    """A GDI+ session around the block: GdiplusStartup before it, GdiplusShutdown after; yields
    the token. Sessions are cheap and may overlap, on one thread or on several."""
    token = ffi.new("uintptr_t *")
    startup = ffi.new("GdiplusStartupInput *", {"GdiplusVersion": 1})
    check("GdiplusStartup", lib.GdiplusStartup(token, startup, ffi.NULL))
    try:
        yield token[0]
    finally:
        lib.GdiplusShutdown(token[0])


def encoder_records() -> tuple[object, list]:
    """The encoder list as GdipGetImageEncoders writes it, inside a session: the block that
    holds the records and their strings (keep it while the records are used), and the records
    in the platform's order."""
    count, size = ffi.new("uint32_t *"), ffi.new("uint32_t *")
    check("GdipGetImageEncodersSize", lib.GdipGetImageEncodersSize(count, size))
    block = ffi.new("char[]", size[0])
    records = ffi.cast("ImageCodecInfo *", block)
    check("GdipGetImageEncoders", lib.GdipGetImageEncoders(count[0], size[0], records))
    return block, [records[i] for i in range(count[0])]


def encoders() -> dict[str, object]:
    """Each encoder's MIME type and CLSID (a `GUID *` of its own), in the platform's order."""
    with session():
        block, records = encoder_records()  # the records point into block: keep it to the end
        return {ffi.string(r.MimeType): ffi.new("GUID *", r.Clsid) for r in records}


def live_count(kind: str) -> int:
    """Objects of one kind alive now, over all threads (see live_counts for the kinds)."""
    return int(lib.vt_diag_live_count(_KINDS[kind]))


def live_counts() -> dict[str, int]:
    """Objects alive now, by kind: images, graphics, brushes, fonts, streams, sessions, ..."""
    return {name: live_count(name) for name in _KINDS}


def status_name(status: int) -> str | None:
    name = lib.vt_diag_status_name(status)
    return None if name == ffi.NULL else ffi.string(name).decode()


@contextlib.contextmanager
def trace() -> Iterator[list[str]]:
    """Collects the names of the platform calls this thread makes inside the block."""
    calls: list[str] = []
    lib.vt_diag_trace_enable(1)
    try:
        yield calls
    finally:
        size = lib.vt_diag_trace_text(ffi.NULL, 0)
        buf = ffi.new("char[]", size + 1)
        lib.vt_diag_trace_text(buf, size + 1)
        lib.vt_diag_trace_enable(0)
        calls.extend(ffi.string(buf).decode().splitlines())


def fail_next(operation: str, times: int = 1, status: int | str = "GenericError") -> None:
    """Makes this thread's next `times` calls of `operation` fail with `status`."""
    if isinstance(status, str):
        status = STATUS[status]
    lib.vt_diag_fail_next(operation.encode(), times, status)


@contextlib.contextmanager
def encoder_hidden(mime_type: str) -> Iterator[None]:
    """No encoder is offered for `mime_type` inside the block."""
    lib.vt_diag_hide_encoder(mime_type.encode(), 1)
    try:
        yield
    finally:
        lib.vt_diag_hide_encoder(mime_type.encode(), 0)


#: The step that refuses the PNG encoder's own deflate for a save (see `fail_next`).
OWN_DEFLATE = "PNG own deflate"


def own_deflate(data: bytes, capacity: int | None = None, counted: bool = False,
                runs: bool = False, thinned: bool = False, photo: bool = False) -> bytes | None:
    """The PNG encoder's own deflate alone: `data` as a zlib stream, or None when the stream
    would not fit in `capacity` bytes (default: room for any input) or the input is empty.
    `counted`: the compressor is handed the counts of the byte values, as for tiny pictures.
    `runs`: it takes only runs of a byte, as for photos. `thinned`: its search thins out
    where it keeps failing, as for a photo in a flat picture. `photo`: it looks only at the
    head of each table and takes every match, as for photos that repeat at many distances."""
    if capacity is None:
        capacity = len(data) + len(data) // 1024 + 64
    out = ffi.new("uint8_t[]", max(capacity, 1))
    flags = int(counted) | 2 * int(runs) | 4 * int(thinned) | 8 * int(photo)
    size = lib.vt_diag_deflate(data, len(data), out, capacity, flags)
    if size == int(ffi.cast("size_t", -1)):
        raise RuntimeError("the own deflate wrote past its room")
    return ffi.buffer(out, size)[:] if size else None


def encode_for_file(image, clsid, capacity: int = 1 << 20) -> bytes:
    """The image's bytes as `GdipSaveImageToFile` would write them with that encoder, made in
    memory (the encoder alone, no file). Encodes again, with room enough, only when the bytes
    do not fit in `capacity`; a step refused for one save (`fail_next`) is used up by the first
    try, so a caller that refuses one passes room enough. Raises PlatformError when the encoder
    fails."""
    status = ffi.new("int *")
    while True:
        out = ffi.new("uint8_t[]", max(capacity, 1))
        size = lib.vt_diag_encode_for_file(image, clsid, out, capacity, status)
        check("vt_diag_encode_for_file", status[0])
        if size <= capacity:
            return ffi.buffer(out, size)[:]
        capacity = size


def reset() -> None:
    """Clears this thread's faults, trace and last layout, and shows every encoder again."""
    lib.vt_diag_reset()


def last_layout() -> tuple[int, str] | None:
    """What this thread's last text drawing did: the number of glyphs that no installed font
    has (each drawn as a box) and the font family asked for; None before any text."""
    unknown = ffi.new("int *")
    size = lib.vt_diag_last_layout(unknown, ffi.NULL, 0)
    buf = ffi.new("char[]", size + 1)
    lib.vt_diag_last_layout(unknown, buf, size + 1)
    if unknown[0] < 0:
        return None
    return int(unknown[0]), ffi.string(buf).decode("utf-8", "replace")
