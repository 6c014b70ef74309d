// Bitmaps from GDI bitmaps, and bitmap locks. A lock in the bitmap's own format hands out the
// bitmap's own storage, which stays valid after the unlock while the bitmap lives; a lock in
// another format, or into the caller's buffer, converts, and a write lock writes back at the
// unlock.
#include "gdi/handle_table.h"
#include "gdiplus/image.h"
#include "support/pixel_math.h"

#include <cstring>
#include <memory>

namespace vt {
namespace {

constexpr UINT kKnownLockFlags = ImageLockModeRead | ImageLockModeWrite | ImageLockModeUserInputBuf;

// The formats a lock can convert pixels into, and a write lock back out of.
bool convertible(PixelFormat f) {
    return f == PixelFormat24bppRGB || f == PixelFormat32bppRGB || f == PixelFormat32bppARGB ||
           f == PixelFormat32bppPARGB;
}

uint32_t bits_per_pixel(PixelFormat f) { return static_cast<uint32_t>(GetPixelFormatSize(f)); }

// Copies `width` pixels of the same format from column sx of one row to column dx of another.
void copy_pixels(const uint8_t *src, uint32_t sx, uint8_t *dst, uint32_t dx, uint32_t width,
                 uint32_t bpp) {
    if (bpp >= 8) {
        const size_t b = bpp / 8;
        std::memcpy(dst + size_t(dx) * b, src + size_t(sx) * b, size_t(width) * b);
        return;
    }
    for (uint32_t i = 0; i < width; ++i)
        put_packed_index(dst, size_t(dx) + i, bpp, packed_index(src, size_t(sx) + i, bpp));
}

// The rows [y, y + height) of a surface as a surface of their own, sharing its memory.
Surface band(const Surface &s, uint32_t y, uint32_t height) {
    Surface v;
    v.width = s.width;
    v.height = height;
    v.format = s.format;
    v.stride = s.stride;
    v.scan0 = s.row(y);
    v.palette = s.palette;
    return v;
}

// Fills the lock's buffer with the rectangle of the bitmap, in the buffer's format.
Status fill_lock_buffer(const Surface &px, const Rect &r, Surface &buf) {
    const uint32_t x0 = uint32_t(r.X), y0 = uint32_t(r.Y);
    if (buf.format == px.format) {
        const uint32_t bpp = bits_per_pixel(px.format);
        for (uint32_t y = 0; y < buf.height; ++y)
            copy_pixels(px.row(y0 + y), x0, buf.row(y), 0, buf.width, bpp);
        return Ok;
    }
    Surface converted;
    const Status st = convert_surface(band(px, y0, buf.height), buf.format, converted);
    if (st != Ok) return st;
    const uint32_t bpp = bits_per_pixel(buf.format);
    for (uint32_t y = 0; y < buf.height; ++y)
        copy_pixels(converted.row(y), x0, buf.row(y), 0, buf.width, bpp);
    return Ok;
}

// Writes the lock's buffer back into the rectangle of the bitmap, in the bitmap's format.
Status write_back(const Surface &buf, const Rect &r, Surface &px) {
    const uint32_t x0 = uint32_t(r.X), y0 = uint32_t(r.Y);
    const uint32_t bpp = bits_per_pixel(px.format);
    if (buf.format == px.format) {
        for (uint32_t y = 0; y < buf.height; ++y)
            copy_pixels(buf.row(y), 0, px.row(y0 + y), x0, buf.width, bpp);
        return Ok;
    }
    Surface converted;
    const Status st = convert_surface(buf, px.format, converted);
    if (st != Ok) return st;
    for (uint32_t y = 0; y < buf.height; ++y)
        copy_pixels(converted.row(y), 0, px.row(y0 + y), x0, buf.width, bpp);
    return Ok;
}

Status lock_bits(Image &img, const Rect &r, UINT flags, PixelFormat format, BitmapData &data) {
    if (img.locked) return WrongState;
    if ((flags & (ImageLockModeRead | ImageLockModeWrite)) == 0 || (flags & ~kKnownLockFlags))
        return InvalidParameter;
    if (!is_known_format(format)) return InvalidParameter;
    Status st = ensure_pixels(img);
    if (st != Ok) return st;
    Surface &px = img.pixels;
    if (r.X < 0 || r.Y < 0 || r.Width < 1 || r.Height < 1 ||
        int64_t(r.X) + r.Width > int64_t(px.width) || int64_t(r.Y) + r.Height > int64_t(px.height))
        return InvalidParameter;
    const bool same = format == px.format;
    if (!same &&
        (!convertible(format) || ((flags & ImageLockModeWrite) && !convertible(px.format))))
        return InvalidParameter;

    const uint32_t w = uint32_t(r.Width), h = uint32_t(r.Height);
    const uint64_t first_bit = uint64_t(r.X) * bits_per_pixel(px.format);
    Surface buf;
    if (flags & ImageLockModeUserInputBuf) {
        const size_t row_bytes = stride_for(w, format);
        const int64_t magnitude = data.Stride < 0 ? -int64_t(data.Stride) : int64_t(data.Stride);
        if (!data.Scan0 || row_bytes == 0 || magnitude < int64_t(row_bytes))
            return InvalidParameter;
        buf.width = w;
        buf.height = h;
        buf.format = format;
        buf.stride = data.Stride;
        buf.scan0 = static_cast<uint8_t *>(data.Scan0);
    } else if (same && (first_bit & 7) == 0) {
        // The bitmap's own storage: nothing is copied and nothing needs writing back.
        data.Width = w;
        data.Height = h;
        data.Stride = px.stride;
        data.PixelFormat = format;
        data.Scan0 = px.row(uint32_t(r.Y)) + (first_bit >> 3);
        data.Reserved = 0;
        img.locked = true;
        img.lock_rect = r;
        img.lock_flags = flags;
        img.lock_copy = Surface{};
        return Ok;
    } else {
        st = buf.allocate(w, h, format);
        if (st != Ok) return st;
    }
    if (IsIndexedPixelFormat(format)) buf.palette = px.palette;
    // A write-only lock starts from the current pixels too, so that what is not written stays.
    st = fill_lock_buffer(px, r, buf);
    if (st != Ok) return st;
    data.Width = w;
    data.Height = h;
    data.Stride = buf.stride;
    data.PixelFormat = format;
    data.Scan0 = buf.scan0;
    data.Reserved = 0;
    img.locked = true;
    img.lock_rect = r;
    img.lock_flags = flags;
    img.lock_copy = std::move(buf);
    return Ok;
}

Status unlock_bits(Image &img) {
    if (!img.locked) return WrongState;
    // The lock ends whatever the write-back meets, memory running out included.
    Status st = Ok;
    if ((img.lock_flags & ImageLockModeWrite) && img.lock_copy.scan0)
        st = guarded(OutOfMemory,
                     [&] { return write_back(img.lock_copy, img.lock_rect, img.pixels); });
    img.lock_copy = Surface{};
    img.locked = false;
    img.lock_flags = 0;
    return st;
}

Status bitmap_from_gdi(const Surface &gdi, GpBitmap *&out) {
    Surface copy;
    Status st = convert_surface(gdi, gdi.format, copy);
    if (st != Ok) return st;
    auto image = std::make_unique<Image>();
    image->width = copy.width;
    image->height = copy.height;
    image->format = copy.format;
    image->pixels = std::move(copy);
    image->decoded = true;
    out = image.release();
    return Ok;
}

}  // namespace
}  // namespace vt

