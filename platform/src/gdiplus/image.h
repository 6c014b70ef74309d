// Images and bitmaps: one object type behind GpImage and GpBitmap. A loaded image keeps its
// source (the file's bytes, or the stream it came from) until it is disposed, and decodes
// its full-size pixels on first use.
#pragma once

#include "codecs/codec.h"
#include "support/core.h"
#include "support/registry.h"

namespace vt {

struct Image final : GpBitmap {
    LiveObject<vt_live_images> live;

    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormatUndefined;

    const Decoder *decoder = nullptr;
    std::vector<uint8_t> source_bytes;
    IStream *source_stream = nullptr;  // one reference, dropped at dispose
    ByteView source;
    LoadedImage loaded;

    bool decoded = false;
    Surface pixels;

    bool locked = false;
    Surface lock_copy;  // the lock's own buffer when it converts or writes back
    Rect lock_rect = {};
    UINT lock_flags = 0;

    Registration<ObjectKind::Image> registration{static_cast<const GpImage *>(this)};

    Image() = default;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();
};

// The image behind a handle, or null for anything that is not a live image of this library.
Image *image_from(const GpImage *handle);

// Full-size pixels, decoding them now if the load left them undecoded.
Status ensure_pixels(Image &image);

// A new image from bytes some decoder claims: UnknownImageFormat when none does.
Status load_image(std::vector<uint8_t> &&bytes, IStream *stream, ByteView view, Image *&out);

// Encodes the image's pixels with the encoder that the CLSID names. A file gets the smallest
// layout that holds the pixels; a stream keeps the picture's own layout (32-bit pixels stay
// RGBA), because callers put stream bytes into containers such as icon files whose readers
// expect that layout. With a sink, the encoder may hand the first of its bytes to it as it
// makes them; `out` then holds the rest.
Status encode_image(Image &image, const CLSID *clsid, bool to_file, std::vector<uint8_t> &out,
                    ByteSink *sink = nullptr);

}  // namespace vt
