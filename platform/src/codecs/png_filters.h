// PNG row filters: the encoder's filters (one type for every row, or a choice per row) and the
// decoder's undoing of them. SSE2 and plain code give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
constexpr uint8_t kFilterAverage = 3;
constexpr uint8_t kFilterPaeth = 4;
// Not a PNG filter type: the per-row choice by the smallest sum of absolute differences.
constexpr uint8_t kFilterAdaptive = 5;
// Not a PNG filter type either: rows of edges and repeats unfiltered (their repeats are what
// the compressor finds), smooth rows by the per-row choice (a photo in a screenshot).
constexpr uint8_t kFilterMixed = 6;

// A smooth byte is at most this far from the nearer of its left and upper neighbours.
constexpr uint32_t kSmoothStep = 8;

// Whether kFilterMixed leaves a row unfiltered, by its counts of bytes: `repeats` equal to the
// byte a pixel to the left or the one above, `smooth` (others) near the nearer of the two.
// Text and edges repeat less but are still best unfiltered; only smooth rows are not.
inline bool stays_unfiltered(uint64_t repeats, uint64_t smooth, uint64_t bytes) {
    return 5 * repeats >= 4 * bytes || 5 * smooth < 3 * (bytes - repeats);
}

// How much of a picture repeats its neighbours exactly, and whether the rest is smooth (small
// steps, as in photos and gradients) or edges (as in flat art and text). Counts bytes.
struct Flatness {
    uint64_t bytes = 0;
    uint64_t same_above = 0;
    uint64_t same_left = 0;
    uint64_t small_step = 0;  // nearest of left and above differs by 1..3
    uint64_t large_step = 0;  // ... by more
    uint64_t either = 0;      // the same as left or above
    uint64_t smooth = 0;      // nearest of left and above differs by 1..kSmoothStep
};

// Adds the counts of the raw row `cur` (n bytes, pixels bpp bytes apart) under `prev`, but for
// its first pixel.
void add_flatness(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, Flatness &f);

// Whether kFilterMixed leaves the raw row `cur` under `prev` unfiltered (null `prev`: the first
// row, which stays unfiltered).
bool row_stays_unfiltered(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp);

// Filters the raw row `cur` (n bytes, pixels bpp bytes apart) into dst[0], its type byte, and
// dst[1..n]; `prev` is the raw row above, or null for the first row. dst + 1 may be cur.
// Filtering in place, `spare` (null, or n bytes apart from both rows) saves the per-row choice
// filtering a row twice.
void filter_row_into(uint8_t filter, const uint8_t *cur, const uint8_t *prev, uint8_t *dst,
                     size_t n, size_t bpp, uint8_t *spare = nullptr);

// Undoes one row's filter in place; `prev` is the row above, already undone, or null. False
// for a filter type that does not exist.
bool unfilter_row(uint8_t type, uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp);

}  // namespace vt
