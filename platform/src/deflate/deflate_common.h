// What the own deflate, the walk that joins libdeflate's streams and the tiny pictures' repeat
// search share: deflate's bit order for codes, and how far two runs of bytes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vt {

// Huffman codes go out from their first bit on, so each is sent with its bits in the other
// order. Made by the compiler: a table built at first use would leave a child forked in the
// middle of building it waiting for ever.
struct ReversedBytes {
    uint8_t of[256];
    constexpr ReversedBytes() : of() {
        for (uint32_t i = 0; i < 256; ++i)
            for (uint32_t b = 0; b < 8; ++b)
                of[i] |= static_cast<uint8_t>(((i >> b) & 1u) << (7 - b));
    }
};
inline constexpr ReversedBytes kReversedBytes{};

// A code of `len` bits (1 to 16) with its bits in the other order.
inline uint32_t reversed_code(uint32_t code, uint32_t len) {
    return (uint32_t(kReversedBytes.of[code & 0xFFu]) << 8 |
            kReversedBytes.of[(code >> 8) & 0xFFu]) >>
           (16 - len);
}

// How many bytes a and b agree on, up to `limit`. Matches in pictures run long: 16 bytes a
// step (two a loop), then 8, then one.
inline size_t match_length(const uint8_t *a, const uint8_t *b, size_t limit) {
    size_t len = 0;
#ifdef __SSE2__
    auto same = [&](size_t at) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + at));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at));
        return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    };
    for (; len + 32 <= limit; len += 32) {
        const uint32_t first = same(len);
        if (first != 0xFFFFu) return len + static_cast<size_t>(__builtin_ctz(~first));
        const uint32_t second = same(len + 16);
        if (second != 0xFFFFu) return len + 16 + static_cast<size_t>(__builtin_ctz(~second));
    }
    if (len + 16 <= limit) {
        const uint32_t first = same(len);
        if (first != 0xFFFFu) return len + static_cast<size_t>(__builtin_ctz(~first));
        len += 16;
    }
#endif
    while (len + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) return len + (static_cast<size_t>(__builtin_ctzll(x ^ y)) >> 3);
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

}  // namespace vt
