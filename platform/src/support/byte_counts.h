// How often each byte value occurs, for estimates of coded size (entropy, literal costs).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

// Counts of the bytes in four tables, which the reader sums: runs of one byte value then do
// not wait on their own counts.
struct ByteCounts {
    uint32_t part[4][256] = {};

    void add(const uint8_t *p, size_t n) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            for (size_t k = 0; k < 16; ++k) ++part[k & 3][p[i + k]];
        for (; i + 4 <= n; i += 4)
            for (size_t k = 0; k < 4; ++k) ++part[k][p[i + k]];
        for (; i < n; ++i) ++part[0][p[i]];
    }
    uint32_t of(uint32_t v) const { return part[0][v] + part[1][v] + part[2][v] + part[3][v]; }
};

}  // namespace vt
