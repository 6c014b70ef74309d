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
        for (; i + 8 <= n; i += 8) {
            ++part[0][p[i]];
            ++part[1][p[i + 1]];
            ++part[2][p[i + 2]];
            ++part[3][p[i + 3]];
            ++part[0][p[i + 4]];
            ++part[1][p[i + 5]];
            ++part[2][p[i + 6]];
            ++part[3][p[i + 7]];
        }
        for (; i < n; ++i) ++part[0][p[i]];
    }
    uint32_t of(uint32_t v) const { return part[0][v] + part[1][v] + part[2][v] + part[3][v]; }
};

}  // namespace vt
