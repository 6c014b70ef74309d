// PNG framing that the encoder and the decoder's stand-in share: the signature and chunks.
#pragma once

#include "support/bytes.h"

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vt {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Appends one chunk: length, type, data and the CRC of type and data. Throws std::bad_alloc
// only where `out` has no room reserved.
inline void append_png_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data,
                             size_t n) {
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    out.insert(out.end(), head, head + 8);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (n) {
        out.insert(out.end(), data, data + n);
        crc = libdeflate_crc32(crc, data, n);
    }
    uint8_t tail[4];
    put_be32(tail, crc);
    out.insert(out.end(), tail, tail + 4);
}

}  // namespace vt
