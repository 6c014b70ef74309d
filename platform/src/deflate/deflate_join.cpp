// The walk over a raw deflate stream reads every block's codes as RFC 1951 lays them out, but
// produces no output: only where the last block starts and where the stream ends matter.
#include "deflate/deflate_join.h"

#include <cstring>

namespace vt {
namespace {

// Bits from the least significant end of each byte; past the end it reads zeros and says so.
struct BitReader {
    const uint8_t *p;
    size_t size;
    uint64_t pos = 0;  // bits consumed
    uint64_t bits = 0;
    uint32_t count = 0;
    size_t next = 0;

    void refill() {
        if (next + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, p + next, 8);  // little-endian: the first byte lowest
            bits |= word << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56) {
            const uint64_t byte = next < size ? p[next] : 0;
            ++next;
            bits |= byte << count;
            count += 8;
        }
    }
    uint32_t peek(uint32_t n) {
        if (count < n) refill();
        return static_cast<uint32_t>(bits & ((uint64_t(1) << n) - 1));
    }
    void skip(uint32_t n) {
        bits >>= n;
        count -= n;
        pos += n;
    }
    uint32_t take(uint32_t n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool overrun() const { return pos > uint64_t(size) * 8; }
    void align() { skip(static_cast<uint32_t>((8 - pos % 8) % 8)); }
};

constexpr uint32_t kFastBits = 10;

// A canonical code: a table for codes of up to kFastBits, and a walk by length for the rest.
struct Code {
    uint16_t fast[1u << kFastBits];  // symbol << 4 | length, 0 for longer codes
    uint16_t count[16];
    uint16_t symbols[288];
    uint16_t first_index[16];

