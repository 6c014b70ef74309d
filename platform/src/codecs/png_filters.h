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