using namespace vt;

// The palette argument is not used: a GDI bitmap here carries its own colours.
VT_API GpStatus WINAPI GdipCreateBitmapFromHBITMAP(HBITMAP hbm, HPALETTE hpal, GpBitmap **bitmap) {
    (void)hpal;
    return gdip_call("GdipCreateBitmapFromHBITMAP", [&] {
        if (!bitmap) return InvalidParameter;
        const GdiPixels gdi = find_bitmap(hbm);
        if (!gdi) return InvalidParameter;
        return bitmap_from_gdi(*gdi, *bitmap);
    });
}

VT_API GpStatus WINAPI GdipBitmapLockBits(GpBitmap *bitmap, GDIPCONST GpRect *rect, UINT flags,
                                          PixelFormat format, BitmapData *lockedBitmapData) {
    return gdip_call("GdipBitmapLockBits", [&] {
        Image *img = image_from(bitmap);
        if (!img || !rect || !lockedBitmapData) return InvalidParameter;
        return lock_bits(*img, *rect, flags, format, *lockedBitmapData);
    });
}

VT_API GpStatus WINAPI GdipBitmapUnlockBits(GpBitmap *bitmap, BitmapData *lockedBitmapData) {
    return gdip_call("GdipBitmapUnlockBits", [&] {
        Image *img = image_from(bitmap);
        if (!img || !lockedBitmapData) return InvalidParameter;
        return unlock_bits(*img);
    });
}
