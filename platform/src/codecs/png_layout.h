// What a PNG holds for a surface, and how a surface row becomes a PNG row. A surface has its own
// layout (the PNG colour type and depth nearest its pixel format); a file save asks for the
// smallest layout that holds the same pixels exactly, found by one look at the pixels: no alpha
// channel when every pixel is opaque, or when the clear pixels are one colour that no opaque
// pixel has (a tRNS key), gray when every pixel is, a palette when there are at most 256
// colours, 8 bits when 16-bit samples repeat their high byte, and 1, 2 or 4 bits for gray and
// palette samples where the values allow.
#pragma once

#include "support/surface.h"

#include <cstddef>
#include <cstdint>

namespace vt {

constexpr uint8_t kPngGray = 0;
constexpr uint8_t kPngRgb = 2;
constexpr uint8_t kPngPalette = 3;
constexpr uint8_t kPngGrayAlpha = 4;
constexpr uint8_t kPngRgba = 6;

// How the surface's own rows are read (one kind per group of pixel formats).
enum class RowKind {
    Indexed,  // palette or gray PNG with the same packed samples
    Bgr24,
    Bgrx32,
    Bgra32,
    Pbgra32,
    Rgb555,
    Rgb565,
    Argb1555,
    Gray16,
    Bgr48,
    Bgra64,
    Pbgra64,
};

// How a row in the surface's own layout becomes a row of the smaller layout.
enum class Reduction {
    None,     // the own layout is written
    Samples,  // some of the channels, 16-bit samples cut to their high byte, gray packed
    Colours,  // 8-bit colours looked up in the palette
    Indices,  // palette indices mapped through a table (to new indices or gray values)
};

struct PngLayout {
    // The rows as written.
    uint8_t bit_depth = 8;
    uint8_t color_type = kPngGray;
    size_t pixel_bytes = 1;  // distance to the left neighbour for filters, at least 1
    size_t row_bytes = 0;
    bool filterable = false;
    uint32_t palette_entries = 0;  // PLTE entries for color type 3
    ARGB palette[256] = {};
    // tRNS for gray and RGB: the samples at the written depth (one for gray) that stand for the
    // transparent pixels.
    bool keyed = false;
    uint16_t key[3] = {};

    // The surface's own layout, which the rows are first converted to.
    RowKind kind = RowKind::Indexed;
    uint8_t own_depth = 8;
    uint32_t own_channels = 1;  // samples a pixel (1 for indexed rows)
    size_t own_row_bytes = 0;

    Reduction reduction = Reduction::None;
    uint8_t pick[4] = {0, 1, 2, 3};  // Samples: own channels kept, in order
    uint32_t picked = 0;
    bool narrow = false;          // Samples, Colours: 16-bit own samples become 8-bit
    uint8_t index_map[256] = {};  // Indices: own index -> new index or gray sample
    // Colours: open addressing from RGBA (in ARGB order) to the palette index.
    uint32_t colour_keys[512] = {};
    uint8_t colour_index[512] = {};
    bool colour_used[512] = {};
};

// The surface's own layout; InvalidParameter for a format without one.
Status own_png_layout(const Surface &s, PngLayout &L);

// The smallest layout for the surface's pixels, given its own layout in L (without a palette
// unless `palette` is true). `row` is room for one row in the own layout. Never fails: at
// worst the own layout stays.
void reduce_png_layout(const Surface &s, uint8_t *row, bool palette, PngLayout &L);

// Room png_row() needs for one row in the own layout.
inline size_t png_row_scratch(const Surface &s, const PngLayout &L) {
    return L.own_row_bytes > s.width ? L.own_row_bytes : s.width;
}

// Row y as written into `out` (L.row_bytes); `own` is room for one row in the own layout, used
// when the layout is reduced (it may be `out` when it is not).
void png_row(const Surface &s, const PngLayout &L, uint32_t y, uint8_t *own, uint8_t *out);

}  // namespace vt
