// The walk over a raw deflate stream reads every block's codes as RFC 1951 lays them out, but
// produces no output: only where the last block starts and where the stream ends matter. So a
// table entry holds how many bits a symbol takes with its extra bits, not the symbol itself.
#include "deflate/deflate_join.h"

#include "deflate/deflate_common.h"

#include <cstring>

namespace vt {
namespace {

// Bits from the least significant end of each byte; past the end it reads zeros, and the
// position then lies past the end.
struct BitReader {
    const uint8_t *p;
    size_t size;
    uint64_t bits = 0;
    uint32_t count = 0;  // bits held, at least 56 after a refill
    size_t next = 0;     // bytes taken into `bits`, the zeros past the end included
    size_t words_end = size >= 8 ? size - 7 : 0;  // next below it: 8 whole bytes from next

    // At least 56 bits held, little-endian: the first byte lowest.
    void refill() {
        uint64_t word = 0;
        if (next < words_end) {
            std::memcpy(&word, p + next, 8);
        } else if (next < size) {
            std::memcpy(&word, p + next, size - next);  // the bytes left, then zeros
        }
        put(word);
    }
    void refill_whole_word() {  // needs next < words_end
        uint64_t word;
        std::memcpy(&word, p + next, 8);
        put(word);
    }
    void put(uint64_t word) {
        bits |= word << count;
        next += (count ^ 63) >> 3;  // 63 - count
        count |= 56;
    }
    void skip(uint32_t n) {
        bits >>= n;
        count -= n;
    }
    // n up to 32 bits.
    uint32_t take(uint32_t n) {
        if (count < n) refill();
        const uint32_t v = static_cast<uint32_t>(bits & ((uint64_t(1) << n) - 1));
        skip(n);
        return v;
    }
    uint64_t pos() const { return uint64_t(next) * 8 - count; }  // bits consumed
    bool overrun() const { return pos() > uint64_t(size) * 8; }
};

// Table entries for the literal/length and distance codes: the bits the symbol takes, its
// extra bits included, under what it is: a literal (or any distance) below kLength, then a
// length (a distance follows), the end of the block, and kSlow for a code longer than the
// table, bits that are no code, or a symbol no stream has.
constexpr uint8_t kLength = 0x40, kEnd = 0x80, kSlow = 0xC0;
// Longer codes, rare in libdeflate's streams, are walked bit by bit.
constexpr uint32_t kLitlenTableBits = 12, kDistTableBits = 10;
// After a refill (56 bits): a literal, then a length with its extra bits and a distance.
static_assert(kLitlenTableBits + (kLitlenTableBits + 5) + (kDistTableBits + 13) <= 56, "");

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What an entry adds to a code's length, by symbol.
struct SymbolKinds {
    uint8_t litlen[288], dist[32], lengths[19];
    constexpr SymbolKinds() : litlen(), dist(), lengths() {
        for (uint32_t s = 257; s < 286; ++s) litlen[s] = kLength | kLengthExtra[s - 257];
        litlen[256] = kEnd;
        litlen[286] = litlen[287] = kSlow;
        for (uint32_t d = 0; d < 30; ++d) dist[d] = kDistanceExtra[d];
        dist[30] = dist[31] = kSlow;
        // The code lengths' code keeps the symbol: symbol << 3 | length (at most 7).
        for (uint32_t s = 0; s < 19; ++s) lengths[s] = static_cast<uint8_t>(s << 3);
    }
};
constexpr SymbolKinds kKinds;

// A canonical code: a table indexed by its next kBits bits, and a walk by length for longer
// codes.
template <uint32_t kBits>
struct Code {
    static constexpr uint32_t kMask = (1u << kBits) - 1;
    uint8_t table[1u << kBits];
    uint16_t count[16];
    uint16_t symbols[288];  // by length, then by symbol

