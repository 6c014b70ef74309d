// Holder objects for GDI+ handles: allocated with GdipAlloc, the handle null until its
// creation succeeds, destroyed with the handle's release call and then GdipFree.
#pragma once

#include "platform_api.h"

#include <new>

namespace veltrane {

template <class Handle, GpStatus (*Release)(Handle *)>
class GdiplusHolder {
public:
    // Null when the holder's memory could not be had; callers then skip the object.
    static GdiplusHolder *create() {
        void *block = GdipAlloc(sizeof(GdiplusHolder));
        return block ? new (block) GdiplusHolder : nullptr;
    }
    static void destroy(GdiplusHolder *holder) {
        if (!holder) return;
        Release(holder->handle);
        holder->~GdiplusHolder();
        GdipFree(holder);
    }
    Handle *handle = nullptr;

private:
    GdiplusHolder() = default;
    ~GdiplusHolder() = default;
};

// Owns one holder for the scope of a call, so every path out releases it.
template <class Holder>
class Held {
public:
    Held() : holder_(Holder::create()) {}
    ~Held() { Holder::destroy(holder_); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    explicit operator bool() const { return holder_ != nullptr; }
    Holder *operator->() const { return holder_; }

private:
    Holder *holder_;
};

inline GpStatus release_image(GpImage *image) { return GdipDisposeImage(image); }
inline GpStatus release_bitmap(GpBitmap *bitmap) { return GdipDisposeImage(bitmap); }
inline GpStatus release_graphics(GpGraphics *graphics) { return GdipDeleteGraphics(graphics); }
inline GpStatus release_solid_fill(GpSolidFill *brush) { return GdipDeleteBrush(brush); }
inline GpStatus release_font(GpFont *font) { return GdipDeleteFont(font); }
inline GpStatus release_string_format(GpStringFormat *format) {
    return GdipDeleteStringFormat(format);
}

// The platform's classes Image, Bitmap, Graphics, SolidBrush, Font and StringFormat.
using ImageHolder = GdiplusHolder<GpImage, release_image>;
using BitmapHolder = GdiplusHolder<GpBitmap, release_bitmap>;
using GraphicsHolder = GdiplusHolder<GpGraphics, release_graphics>;
using SolidBrushHolder = GdiplusHolder<GpSolidFill, release_solid_fill>;
using FontHolder = GdiplusHolder<GpFont, release_font>;
using StringFormatHolder = GdiplusHolder<GpStringFormat, release_string_format>;

}  // namespace veltrane
