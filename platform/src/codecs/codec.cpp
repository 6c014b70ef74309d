#include "codecs/codec.h"

namespace vt {

Status check_encodable(const Surface &s) {
    if (s.width == 0 || s.height == 0 || !s.scan0 || !is_known_format(s.format))
        return InvalidParameter;
    if (uint64_t(s.width) * s.height > kMaxPixels) return OutOfMemory;
    const size_t row_bytes = stride_for(s.width, s.format);
    if (row_bytes == 0) return OutOfMemory;
    const int64_t stride = s.stride;
    if (uint64_t(stride < 0 ? -stride : stride) < row_bytes) return InvalidParameter;
    return Ok;
}

}  // namespace vt