    bool build(const uint8_t *lengths, uint32_t n) {
        std::memset(count, 0, sizeof count);
        for (uint32_t s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        // Over-subscribed codes cannot be read; incomplete ones are allowed only as a single
        // code of one bit (a block with one distance).
        int32_t left = 1;
        for (uint32_t len = 1; len < 16; ++len) {
            left = left * 2 - count[len];
            if (left < 0) return false;
        }
        uint16_t index = 0;
        for (uint32_t len = 1; len < 16; ++len) {
            first_index[len] = index;
            index = static_cast<uint16_t>(index + count[len]);
        }
        uint16_t at[16];
        std::memcpy(at, first_index, sizeof at);
        for (uint32_t s = 0; s < n; ++s)
            if (lengths[s]) symbols[at[lengths[s]]++] = static_cast<uint16_t>(s);
        std::memset(fast, 0, sizeof fast);
        uint32_t code = 0;
        uint32_t k = 0;
        for (uint32_t len = 1; len <= kFastBits; ++len) {
            for (uint32_t i = 0; i < count[len]; ++i, ++code, ++k) {
                uint32_t reversed = 0;
                for (uint32_t b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
                const uint16_t entry = static_cast<uint16_t>((symbols[k] << 4) | len);
                for (uint32_t r = reversed; r < (1u << kFastBits); r += 1u << len) fast[r] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    int32_t decode(BitReader &in) const {
        const uint16_t e = fast[in.peek(kFastBits)];
        if (e) {
            in.skip(e & 15u);
            return e >> 4;
        }
        int32_t code = 0, first = 0;
        for (uint32_t len = 1; len < 16; ++len) {
            code |= static_cast<int32_t>(in.take(1));
            const int32_t c = count[len];
            if (code - first < c) return symbols[first_index[len] + (code - first)];
            first = (first + c) << 1;
            code <<= 1;
        }
        return -1;
    }
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool walk_codes(BitReader &in, const Code &litlen, const Code &dist) {
    const uint64_t limit = uint64_t(in.size) * 8;
    constexpr uint32_t kFastMask = (1u << kFastBits) - 1;
    for (;;) {
        // Literals (most of a photo's symbols) straight from the table, a few to each refill.
        if (in.count < kFastBits) in.refill();
        for (uint32_t e; in.count >= kFastBits && (e = litlen.fast[in.bits & kFastMask]) != 0 &&
                         (e >> 4) < 256;)
            in.skip(e & 15u);
        if (in.pos > limit) return false;
        const int32_t s = litlen.decode(in);
        if (s < 256) {
            if (s < 0 || in.pos > limit) return false;
            continue;
        }
        if (s > 285 || in.overrun()) return false;
        if (s == 256) return !in.overrun();
        in.take(kLengthExtra[s - 257]);
        const int32_t d = dist.decode(in);
        if (d < 0 || d > 29) return false;
        in.take(kDistanceExtra[d]);
    }
}

bool read_dynamic(BitReader &in, Code &litlen, Code &dist) {
    const uint32_t hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t cl[19] = {};
    for (uint32_t i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    Code lengths_code;
    if (!lengths_code.build(cl, 19)) return false;
    uint8_t lengths[320] = {};
    for (uint32_t i = 0; i < hlit + hdist;) {
        const int32_t s = lengths_code.decode(in);
        if (s < 0 || in.overrun()) return false;
        if (s < 16) {
            lengths[i++] = static_cast<uint8_t>(s);
            continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (s == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else {
            repeat = s == 17 ? 3 + in.take(3) : 11 + in.take(7);
        }
        if (i + repeat > hlit + hdist) return false;
        while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;
    return litlen.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
}

}  // namespace

bool deflate_last_block(const uint8_t *stream, size_t size, uint64_t &last_start, uint64_t &end) {
    BitReader in{stream, size};
    // About 5 KB each: kept off the stack of worker threads.
    static thread_local Code litlen, dist, fixed_litlen, fixed_dist;
    static thread_local bool fixed_built = false;
    if (!fixed_built) {
        uint8_t l[288];
        for (uint32_t s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        uint8_t d[30];
        std::memset(d, 5, sizeof d);
        if (!fixed_litlen.build(l, 288) || !fixed_dist.build(d, 30)) return false;
        fixed_built = true;
    }
    for (;;) {
        const uint64_t start = in.pos;
        const uint32_t final = in.take(1);
        const uint32_t type = in.take(2);
        if (type == 0) {
            in.align();
            const uint32_t len = in.take(16), nlen = in.take(16);
            if ((len ^ 0xFFFFu) != nlen) return false;
            const uint64_t byte = in.pos / 8;
            if (byte + len > size) return false;
            // Past the stored bytes, the reader starts again at the next whole byte.
            in.pos = (byte + len) * 8;
            in.next = static_cast<size_t>(byte + len);
            in.bits = 0;
            in.count = 0;
        } else if (type == 1) {
            if (!walk_codes(in, fixed_litlen, fixed_dist)) return false;
        } else if (type == 2) {
            if (!read_dynamic(in, litlen, dist) || !walk_codes(in, litlen, dist)) return false;
        } else {
            return false;
        }
        if (in.overrun()) return false;
        if (final) {
            last_start = start;
            end = in.pos;
            return true;
        }
    }
}

bool deflate_make_continuable(uint8_t *stream, size_t &size) {
    uint64_t last = 0, end = 0;
    if (!deflate_last_block(stream, size, last, end)) return false;
    stream[last / 8] = static_cast<uint8_t>(stream[last / 8] & ~(1u << (last % 8)));
    if (end % 8) stream[end / 8] = static_cast<uint8_t>(stream[end / 8] & ((1u << (end % 8)) - 1));
    // An empty stored block: three zero header bits (the padding after the end holds them if
    // it has that many), then the next byte boundary, LEN 0 and NLEN 0xFFFF.
    size_t at = static_cast<size_t>((end + 7) / 8);
    const uint64_t padding = uint64_t(at) * 8 - end;
    if (padding < 3) stream[at++] = 0;
    stream[at++] = 0;
    stream[at++] = 0;
    stream[at++] = 0xFF;
    stream[at++] = 0xFF;
    size = at;
    return true;
}

uint32_t adler32_combine(uint32_t a, uint32_t b, uint64_t b_length) {
    constexpr uint64_t kBase = 65521;
    const uint64_t n = b_length % kBase;
    const uint64_t a1 = a & 0xFFFF, a2 = a >> 16, b1 = b & 0xFFFF, b2 = b >> 16;
    const uint64_t s1 = (a1 + b1 + kBase - 1) % kBase;
    const uint64_t s2 = (a2 + b2 + n * ((a1 + kBase - 1) % kBase)) % kBase;
    return static_cast<uint32_t>((s2 << 16) | s1);
}

}  // namespace vt
