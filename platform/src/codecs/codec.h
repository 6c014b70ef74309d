// The codec interface: every decoder and encoder is one source file behind these few entry
// points, and the registry lists them in one table.
#pragma once

#include "support/sink.h"
#include "support/surface.h"

#include <vector>

namespace vt {

// Pixel density as a file gives it: pixels per metre across and down, or only their ratio when
// `per_metre` is false; zero when the file gives none.
struct Resolution {
    uint32_t x = 0;
    uint32_t y = 0;
    bool per_metre = true;
};

// A density in pixels per `unit` (0: none, only their ratio; 1: inch; 2: centimetre; 3: metre).
// A ratio of 1:1 says nothing and is no resolution.
inline Resolution density(double x, double y, int unit) {
    Resolution r;
    if (!(x > 0 && y > 0 && x < 1e7 && y < 1e7) || (unit == 0 && x == y)) return r;
    const double scale = unit == 1 ? 1 / 0.0254 : unit == 2 ? 100.0 : 1.0;  // to metres
    r.x = static_cast<uint32_t>(x * scale + 0.5);
    r.y = static_cast<uint32_t>(y * scale + 0.5);
    r.per_metre = unit != 0;
    if (r.x == 0 || r.y == 0) r = Resolution();
    return r;
}

// What a decoder found. `pixels` is filled when the decoder decoded while checking; otherwise
// the loader calls `decode` on first use.
struct LoadedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormatUndefined;
    bool decoded = false;
    Surface pixels;
    Resolution resolution;
    // The bytes read are the image's own and outlive its pixels unchanged: a decoder may hand
    // out pixels that are a view of them instead of a copy.
    bool source_kept = false;

    // Takes the picture now in `pixels` as the decoded image.
    Status finish_decoded() {
        width = pixels.width;
        height = pixels.height;
        format = pixels.format;
        decoded = true;
        return Ok;
    }

    // Takes a picture that was checked whole and is decoded on first use.
    Status finish_checked(uint32_t w, uint32_t h, PixelFormat f) {
        width = w;
        height = h;
        format = f;
        decoded = false;
        return Ok;
    }
};

struct Decoder {
    const char *name;
    // Cheap test of the leading bytes: does this codec claim them?
    bool (*probe)(ByteView bytes);
    // Reads the header and checks every byte the first frame needs. Ok only when the picture
    // is complete and usable; GenericError for a broken stream, OutOfMemory past the limits.
    Status (*load)(ByteView bytes, LoadedImage &out);
    // Full-size pixels for a loaded image whose load left them undecoded (may be null).
    Status (*decode)(ByteView bytes, const LoadedImage &info, Surface &out);
};

// What a save asks of an encoder besides the pixels.
struct EncodeOptions {
    // The smallest layout that holds the pixels exactly (fewer channels, a palette, fewer
    // bits), rather than the one nearest the pixel format.
    bool smallest_layout = false;
    Resolution resolution;
    // Where finished bytes may go as they are made, in order, rather than into `out`: those
    // that are not written there by the end are left in `out`, after any written. An encoder
    // that fails may have written some.
    ByteSink *sink = nullptr;
};

struct Encoder {
    const char *mime_type;
    // Appends the encoded picture to out; the surface is in any supported format.
    Status (*encode)(const Surface &pixels, std::vector<uint8_t> &out);
    // The same for an encoder that takes options; null when it has none to take.
    Status (*encode_with)(const Surface &pixels, const EncodeOptions &options,
                          std::vector<uint8_t> &out) = nullptr;
};

// What every encoder checks first: a whole picture in a known format, within the limits.
Status check_encodable(const Surface &s);

// A decoder that decodes while it checks keeps the pixels of a picture up to this size. A
// larger one is checked in strips that are let go, and decoded again on first use, so that
// a check (ValidateImage) never holds a whole picture.
constexpr uint64_t kKeptAtLoadBytes = uint64_t(16) << 20;
bool kept_at_load(uint32_t width, uint32_t height, PixelFormat format);

// For a decoder built on one reading function, read(bytes, keep, out), that checks the whole
// picture and keeps its pixels when `keep` is set or kept_at_load says so: its load and decode.
using ReadPicture = Status (*)(ByteView bytes, bool keep, LoadedImage &out);

template <ReadPicture Read>
Status load_by_reading(ByteView bytes, LoadedImage &out) {
    return Read(bytes, false, out);
}

template <ReadPicture Read>
Status decode_by_reading(ByteView bytes, const LoadedImage &loaded, Surface &out) {
    LoadedImage full;
    full.source_kept = loaded.source_kept;
    const Status st = Read(bytes, true, full);
    if (st != Ok) return st;
    if (!full.decoded) return GenericError;
    out = std::move(full.pixels);
    return Ok;
}

}  // namespace vt
