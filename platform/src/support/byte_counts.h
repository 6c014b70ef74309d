// How often each byte value occurs, for estimates of coded size (entropy, literal costs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vt {

// Counts of the bytes in four tables, which the reader sums: runs of one byte value then do
// not wait on their own counts.
struct ByteCounts {
    uint32_t part[4][256] = {};

    // Eight bytes a load, taken apart by shifts: a third faster than a load a byte.
    void add(const uint8_t *p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            for (unsigned k = 0; k < 8; ++k) ++part[k & 3][(v >> (8 * k)) & 255];
        }
        for (; i < n; ++i) ++part[0][p[i]];
    }
    uint32_t of(uint32_t v) const { return part[0][v] + part[1][v] + part[2][v] + part[3][v]; }
};

}  // namespace vt
