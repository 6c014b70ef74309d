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

using ImageHolder = GdiplusHolder<GpImage, release_image>;

}  // namespace veltrane
