// Pixel storage: pictures in the platform's pixel formats, their limits, and conversion
// between formats.
#pragma once

#include <veltrane_platform.h>

#include "support/owner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vt {

// No bitmap or decoded image beyond this many pixels. The fuzz build lowers it, so that a tiny
// file claiming a huge picture stays within the fuzzer's time for one input.
#ifndef VT_MAX_PIXELS_LOG2
#define VT_MAX_PIXELS_LOG2 28
#endif
constexpr uint64_t kMaxPixels = uint64_t(1) << VT_MAX_PIXELS_LOG2;
// Nor beyond this many bytes as it is held (width * height * bytes a pixel of its format): a
// file of a few kilobytes can rightly claim 2^28 pixels of 64 bits, and no call should then
// take gigabytes.
constexpr uint64_t kMaxDecodedBytes = uint64_t(1) << 30;
// Working memory a decode may take beside the picture (strips, rows, tables).
constexpr uint64_t kDecodeWorkingBytes = uint64_t(64) << 20;

struct ByteView {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

// Memory from malloc or calloc.
using OwnedBytes = Owned<uint8_t, std::free>;

// Bytes per row for a width in a format, or 0 when it would overflow; rows are 4-byte aligned.
size_t stride_for(uint32_t width, PixelFormat format);
bool is_known_format(PixelFormat format);

// The rows and bytes of a picture as this library holds it: rows 4-byte aligned as the
// platform's are, unless the padding alone would take more than a few megabytes (a picture a
// pixel or two wide and millions high keeps its rows tight). OutOfMemory past the pixel limit
// or the decoded-byte budget, or on overflow.
struct HeldSize {
    size_t row_bytes = 0;
    size_t total = 0;
};
Status held_size(uint32_t width, uint32_t height, PixelFormat format, HeldSize &out);
// The same check where only the verdict matters (a decoder that has read its header).
Status check_held_size(uint32_t width, uint32_t height, PixelFormat format);

// A picture in one of the platform's pixel formats. Indexed formats carry their ARGB palette;
// 32bppARGB keeps straight alpha. Rows start at scan0 and are `stride` bytes apart (negative
// for bottom-up memory that a caller handed in).
struct Surface {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormatUndefined;
    int32_t stride = 0;
    uint8_t *scan0 = nullptr;
    std::vector<ARGB> palette;
    OwnedBytes owned;

    uint8_t *row(uint32_t y) const { return scan0 + ptrdiff_t(y) * stride; }

    // Allocates zeroed storage laid out as held_size says; OutOfMemory past the limits.
    Status allocate(uint32_t w, uint32_t h, PixelFormat f);
};

// The opaque gray ramp of n entries (n >= 2): entry i is i * 255 / (n - 1).
std::vector<ARGB> gray_ramp(uint32_t n);
// Gives an indexed surface the gray ramp of its depth, the palette new indexed bitmaps start
// with; for 1 bpp that is black and white.
void set_gray_ramp(Surface &s);

// Whether the format carries alpha (1555, 32-bit and 64-bit ARGB, straight or premultiplied).
bool has_alpha_channel(PixelFormat format);

// Red and blue trade places: PNG's and TIFF's RGB(A) rows to the platform's blue-first ones and
// back. Rows of 4 bytes a pixel (alpha kept), of 3, and of 4 in and 3 out (the fourth byte
// dropped); `in` and `out` do not overlap.
void swap_red_blue4(const uint8_t *in, uint8_t *out, uint32_t w);
void swap_red_blue3(const uint8_t *in, uint8_t *out, uint32_t w);
void swap_red_blue4to3(const uint8_t *in, uint8_t *out, uint32_t w);
// The second byte of each of w pixels of `bpp` (3 or 4) bytes: a gray row from blue-first
// pixels whose R = G = B.
void second_bytes(const uint8_t *in, size_t bpp, uint8_t *out, uint32_t w);

// Expands any supported format into straight-alpha BGRA rows, 8 bits a channel.
void row_to_bgra8(const Surface &s, uint32_t y, uint8_t *out);
// Converts between formats for locks and encoders; Ok, or OutOfMemory / InvalidParameter.
Status convert_surface(const Surface &src, PixelFormat format, Surface &dst);

// Checked arithmetic for sizes read from files.
inline bool mul_overflows(size_t a, size_t b, size_t *out) {
    return __builtin_mul_overflow(a, b, out);
}

}  // namespace vt
