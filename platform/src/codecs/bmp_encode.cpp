// BMP encoder, own code. Indexed pictures with an opaque palette keep their depth and palette;
// pictures with alpha (a translucent palette entry counts) become 32-bit BGRA under a
// BITMAPV5HEADER whose masks name the alpha byte, which readers need to take the fourth byte
// as alpha; everything else is 24-bit. Rows go bottom-up, as most readers expect.
#include "codecs/codecs.h"
#include "support/bytes.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace vt {
namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV5HeaderSize = 124;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kLcsSrgb = 0x73524742;  // 'sRGB'
constexpr uint32_t kLcsGmImages = 4;
// 96 dots per inch, the platform's resolution for pictures that carry none.
constexpr uint32_t kPixelsPerMeter = 3780;

// A BMP colour table has no alpha: a palette with any is written as 32-bit pixels instead.
bool opaque_palette(const Surface &s) {
    for (ARGB e : s.palette)
        if ((e >> 24) != 0xFF) return false;
    return true;
}

struct Layout {
    uint32_t bits = 24;  // 1, 4, 8, 24 or 32
    uint32_t palette_entries = 0;
    uint32_t header_size = kInfoHeaderSize;
    uint32_t row_bytes = 0;
    uint32_t image_bytes = 0;
    uint32_t data_offset = 0;
    uint32_t file_size = 0;
};

Status make_layout(const Surface &s, Layout &L) {
    if (IsIndexedPixelFormat(s.format) && opaque_palette(s)) {
        L.bits = static_cast<uint32_t>(GetPixelFormatSize(s.format));
        L.palette_entries = 1u << L.bits;
    } else if (IsIndexedPixelFormat(s.format) || has_alpha_channel(s.format)) {
        L.bits = 32;
        L.header_size = kV5HeaderSize;
    }
    // The file's sizes are 32-bit fields: anything that does not fit cannot be written.
    const uint64_t row = (uint64_t(s.width) * L.bits + 31) / 32 * 4;
    const uint64_t image = row * s.height;
    const uint64_t offset = uint64_t(kFileHeaderSize) + L.header_size + 4u * L.palette_entries;
    const uint64_t total = offset + image;
    if (total > UINT32_MAX) return ValueOverflow;
    L.row_bytes = static_cast<uint32_t>(row);
    L.image_bytes = static_cast<uint32_t>(image);
    L.data_offset = static_cast<uint32_t>(offset);
    L.file_size = static_cast<uint32_t>(total);
    return Ok;
}

void write_headers(const Surface &s, const Layout &L, uint8_t *p) {
    std::memset(p, 0, L.data_offset);
    p[0] = 'B';
    p[1] = 'M';
    put_le32(p + 2, L.file_size);
    put_le32(p + 10, L.data_offset);
    uint8_t *h = p + kFileHeaderSize;
    put_le32(h, L.header_size);
    put_le32(h + 4, s.width);
    put_le32(h + 8, s.height);  // positive: bottom-up
    put_le16(h + 12, 1);
    put_le16(h + 14, L.bits);
    put_le32(h + 16, L.header_size == kV5HeaderSize ? kBiBitfields : kBiRgb);
    put_le32(h + 20, L.image_bytes);
    put_le32(h + 24, kPixelsPerMeter);
    put_le32(h + 28, kPixelsPerMeter);
    put_le32(h + 32, L.palette_entries);
    if (L.header_size == kV5HeaderSize) {
        put_le32(h + 40, 0x00FF0000u);
        put_le32(h + 44, 0x0000FF00u);
        put_le32(h + 48, 0x000000FFu);
        put_le32(h + 52, 0xFF000000u);
        put_le32(h + 56, kLcsSrgb);
        put_le32(h + 108, kLcsGmImages);
    }
    uint8_t *table = h + L.header_size;
    for (uint32_t i = 0; i < L.palette_entries; ++i) {
        // Blue, green, red and a reserved zero byte.
        const ARGB e = i < s.palette.size() ? s.palette[i] : 0xFF000000u;
        put_le32(table + 4 * i, e & 0x00FFFFFFu);
    }
}

// One file row from surface row y; `line` is scratch for a BGRA row. Padding stays zero.
void write_row(const Surface &s, const Layout &L, uint32_t y, uint8_t *line, uint8_t *dst) {
    const uint8_t *src = s.row(y);
    const uint32_t w = s.width;
    if (L.bits <= 8) {
        std::memcpy(dst, src, (size_t(w) * L.bits + 7) / 8);
        // Bits past the last pixel may hold anything in the caller's memory.
        if (const uint32_t used = (w * L.bits) & 7u)
            dst[size_t(w) * L.bits / 8] &= static_cast<uint8_t>(0xFF00u >> used);
        return;
    }
    if (L.bits == 24 && s.format == PixelFormat24bppRGB) {
        std::memcpy(dst, src, size_t(w) * 3);
        return;
    }
    if (L.bits == 32 && s.format == PixelFormat32bppARGB) {
        std::memcpy(dst, src, size_t(w) * 4);
        return;
    }
    row_to_bgra8(s, y, line);
    if (L.bits == 32) {
        std::memcpy(dst, line, size_t(w) * 4);
    } else {
        for (uint32_t x = 0; x < w; ++x) std::memcpy(dst + 3 * x, line + 4 * x, 3);
    }
}

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    if (const Status st = check_encodable(s); st != Ok) return st;
    if (s.width > uint32_t(INT32_MAX) || s.height > uint32_t(INT32_MAX)) return ValueOverflow;

    Layout L;
    Status st = make_layout(s, L);
    if (st != Ok) return st;

    std::vector<uint8_t> line;
    const size_t base = out.size();
    try {
        const bool copies_rows = L.bits <= 8 || (L.bits == 24 && s.format == PixelFormat24bppRGB) ||
                                 (L.bits == 32 && s.format == PixelFormat32bppARGB);
        if (!copies_rows) line.resize(size_t(s.width) * 4);
        if (base > SIZE_MAX - L.file_size) return OutOfMemory;
        out.resize(base + L.file_size);
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    } catch (const std::length_error &) {
        return OutOfMemory;
    }
    uint8_t *file = out.data() + base;
    write_headers(s, L, file);
    uint8_t *pixels = file + L.data_offset;
    for (uint32_t y = 0; y < s.height; ++y)
        write_row(s, L, y, line.data(), pixels + size_t(s.height - 1 - y) * L.row_bytes);
    return Ok;
}

}  // namespace

extern const Encoder bmp_encoder = {"image/bmp", encode};

}  // namespace vt