    // `add` is what each symbol's entry adds to its length; entries without a code are `none`.
    bool build(const uint8_t *lengths, uint32_t n, const uint8_t *add, uint8_t none) {
        std::memset(count, 0, sizeof count);
        for (uint32_t s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        // Over-subscribed codes cannot be read; incomplete ones are, until bits that are no
        // code come.
        int32_t left = 1;
        uint32_t longest = 0;
        for (uint32_t len = 1; len < 16; ++len) {
            left = left * 2 - count[len];
            if (left < 0) return false;
            if (count[len]) longest = len;
        }
        uint16_t at[16];
        at[1] = 0;
        for (uint32_t len = 1; len < 15; ++len)
            at[len + 1] = static_cast<uint16_t>(at[len] + count[len]);
        for (uint32_t s = 0; s < n; ++s)
            if (lengths[s]) symbols[at[lengths[s]]++] = static_cast<uint16_t>(s);
        // Each length's table is the shorter one twice over, then its own codes; past the
        // longest code, only twice over.
        table[0] = none;
        uint32_t code = 0, k = 0;
        for (uint32_t len = 1; len <= kBits; ++len) {
            std::memcpy(table + (1u << (len - 1)), table, 1u << (len - 1));
            if (len > longest) continue;
            for (uint32_t i = 0; i < count[len]; ++i, ++code, ++k) {
                // Codes are packed from their first bit: the table is indexed by them reversed.
                table[reversed_code(code, len)] = static_cast<uint8_t>(add[symbols[k]] + len);
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol by walking its bits, or -1 for bits that are no code; the length read
    // in `len`. Needs 15 of the reader's bits.
    int32_t walk(uint64_t bits, uint32_t &len) const {
        int32_t code = 0, first = 0, index = 0;
        for (len = 1; len < 16; ++len) {
            code |= static_cast<int32_t>((bits >> (len - 1)) & 1u);
            const int32_t c = count[len];
            if (code - first < c) return symbols[index + (code - first)];
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        return -1;
    }
};

using LitlenCode = Code<kLitlenTableBits>;
using DistCode = Code<kDistTableBits>;

// A distance code whose entry is kSlow, and its extra bits; false for bits that are no
// distance.
bool skip_slow_distance(BitReader &in, const DistCode &dist) {
    in.refill();
    uint32_t len = 0;
    const int32_t s = dist.walk(in.bits, len);
    if (s < 0 || s > 29) return false;
    in.skip(len + kDistanceExtra[s]);
    return true;
}

// A distance and its extra bits, up to 23 bits from the table.
inline bool skip_distance(BitReader &in, const DistCode &dist) {
    const uint32_t d = dist.table[in.bits & DistCode::kMask];
    if (d < kSlow) {
        in.skip(d);
        return true;
    }
    return skip_slow_distance(in, dist);
}

enum class Walked { Symbol, End, Broken };

// One symbol, a literal or a length with its distance, or the end of the block. Every symbol
// refills; near the end, where the zeros past it could decode for ever, it also checks the
// position. What it gives depends only on where the reader is.
__attribute__((always_inline)) inline Walked walk_symbol(BitReader &in, const LitlenCode &litlen,
                                                         const DistCode &dist, uint64_t limit) {
    if (in.next < in.words_end) {
        in.refill_whole_word();
    } else {
        if (in.pos() > limit) return Walked::Broken;
        in.refill();
    }
    // A literal (up to 12 bits), or a length with its extra bits (up to 17) and a distance
    // from the table (up to 23). Literals and lengths alternate at random in photos, so they
    // take the same steps, with no branch to mispredict: a literal's distance lookup is made
    // too, and skips nothing. The slow paths work on copies, so that `in` stays in registers.
    const uint32_t e = litlen.table[in.bits & LitlenCode::kMask];
    if (e < kEnd) {
        const uint32_t length = e >> 6;  // 1 for a length, 0 for a literal
        in.skip(e & (kLength - 1));
        const uint32_t d = dist.table[in.bits & DistCode::kMask];
        if (__builtin_expect((d >= kSlow) & (length != 0), 0)) {
            BitReader slow = in;
            if (!skip_slow_distance(slow, dist)) return Walked::Broken;
            in = slow;
            return Walked::Symbol;
        }
        in.skip(d & (0u - length));
        return Walked::Symbol;
    }
    if (e < kSlow) {
        in.skip(e - kEnd);
        return Walked::End;
    }
    in.refill();
    uint32_t len = 0;
    const int32_t s = litlen.walk(in.bits, len);
    if (s < 0 || s > 285) return Walked::Broken;
    in.skip(len);
    if (s == 256) return Walked::End;
    if (s > 256) {
        in.skip(kLengthExtra[s - 257]);
        BitReader slow = in;
        if (!skip_distance(slow, dist)) return Walked::Broken;
        in = slow;
    }
    return Walked::Symbol;
}

// A second walk starts this many bits ahead of the first, by default: about as fast as 4096
// on photos' streams, and it wastes less past a block's end.
constexpr uint64_t kWalkSpacing = 8192;
// Where the second walk's first symbols start. Codes resynchronise within a few dozen symbols:
// on a photo's stream, a record of 16 missed a fifth of the guesses, one of 64 under 1%.
constexpr uint32_t kRecorded = 64;

// A reader at bit `pos` of the same bytes.
BitReader reader_at(const BitReader &r, uint64_t pos) {
    BitReader at{r.p, r.size};
    at.next = static_cast<size_t>(pos / 8);
    at.refill();
    at.skip(static_cast<uint32_t>(pos % 8));
    return at;
}

// One block's symbols up to its end. Each symbol's length is known only once it is read, so
// one walk waits on every lookup; a second walk from a guessed place `spacing` bits ahead runs
// beside it, recording where its first symbols start. What a walk finds depends only on where
// it is, so once the first walk stands where the second stood, everything after is what the
// second found: the first goes on from where the second is, and a new guess starts ahead. A
// guess the first walk passes without meeting (a start inside a code that does not
// resynchronise within the record, or past the block's end) is dropped for a new one.
bool walk_codes(BitReader &stream, const LitlenCode &litlen, const DistCode &dist,
                uint64_t spacing) {
    const uint64_t limit = uint64_t(stream.size) * 8;
    BitReader a = stream, b = stream;
    Walked b_walked = Walked::Symbol;
    uint64_t at[kRecorded];
    uint32_t recorded = 0, checked = 0;
    bool ahead = false;
    auto guess = [&] {
        const uint64_t from = a.pos() + spacing;
        ahead = from < limit;
        if (!ahead) return;
        b = reader_at(a, from);
        b_walked = Walked::Symbol;
        at[0] = from;
        recorded = 1;
        checked = 0;
    };
    guess();
    for (;;) {
        const Walked walked = walk_symbol(a, litlen, dist, limit);
        if (walked != Walked::Symbol) {
            if (walked == Walked::End) stream = a;
            return walked == Walked::End;
        }
        if (!ahead) continue;
        if (b_walked == Walked::Symbol) {
            b_walked = walk_symbol(b, litlen, dist, limit);
            // Where a symbol starts: not past the end of the block or bits that are no code.
            if (recorded < kRecorded && b_walked == Walked::Symbol) at[recorded++] = b.pos();
        }
        const uint64_t p = a.pos();
        if (p < at[0]) continue;
        while (checked < recorded && at[checked] < p) ++checked;
        if (checked < recorded && at[checked] == p) {
            // Where the second walk was: from here on, what it found.
            a = b;
            if (b_walked != Walked::Symbol) {
                if (b_walked == Walked::End) stream = a;
                return b_walked == Walked::End;
            }
            guess();
        } else if (checked == recorded && (recorded == kRecorded || b_walked != Walked::Symbol)) {
            guess();
        }
    }
}

bool read_dynamic(BitReader &in, LitlenCode &litlen, DistCode &dist) {
    const uint32_t hlit = in.take(5) + 257, hdist = in.take(5) + 1, hclen = in.take(4) + 4;
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t cl[19] = {};
    for (uint32_t i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    Code<7> lengths_code;
    if (!lengths_code.build(cl, 19, kKinds.lengths, 0)) return false;
    constexpr uint32_t mask = Code<7>::kMask;
    uint8_t lengths[320] = {};
    for (uint32_t i = 0; i < hlit + hdist;) {
        // A code of up to 7 bits and up to 7 extra bits.
        if (in.count < 14) in.refill();
        const uint8_t e = lengths_code.table[in.bits & mask];
        if (e == 0) return false;
        in.skip(e & 7u);
        const uint32_t s = e >> 3;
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
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[256] == 0 || in.overrun()) return false;
    return litlen.build(lengths, hlit, kKinds.litlen, kSlow) &&
           dist.build(lengths + hlit, hdist, kKinds.dist, kSlow);
}

}  // namespace

bool deflate_last_block(const uint8_t *stream, size_t size, uint64_t &last_start, uint64_t &end,
                        uint64_t spacing) {
    BitReader in{stream, size};
    // A few KB each: kept off the stack of worker threads.
    static thread_local LitlenCode litlen, fixed_litlen;
    static thread_local DistCode dist, fixed_dist;
    static thread_local bool fixed_built = false;
    if (!fixed_built) {
        uint8_t l[288];
        for (uint32_t s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        uint8_t d[30];
        std::memset(d, 5, sizeof d);
        if (!fixed_litlen.build(l, 288, kKinds.litlen, kSlow) ||
            !fixed_dist.build(d, 30, kKinds.dist, kSlow))
            return false;
        fixed_built = true;
    }
    if (spacing == 0) spacing = kWalkSpacing;
    for (;;) {
        const uint64_t start = in.pos();
        const uint32_t final = in.take(1);
        const uint32_t type = in.take(2);
        if (type == 0) {
            in.skip(in.count & 7u);  // to the byte boundary
            const uint32_t len = in.take(16), nlen = in.take(16);
            if ((len ^ 0xFFFFu) != nlen) return false;
            const uint64_t byte = in.pos() / 8;
            if (byte + len > size) return false;
            // Past the stored bytes, the reader starts again at the next whole byte.
            in.next = static_cast<size_t>(byte + len);
            in.bits = 0;
            in.count = 0;
        } else if (type == 1) {
            if (!walk_codes(in, fixed_litlen, fixed_dist, spacing)) return false;
        } else if (type == 2) {
            if (!read_dynamic(in, litlen, dist) || !walk_codes(in, litlen, dist, spacing))
                return false;
        } else {
            return false;
        }
        if (in.overrun()) return false;
        if (final) {
            last_start = start;
            end = in.pos();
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
