#include "holders.h"
#include "session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace {

using veltrane::BitmapHolder;

// Everything one call makes, released by the destructor in the order the call needs: the
// stream first, the bitmap over the locked pixels before the bitmap that owns them, every
// GDI+ object before the icon's bitmaps, and the session last.
struct IconCall {
    ICONINFO info = {};
    IStream *stream = nullptr;
    std::optional<veltrane::GdiplusSession> session;
    std::unique_ptr<Rect> rect;
    BitmapHolder *colour = nullptr;
    BitmapHolder *argb = nullptr;
    std::unique_ptr<BYTE[]> converted;  // the lock's own buffer when the pixels are converted

    IconCall() = default;
    IconCall(const IconCall &) = delete;
    IconCall &operator=(const IconCall &) = delete;
    ~IconCall() {
        if (stream) stream->Release();
        rect.reset();
        BitmapHolder::destroy(argb);
        BitmapHolder::destroy(colour);
        converted.reset();
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        session.reset();
    }
};

// One bitmap holder for the scope of a helper.
struct ScopedBitmap {
    BitmapHolder *holder = BitmapHolder::create();
    ScopedBitmap() = default;
    ScopedBitmap(const ScopedBitmap &) = delete;
    ScopedBitmap &operator=(const ScopedBitmap &) = delete;
    ~ScopedBitmap() { BitmapHolder::destroy(holder); }
    GpBitmap *handle() const { return holder ? holder->handle : nullptr; }
};

// Colour bitmaps below 32 bits a pixel carry no alpha: their transparency is the icon's AND
// mask, where a set bit (white once converted) marks a transparent pixel. Pixels the mask does
// not cover stay opaque, and so does everything when the mask cannot be read.
void apply_and_mask(HBITMAP hbmMask, const BitmapData &pixels) {
    ScopedBitmap mask;
    if (!mask.holder) return;
    GdipCreateBitmapFromHBITMAP(hbmMask, nullptr, &mask.holder->handle);
    UINT width = 0;
    UINT height = 0;
    GdipGetImageWidth(mask.handle(), &width);
    GdipGetImageHeight(mask.handle(), &height);
    // A monochrome-style mask of double height keeps its AND rows on top.
    const UINT w = width < pixels.Width ? width : pixels.Width;
    const UINT h = height < pixels.Height ? height : pixels.Height;
    if (w == 0 || h == 0) return;
    Rect area = {0, 0, static_cast<INT>(w), static_cast<INT>(h)};
    BitmapData bits = {};
    if (GdipBitmapLockBits(mask.handle(), &area, ImageLockModeRead, PixelFormat32bppRGB, &bits) !=
        Ok)
        return;
    for (UINT y = 0; y < h; ++y) {
        const BYTE *m = static_cast<const BYTE *>(bits.Scan0) + std::ptrdiff_t(y) * bits.Stride;
        BYTE *px = static_cast<BYTE *>(pixels.Scan0) + std::ptrdiff_t(y) * pixels.Stride;
        for (UINT x = 0; x < w; ++x, m += 4, px += 4)
            if (m[0] | m[1] | m[2]) px[3] = 0;
    }
    GdipBitmapUnlockBits(mask.handle(), &bits);
}

}  // namespace

extern "C" GdiPlusError GetIconAsBytes(const VT_WCHAR *mimeType, void *icon, void **outBytes,
                                       VT_COUNT32 *outLength) {
    // Without a cell for the buffer's address the bytes could only be lost: the first code
    // this call can give, before anything is made.
    if (!outBytes) return GetEncoderFailedError;
    IconCall call;
    call.session.emplace();

    CLSID encoder;
    if (FindEncoderByMimeType(mimeType, &encoder) < 0) return GetEncoderFailedError;

    if (!GetIconInfo(static_cast<HICON>(icon), &call.info)) return GetIconInfoFailedError;

    // Not examined: an icon without a colour bitmap leaves the bitmap empty, and the lock fails.
    call.colour = BitmapHolder::create();
    GpBitmap *colour = nullptr;
    if (call.colour) {
        GdipCreateBitmapFromHBITMAP(call.info.hbmColor, nullptr, &call.colour->handle);
        colour = call.colour->handle;
    }

    UINT height = 0;
    UINT width = 0;
    PixelFormat format = PixelFormatUndefined;
    GdipGetImageHeight(colour, &height);
    GdipGetImageWidth(colour, &width);
    GdipGetImagePixelFormat(colour, &format);
    call.rect.reset(new (std::nothrow)
                        Rect{0, 0, static_cast<INT>(width), static_cast<INT>(height)});
    if (!call.rect) return BitmapLockBitsFailedError;

    BitmapData locked = {};
    if (GetPixelFormatSize(format) >= 32) {
        // The bitmap's own storage, read in place: its fourth bytes become the alpha.
        if (GdipBitmapLockBits(colour, call.rect.get(), ImageLockModeRead, format, &locked) != Ok)
            return BitmapLockBitsFailedError;
    } else {
        // Rows of fewer than 32 bits a pixel are too short to be read as ARGB: the lock
        // converts them into a buffer of this call's, which outlives the unlock.
        const uint64_t stride = uint64_t(width) * 4;
        const uint64_t size = stride * height;
        if (width > 0 && height > 0 && stride <= INT32_MAX && size <= SIZE_MAX) {
            call.converted.reset(new (std::nothrow) BYTE[static_cast<size_t>(size)]);
            locked.Stride = static_cast<INT>(stride);
            locked.Scan0 = call.converted.get();
        }
        if (!locked.Scan0 || GdipBitmapLockBits(colour, call.rect.get(),
                                                ImageLockModeRead | ImageLockModeUserInputBuf,
                                                PixelFormat32bppARGB, &locked) != Ok)
            return BitmapLockBitsFailedError;
        apply_and_mask(call.info.hbmMask, locked);
    }

    // Not examined: a bitmap that was not made leaves the save to fail.
    call.argb = BitmapHolder::create();
    GpBitmap *argb = nullptr;
    if (call.argb) {
        GdipCreateBitmapFromScan0(static_cast<INT>(locked.Width), static_cast<INT>(locked.Height),
                                  locked.Stride, PixelFormat32bppARGB,
                                  static_cast<BYTE *>(locked.Scan0), &call.argb->handle);
        argb = call.argb->handle;
    }

    if (GdipBitmapUnlockBits(colour, &locked) != Ok) return BitmapUnlockBitsFailedError;

    // Not examined: without a stream the save fails.
    CreateStreamOnHGlobal(nullptr, TRUE, &call.stream);
    if (GdipSaveImageToStream(argb, call.stream, &encoder, nullptr) != Ok)
        return SaveBitmapFailedError;

    STATSTG stat = {};
    call.stream->Stat(&stat, STATFLAG_DEFAULT);
    const ULONG size = static_cast<ULONG>(stat.cbSize.QuadPart & 0xFFFFFFFFu);

    // The buffer is the caller's from here on: the one allocation this call hands over.
    *outBytes = new (std::nothrow) BYTE[size];

    LARGE_INTEGER start;
    start.QuadPart = 0;
    call.stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(call.stream->Read(*outBytes, size, outLength))) return ReadStreamFailedError;
    return NoError;
}
