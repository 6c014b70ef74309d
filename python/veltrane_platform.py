"""The platform library that veltrane runs on off Windows, reached from Python.

It loads the very library instance the extension uses (it sits beside it) with cffi's ABI
mode, for tests and tools: the flat calls themselves (`ffi`, `lib`), live-object counts, a
per-thread call trace and fault injection.
"""

from __future__ import annotations

import contextlib
import pathlib
import sys
from typing import Iterator

import cffi

ffi = cffi.FFI()
# The platform library's flat calls that tools and tests use, with the platform's widths:
# UTF-16 text, 32-bit counts, pointer-sized handles. IStream is reached through its vtable.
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
    size_t vt_diag_deflate(const uint8_t *in, size_t n, uint8_t *out, size_t capacity);

    typedef struct { uint32_t Data1; uint16_t Data2; uint16_t Data3; uint8_t Data4[8]; } GUID;
    typedef struct {
        uint32_t GdiplusVersion;
        void *DebugEventCallback;
        int32_t SuppressBackgroundThread;
        int32_t SuppressExternalCodecs;
    } GdiplusStartupInput;
    typedef struct {
        GUID Clsid;
        GUID FormatID;
        const char16_t *CodecName;
        const char16_t *DllName;
        const char16_t *FormatDescription;
        const char16_t *FilenameExtension;
        const char16_t *MimeType;
        uint32_t Flags;
        uint32_t Version;
        uint32_t SigCount;
        uint32_t SigSize;
        const uint8_t *SigPattern;
        const uint8_t *SigMask;
    } ImageCodecInfo;
    typedef struct { int32_t X; int32_t Y; int32_t Width; int32_t Height; } Rect;
    typedef struct { float X, Y, Width, Height; } RectF;
    typedef struct {
        uint32_t Width; uint32_t Height; int32_t Stride; int32_t PixelFormat; void *Scan0;
        uintptr_t Reserved;
    } BitmapData;
    typedef struct {
        int32_t fIcon;
        uint32_t xHotspot;
        uint32_t yHotspot;
        void *hbmMask;
        void *hbmColor;
    } ICONINFO;
    typedef struct {
        void *pwcsName; uint32_t type; uint64_t cbSize; uint32_t mtime[2]; uint32_t ctime[2];
        uint32_t atime[2]; uint32_t grfMode; uint32_t grfLocksSupported; GUID clsid;
        uint32_t grfStateBits; uint32_t reserved;
    } STATSTG;
    typedef struct IStream IStream;
    typedef struct {
        int32_t (*QueryInterface)(IStream *, const GUID *, void **);
        uint32_t (*AddRef)(IStream *);
        uint32_t (*Release)(IStream *);
        int32_t (*Read)(IStream *, void *, uint32_t, uint32_t *);
        int32_t (*Write)(IStream *, const void *, uint32_t, uint32_t *);
        int32_t (*Seek)(IStream *, int64_t, uint32_t, uint64_t *);
        int32_t (*SetSize)(IStream *, uint64_t);
        int32_t (*CopyTo)(IStream *, IStream *, uint64_t, uint64_t *, uint64_t *);
        int32_t (*Commit)(IStream *, uint32_t);
        int32_t (*Revert)(IStream *);
        int32_t (*LockRegion)(IStream *, uint64_t, uint64_t, uint32_t);
        int32_t (*UnlockRegion)(IStream *, uint64_t, uint64_t, uint32_t);
        int32_t (*Stat)(IStream *, STATSTG *, uint32_t);
        int32_t (*Clone)(IStream *, IStream **);
    } IStreamVtbl;
    struct IStream { IStreamVtbl *lpVtbl; };
    extern GUID IID_IUnknown;
    extern GUID IID_ISequentialStream;
    extern GUID IID_IStream;
    int32_t CreateStreamOnHGlobal(void *hGlobal, int32_t fDeleteOnRelease, IStream **ppstm);

    int GdiplusStartup(uintptr_t *token, const GdiplusStartupInput *input, void *output);
    void GdiplusShutdown(uintptr_t token);
    int GdipGetImageEncodersSize(uint32_t *numEncoders, uint32_t *size);
    int GdipGetImageEncoders(uint32_t numEncoders, uint32_t size, ImageCodecInfo *encoders);
    int GdipLoadImageFromFile(const char16_t *filename, void **image);
    int GdipLoadImageFromStream(IStream *stream, void **image);
    int GdipSaveImageToFile(void *image, const char16_t *filename, const GUID *clsidEncoder,
                            const void *encoderParams);
    int GdipSaveImageToStream(void *image, IStream *stream, const GUID *clsid, void *params);
    int GdipDisposeImage(void *image);
    int GdipGetImageWidth(void *image, uint32_t *width);
    int GdipGetImageHeight(void *image, uint32_t *height);
    int GdipGetImagePixelFormat(void *image, int32_t *format);
    int GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, int32_t format,
                                  uint8_t *scan0, void **bitmap);
    int GdipCreateBitmapFromHBITMAP(void *hbm, void *hpal, void **bitmap);
    int GdipBitmapLockBits(void *bitmap, const Rect *rect, uint32_t flags, int32_t format,
                           BitmapData *data);
    int GdipBitmapUnlockBits(void *bitmap, BitmapData *data);
    int GdipGetImageGraphicsContext(void *image, void **graphics);
    int GdipDeleteGraphics(void *graphics);
    int GdipCreateSolidFill(uint32_t color, void **brush);
    int GdipDeleteBrush(void *brush);
    int GdipFillEllipseI(void *graphics, void *brush, int32_t x, int32_t y, int32_t width,
                         int32_t height);
    int GdipCreateFontFamilyFromName(const char16_t *name, void *collection, void **family);
    int GdipGetGenericFontFamilySansSerif(void **family);
    int GdipDeleteFontFamily(void *family);
    int GdipCreateFont(void *family, float emSize, int32_t style, int32_t unit, void **font);
    int GdipDeleteFont(void *font);
    int GdipCreateStringFormat(int32_t flags, uint16_t language, void **format);
    int GdipDeleteStringFormat(void *format);
    int GdipSetStringFormatAlign(void *format, int32_t align);
    int GdipSetStringFormatLineAlign(void *format, int32_t align);
    int GdipDrawString(void *graphics, const char16_t *string, int32_t length, void *font,
                       const RectF *layoutRect, void *format, void *brush);

    void *CreateBitmap(int32_t nWidth, int32_t nHeight, uint32_t nPlanes, uint32_t nBitCount,
                       const void *lpBits);
    int32_t DeleteObject(void *ho);
    void *CreateIconIndirect(ICONINFO *piconinfo);
    void *CreateIconFromResourceEx(uint8_t *presbits, uint32_t dwResSize, int32_t fIcon,
                                   uint32_t dwVer, int32_t cxDesired, int32_t cyDesired,
                                   uint32_t Flags);
    int32_t GetIconInfo(void *hIcon, ICONINFO *piconinfo);
    int32_t DestroyIcon(void *hIcon);
    void *vt_icon_load_file(const char16_t *path, int32_t cx, int32_t cy);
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


#: The step that refuses the PNG encoder's own deflate for a save (see `fail_next`).
OWN_DEFLATE = "PNG own deflate"


def own_deflate(data: bytes, capacity: int | None = None) -> bytes | None:
    """The PNG encoder's own deflate alone: `data` as a zlib stream, or None when the stream
    would not fit in `capacity` bytes (default: room for any input) or the input is empty."""
    if capacity is None:
        capacity = len(data) + len(data) // 1024 + 64
    out = ffi.new("uint8_t[]", max(capacity, 1))
    size = lib.vt_diag_deflate(data, len(data), out, capacity)
    if size == int(ffi.cast("size_t", -1)):
        raise RuntimeError("the own deflate wrote past its room")
    return ffi.buffer(out, size)[:] if size else None


def reset() -> None:
    """Clears this thread's faults and trace and shows every encoder again."""
    lib.vt_diag_reset()
