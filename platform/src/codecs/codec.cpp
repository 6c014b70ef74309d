#include "codecs/codec.h"
#include "support/switches.h"

namespace vt {

Status check_encodable(const Surface &s) {
    if (s.width == 0 || s.height == 0 || !s.scan0 || !is_known_format(s.format))
        return InvalidParameter;
    if (uint64_t(s.width) * s.height > kMaxPixels) return OutOfMemory;
    if (stride_for(s.width, s.format) == 0) return OutOfMemory;
    // Rows may be tight (a tall, narrow decoded picture): they must hold a row's pixels.
    const size_t row_bytes = size_t((uint64_t(s.width) * GetPixelFormatSize(s.format) + 7) / 8);
    const int64_t stride = s.stride;
    if (uint64_t(stride < 0 ? -stride : stride) < row_bytes) return InvalidParameter;
    return Ok;
}

bool kept_at_load(uint32_t width, uint32_t height, PixelFormat format) {
    HeldSize size;
    return held_size(width, height, format, size) == Ok && size.total <= kKeptAtLoadBytes &&
           !step_refused("keeping pixels at load");
}

}  // namespace vt
