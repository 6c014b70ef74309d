// What the fuzz targets share: aborting on a broken promise, and reading a whole lock.
#pragma once

#include <veltrane_platform.h>
#include <veltrane_platform/diagnostics.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Every byte of a 32bppARGB lock is read, so that a short or stale buffer shows.
inline void read_every_byte(const BitmapData &locked) {
    check(locked.Scan0 != nullptr);
    unsigned sum = 0;
    for (UINT y = 0; y < locked.Height; ++y) {
        const auto *row = static_cast<const uint8_t *>(locked.Scan0) + ptrdiff_t(y) * locked.Stride;
        for (UINT x = 0; x < 4 * locked.Width; ++x) sum += row[x];
    }
    volatile unsigned sink = sum;
    (void)sink;
}

}  // namespace fuzz
