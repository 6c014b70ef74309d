"""The platform library that veltrane runs on off Windows, reached from Python.

It loads the very library instance the extension uses (it sits beside it) with cffi's ABI
mode, for tests and tools: live-object counts, a per-thread call trace and fault injection.
"""

from __future__ import annotations

import contextlib
import pathlib
import sys
from typing import Iterator

import cffi

ffi = cffi.FFI()
ffi.cdef(
    """
    int64_t vt_diag_live_count(int kind);
    const char *vt_diag_live_kind_name(int kind);
    const char *vt_diag_status_name(int status);
    void vt_diag_trace_enable(int on);
    size_t vt_diag_trace_text(char *buf, size_t cap);
    void vt_diag_fail_next(const char *operation, int times, int status);
    void vt_diag_hide_encoder(const char *mime_type, int hidden);
    void vt_diag_reset(void);
    """
)

LIBRARY_NAME = "libveltrane_platform.so"


def _load():
    if sys.platform == "win32":
        raise ImportError("veltrane runs on the system's GDI+ on Windows; there is no platform library")
    return ffi.dlopen(str(pathlib.Path(__file__).resolve().parent / LIBRARY_NAME))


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


def live_counts() -> dict[str, int]:
    """Objects alive now, by kind: images, graphics, brushes, fonts, streams, sessions, ..."""
    return {name: lib.vt_diag_live_count(kind) for name, kind in _KINDS.items()}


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


def reset() -> None:
    """Clears this thread's faults and trace and shows every encoder again."""
    lib.vt_diag_reset()
