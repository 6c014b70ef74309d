// Pixel arithmetic that every format shares: premultiplied and straight alpha, channels widened
// or narrowed between depths, CMYK ink, and indices packed several to a byte (most significant
// bits first, as BMP, GIF, TIFF and the platform's indexed formats keep them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

// a * b / 255, rounded, for a and b in 0..255.
inline uint32_t mul_div255(uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return ((t >> 8) + t) >> 8;
}

// A premultiplied channel back to straight colour: c * max / a, rounded, at most max; 0 for
// a = 0. For 8-bit channels max is 255, for 16-bit ones 65535.
inline uint32_t unpremultiply(uint32_t c, uint32_t a, uint32_t max = 255) {
    if (a == 0) return 0;
    const uint32_t v = (c * max + a / 2) / a;
    return v > max ? max : v;
}

// A straight BGRA word (alpha in the top byte) premultiplied: mul_div255 of each colour
// channel by alpha, the red and blue bytes at once and then green, without branches.
inline uint32_t premultiply_word(uint32_t p) {
    const uint32_t a = p >> 24;
    uint32_t rb = (p & 0x00FF00FFu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
    uint32_t g = ((p >> 8) & 0xFFu) * a + 0x80u;
    g = ((g + (g >> 8)) >> 8) & 0xFFu;
    return (a << 24) | rb | (g << 8);
}

// 65536 * 255 / a, rounded: c * 255 / a becomes one multiply and a shift.
struct UnpremultiplyReciprocals {
    uint32_t of[256];
    constexpr UnpremultiplyReciprocals() : of() {
        for (uint32_t a = 1; a < 256; ++a) of[a] = (255u * 65536u + a / 2) / a;
    }
};
inline constexpr UnpremultiplyReciprocals kUnpremultiplyReciprocals;

// A premultiplied BGRA word back to straight colour through the reciprocal, which is what
// drawing reads back; it can land one below the division for a few (c, a) pairs.
inline uint32_t unpremultiply_word(uint32_t p) {
    const uint32_t a = p >> 24;
    if (a == 255 || a == 0) return a ? p : 0;
    const uint32_t r = kUnpremultiplyReciprocals.of[a];
    const auto channel = [r](uint32_t c) {
        const uint32_t v = (c * r + 32768) >> 16;
        return v > 255 ? 255u : v;
    };
    return (a << 24) | (channel((p >> 16) & 255) << 16) | (channel((p >> 8) & 255) << 8) |
           channel(p & 255);
}

// A channel of `bits` bits (1 to 8) widened to 8 by repeating its bits, so that the largest
// value becomes 255; wider channels keep their top 8 bits.
inline uint8_t widen_to_8(uint32_t v, uint32_t bits) {
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t out = 0;
    uint32_t filled = 0;
    while (filled < 8) {
        out = (out << bits) | v;
        filled += bits;
    }
    return static_cast<uint8_t>(out >> (filled - 8));
}
inline uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
inline uint8_t expand6(uint32_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// A 16-bit channel narrowed to 8 bits by keeping its high byte.
inline uint8_t high_byte(uint32_t v16) { return static_cast<uint8_t>(v16 >> 8); }

// A sample of range 0..max in range 0..to_max, rounded.
inline uint32_t rescale(uint32_t v, uint32_t max, uint32_t to_max) {
    return max == to_max ? v : (v * to_max + max / 2) / max;
}

// Level i of an n-level gray ramp (n >= 2): i * 255 / (n - 1), rounded down.
inline uint32_t gray_level(uint32_t i, uint32_t n) { return i * 255 / (n - 1); }

// One colour channel from CMYK ink amounts (0 = no ink) of that channel and of black, the
// naive way common readers go without a colour profile.
inline uint8_t from_ink(uint32_t ink, uint32_t black) {
    const uint32_t paper = 255u - black;
    return static_cast<uint8_t>(paper - mul_div255(ink, paper));
}

// Index x of a row of `bits`-bit indices (1, 2, 4 or 8).
inline uint32_t packed_index(const uint8_t *row, size_t x, uint32_t bits) {
    const uint32_t per_byte = 8 / bits;
    const uint32_t shift = 8 - bits * (uint32_t(x % per_byte) + 1);
    return (row[x / per_byte] >> shift) & ((1u << bits) - 1);
}

// Stores index x into a row of `bits`-bit indices, leaving its neighbours as they are.
inline void put_packed_index(uint8_t *row, size_t x, uint32_t bits, uint32_t v) {
    const uint32_t per_byte = 8 / bits;
    const uint32_t shift = 8 - bits * (uint32_t(x % per_byte) + 1);
    const uint32_t mask = ((1u << bits) - 1) << shift;
    uint8_t &b = row[x / per_byte];
    b = static_cast<uint8_t>((b & ~mask) | ((v << shift) & mask));
}

// Adds index x to a zeroed row of `bits`-bit indices (v must fit in `bits`).
inline void or_packed_index(uint8_t *row, size_t x, uint32_t bits, uint32_t v) {
    const uint32_t per_byte = 8 / bits;
    const uint32_t shift = 8 - bits * (uint32_t(x % per_byte) + 1);
    row[x / per_byte] = static_cast<uint8_t>(row[x / per_byte] | (v << shift));
}

}  // namespace vt
