// The codec interface: every decoder and encoder is one source file behind these few entry
// points, and the registry lists them in one table.
#pragma once

#include "support/surface.h"

#include <vector>

namespace vt {

// What a decoder found. `pixels` is filled when the decoder decoded while checking; otherwise
// the loader calls `decode` on first use.
struct LoadedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormatUndefined;
    bool decoded = false;
    Surface pixels;

    // Takes the picture now in `pixels` as the decoded image.
    Status finish_decoded() {
        width = pixels.width;
        height = pixels.height;
        format = pixels.format;
        decoded = true;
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

struct Encoder {
    const char *mime_type;
    // Appends the encoded picture to out; the surface is in any supported format.
    Status (*encode)(const Surface &pixels, std::vector<uint8_t> &out);
};

// What every encoder checks first: a whole picture in a known format, within the limits.
Status check_encodable(const Surface &s);

}  // namespace vt
