// The own deflate (picture_deflater.h says what for). The chains hash 6 bytes, so each step is
// a likely long match and a deep search is cheap; short matches come from a one-entry table of
// 3-byte hashes and are taken only where the code lengths of the block before say they cost
// less than their literals. Each block goes out as the smallest of dynamic Huffman, fixed
// Huffman and stored.
#include "deflate/picture_deflater.h"

#include "deflate/deflate_common.h"

#include "support/byte_counts.h"
#include "support/bytes.h"
#include "support/scratch.h"

#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace vt {
namespace {

constexpr uint32_t kWindowMask = 32767;
// One less than the window: a chain link is overwritten exactly when its position leaves the
// window, so a link is never followed once stale.
constexpr size_t kMaxDistance = 32767;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 258;
constexpr size_t kLongHashBytes = 6;
// Table entries are positions plus a bias, a multiple of the window that is at least this, so
// that the empty entry 0, like a position that has left the window, lies beyond the farthest
// distance: one test covers both. Each parse takes a bias past every entry that the parses
// before it left, so their entries are as far as entries out of the window and the tables need
// no clearing but when the bias would overflow.
constexpr uint32_t kWindowBytes = kWindowMask + 1;
constexpr uint32_t kMaxHashBits = 16;
constexpr uint32_t kMinHashBits = 13;  // the smallest tables compress() makes
constexpr size_t kBlockSymbols = 16384;
// Symbols parsed to learn the costs for the first block, and inputs too small for that.
constexpr size_t kLearnSymbols = 4096;
constexpr size_t kLearnMinBytes = 16384;
constexpr size_t kLearnShare = 8;  // ... and at most this share of the input
// Hashing reads 8 bytes, so the last few positions are never hashed.
constexpr size_t kHashReach = 8;
// Inputs from this size on are refused: biased positions are 32-bit.
constexpr size_t kMaxInputBytes = size_t(1) << 31;
// Positions of a long match that enter the chains (DeflateEffort::full_insert).
constexpr size_t kTailInserted = 4;

void huffman_codes(const uint8_t *lengths, uint32_t n, uint16_t *codes);

struct DeflateTables {
    uint8_t length_code[kMaxMatch + 1];  // match length -> length code (0..28)
    uint8_t distance_code[512];          // see distance_code_of()
    uint16_t length_base[29];
    uint8_t length_extra[29];
    uint16_t distance_base[30];
    uint8_t distance_extra[30];
    uint8_t fixed_litlen[288];
    uint8_t fixed_distance[30];
    // The fixed codes, which a small input's one block often takes.
    uint16_t fixed_litlen_codes[288];
    uint16_t fixed_distance_codes[30];

    DeflateTables() {
        uint32_t base = 3;
        for (uint32_t c = 0; c < 28; ++c) {
            const uint32_t extra = c < 8 ? 0 : (c - 4) / 4;
            length_base[c] = static_cast<uint16_t>(base);
            length_extra[c] = static_cast<uint8_t>(extra);
            for (uint32_t k = 0; k < (1u << extra); ++k)
                length_code[base + k] = static_cast<uint8_t>(c);
            base += 1u << extra;
        }
        // 258 has a code of its own, though the one before with all its extra bits reaches it too.
        length_base[28] = 258;
        length_extra[28] = 0;
        length_code[258] = 28;
        length_code[0] = length_code[1] = length_code[2] = 0;
        base = 1;
        for (uint32_t c = 0; c < 30; ++c) {
            const uint32_t extra = c < 4 ? 0 : (c - 2) / 2;
            distance_base[c] = static_cast<uint16_t>(base);
            distance_extra[c] = static_cast<uint8_t>(extra);
            for (uint32_t k = 0; k < (1u << extra); ++k) {
                const uint32_t d = base + k;
                if (d <= 256)
                    distance_code[d - 1] = static_cast<uint8_t>(c);
                else
                    distance_code[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(c);
            }
            base += 1u << extra;
        }
        for (uint32_t s = 0; s < 288; ++s)
            fixed_litlen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::fill(fixed_distance, fixed_distance + 30, uint8_t(5));
        huffman_codes(fixed_litlen, 288, fixed_litlen_codes);
        huffman_codes(fixed_distance, 30, fixed_distance_codes);
    }
    uint32_t distance_code_of(size_t d) const {
        return d <= 256 ? distance_code[d - 1] : distance_code[256 + ((d - 1) >> 7)];
    }
};

// Built while the library loads: a table built at first use would leave a child forked in
// the middle of building it waiting for ever.
const DeflateTables g_deflate_tables;
const DeflateTables &deflate_tables() { return g_deflate_tables; }

// Code lengths of at most `limit` bits from symbol frequencies: minimum-redundancy lengths
// computed in place (Moffat and Katajainen), then the deepest codes pulled up to the limit,
// which keeps the code complete. Symbols of zero frequency get no code. False only if the
// result would not be a complete code, which does not happen; the caller then gives up.
bool huffman_lengths(const uint32_t *freq, uint32_t n, uint32_t limit, uint8_t *lengths) {
    // Frequency above symbol in one key, so that the sort compares plain integers: rarer
    // first, and among equals the lower symbol.
    uint64_t items[288];
    uint32_t m = 0;
    if (n <= 32) {
        for (uint32_t s = 0; s < n; ++s) {
            lengths[s] = 0;
            if (freq[s]) items[m++] = uint64_t(freq[s]) << 32 | s;
        }
        std::sort(items, items + m);
    } else {
        // Most symbols of a large alphabet are rare: those below kCounted are placed by their
        // counts (in symbol order among equals, as the sort has them), the few others sorted
        // after them.
        constexpr uint32_t kCounted = 256;
        constexpr uint32_t kSortedSymbols = 48;
        uint64_t rare[288];
        uint32_t rare_count = 0;
        uint16_t start[kCounted + 1] = {};
        // With no branch on the frequency: a small input's symbols come and go in no order
        // a branch could learn. Symbols that are not rare (unused or frequent) count in
        // start[0], which nothing reads.
        for (uint32_t s = 0; s < n; ++s) {
            lengths[s] = 0;
            const uint32_t f = freq[s];
            const uint64_t key = uint64_t(f) << 32 | s;
            const bool is_rare = f - 1 < kCounted - 1;  // 1 <= f < kCounted
            rare[rare_count] = key;
            rare_count += is_rare;
            items[m] = key;  // set aside at the front for now
            m += f >= kCounted;
            ++start[is_rare ? f + 1 : 0];
        }
        if (m + rare_count <= kSortedSymbols) {
            // A small input's few symbols: sorted, without counting through every frequency.
            std::copy(rare, rare + rare_count, items + m);
            m += rare_count;
            std::sort(items, items + m);
        } else {
            std::sort(items, items + m);
            std::copy_backward(items, items + m, items + rare_count + m);
            for (uint32_t f = 1; f < kCounted; ++f) start[f + 1] += start[f];
            for (uint32_t i = 0; i < rare_count; ++i) items[start[rare[i] >> 32]++] = rare[i];
            m += rare_count;
        }
    }
    auto symbol = [&](uint32_t i) { return static_cast<uint32_t>(items[i]); };
    if (m < 2) {
        if (m == 1) lengths[symbol(0)] = 1;
        return m == 1;
    }
    uint32_t A[288];
    for (uint32_t i = 0; i < m; ++i) A[i] = static_cast<uint32_t>(items[i] >> 32);
    // Phase 1: internal node weights and parent pointers; phase 2: depths; phase 3: leaves.
    A[0] += A[1];
    uint32_t root = 0, leaf = 2;
    for (uint32_t next = 1; next < m - 1; ++next) {
        if (leaf >= m || A[root] < A[leaf]) {
            A[next] = A[root];
            A[root++] = next;
        } else {
            A[next] = A[leaf++];
        }
        if (leaf >= m || (root < next && A[root] < A[leaf])) {
            A[next] += A[root];
            A[root++] = next;
        } else {
            A[next] += A[leaf++];
        }
    }
    A[m - 2] = 0;
    for (uint32_t next = m - 2; next-- > 0;) A[next] = A[A[next]] + 1;
    {
        int64_t avail = 1, used = 0, depth = 0;
        int64_t r = int64_t(m) - 2, next = int64_t(m) - 1;
        while (avail > 0) {
            while (r >= 0 && int64_t(A[r]) == depth) {
                ++used;
                --r;
            }
            while (avail > used) {
                A[next--] = static_cast<uint32_t>(depth);
                --avail;
            }
            avail = 2 * used;
            ++depth;
            used = 0;
        }
    }
    // A[i] is now the length of items[i]: rarer symbols have longer codes.
    uint32_t count[33] = {};
    for (uint32_t i = 0; i < m; ++i) ++count[std::min(A[i], limit)];
    uint64_t kraft = 0;
    for (uint32_t len = 1; len <= limit; ++len) kraft += uint64_t(count[len]) << (limit - len);
    const uint64_t full = uint64_t(1) << limit;
    while (kraft > full) {
        if (count[limit] == 0) return false;
        --count[limit];
        for (uint32_t len = limit - 1; len > 0; --len) {
            if (count[len]) {
                --count[len];
                count[len + 1] += 2;
                break;
            }
        }
        --kraft;
    }
    if (kraft != full) return false;
    uint32_t i = 0;
    for (uint32_t len = limit; len > 0; --len)
        for (uint32_t k = 0; k < count[len]; ++k) lengths[symbol(i++)] = static_cast<uint8_t>(len);
    return true;
}

// Canonical codes, bit-reversed because deflate sends codes from their first bit on.
void huffman_codes(const uint8_t *lengths, uint32_t n, uint16_t *codes) {
    uint32_t count[16] = {};
    for (uint32_t s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (uint32_t len = 1; len < 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t len = lengths[s];
        if (!len) {
            codes[s] = 0;
            continue;
        }
        codes[s] = static_cast<uint16_t>(reversed_code(next[len]++, len));
    }
}

// Bits go out from the least significant end; at most 56 bits may be added between flushes.
// The writer stores 8 bytes at a time, so its buffer has 8 bytes of slack past `end`.
struct BitWriter {
    uint8_t *out;
    size_t pos = 0;
    uint64_t bits = 0;
    uint32_t count = 0;

    void add(uint64_t value, uint32_t n) {
        bits |= value << count;
        count += n;
    }
    uint64_t bits_written() const { return uint64_t(pos) * 8 + count; }
    void flush() {
        std::memcpy(out + pos, &bits, 8);
        pos += count >> 3;
        bits >>= count & ~7u;  // count stays below 64
        count &= 7;
    }
    // Pads to a byte boundary. A stored block's 3 header bits may follow up to 7 pending
    // bits, so the count can pass 8 here and must round up, never be set to one byte.
    void align() {
        count = (count + 7) & ~7u;
        flush();
    }
};

struct Sequence {
    uint16_t length;  // match length, or the literal byte when distance is 0
    uint16_t distance;
};

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether the next kCount symbols are all literals: their distances, the high halves of the
// words of two symbols, are tested together.
template <size_t kCount>
inline bool all_literals(const Sequence *q) {
    static_assert(sizeof(Sequence) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "a Sequence is its length, then its distance");
    const uint8_t *const p = reinterpret_cast<const uint8_t *>(q);
    uint64_t words = 0;
    size_t k = 0;
    for (; k + 2 <= kCount; k += 2) words |= load64(p + 4 * k);
    if (k < kCount) words |= uint64_t(q[k].distance) << 16;
    return (words & 0xFFFF0000FFFF0000ull) == 0;
}

class Deflater {
public:
    // As PictureDeflater::compress.
    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                    const DeflateEffort &effort, bool zlib = true, bool last = true,
                    const uint32_t *byte_counts = nullptr);
    void trim() {
        chains_.trim();
        sequences_.trim();
    }

private:
    // Parses all of `in` into blocks written to `w`, or (learning) only its start, leaving
    // the symbols in the sequence buffer. False when a block did not fit.
    bool parse(const uint8_t *in, size_t n, const DeflateEffort &effort, bool learning,
               BitWriter &w, size_t capacity, size_t &count, bool last = true);
    // Writes the block of `count` symbols whose frequencies the parse counted.
    bool write_block(BitWriter &w, size_t capacity, const Sequence *seq, size_t count,
                     const uint8_t *bytes, size_t byte_count, bool final);
    void set_costs(const uint8_t *litlen_lengths, const uint8_t *distance_lengths);
    void guess_costs(const uint8_t *in, size_t n, const uint32_t *byte_counts);
    void cap_literal_costs(const uint8_t *block, size_t n, uint64_t block_bits);
    // A bias for a parse of n bytes, past the entries of the parses before.
    uint32_t next_bias(size_t n);

    Scratch chains_;     // heads of the long and short tables, then the chain links
    Scratch sequences_;  // one block's matches and literals
    uint32_t *head_ = nullptr, *head3_ = nullptr, *prev_ = nullptr;
    uint32_t hash_bits_ = 0;
    uint32_t bias_ = kWindowBytes;  // the next parse's
    // Estimated costs in 1/16 bit for the short-match test, from the block before.
    uint32_t literal_cost_[256] = {};
    uint32_t length_cost_[29] = {};
    uint32_t distance_cost_[30] = {};
    // The symbol frequencies of the block being parsed.
    uint32_t block_litlen_[286] = {};
    uint32_t block_distance_[30] = {};
};

void Deflater::set_costs(const uint8_t *ll, const uint8_t *dl) {
    const DeflateTables &T = deflate_tables();
    // A symbol the block did not use would get a long code in the next.
    auto bits = [](uint8_t len) { return 16u * (len ? len : 15u); };
    for (uint32_t s = 0; s < 256; ++s) literal_cost_[s] = bits(ll[s]);
    for (uint32_t c = 0; c < 29; ++c) length_cost_[c] = bits(ll[257 + c]) + 16u * T.length_extra[c];
    for (uint32_t c = 0; c < 30; ++c) distance_cost_[c] = bits(dl[c]) + 16u * T.distance_extra[c];
}

// Literal costs from a sample of bytes: evenly spaced runs, so that a picture's first rows
// (often all clear) do not stand for the whole, and counting stays cheap next to the parse.
constexpr size_t kCostRun = 64;
constexpr size_t kGuessRuns = 128;  // for the first block, over the whole input
constexpr size_t kCapRuns = 32;     // for each block after, over the block before

// The counts of up to `runs` runs of `n` bytes (all of them below one run) into `counts`;
// returns the bytes counted.
size_t sample_counts(const uint8_t *in, size_t n, size_t runs, uint32_t *counts) {
    runs = std::min(runs, n / kCostRun);
    const size_t spacing = runs ? n / runs : 0;
    const size_t tail = runs ? 0 : n;
    ByteCounts histogram;
    for (size_t r = 0; r < runs; ++r) histogram.add(in + r * spacing, kCostRun);
    histogram.add(in, tail);
    for (uint32_t v = 0; v < 256; ++v) counts[v] = histogram.of(v);
    return runs * kCostRun + tail;
}

// A literal's cost in 1/16 bit by its count among m bytes.
void counts_to_costs(const uint32_t *counts, size_t m, uint32_t *costs) {
    // Many byte values share a small count: each such count's cost is worked out once.
    constexpr uint32_t kKnownCounts = 256, kUnknown = UINT32_MAX;
    uint32_t known[kKnownCounts];
    std::fill(known, known + kKnownCounts, kUnknown);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t count = counts[v];
        uint32_t *const memo = count < kKnownCounts ? known + count : nullptr;
        if (memo && *memo != kUnknown) {
            costs[v] = *memo;
            continue;
        }
        double cost = 15.0;
        if (count) cost = std::min(15.0, std::max(1.0, std::log2(double(m) / count)));
        costs[v] = static_cast<uint32_t>(cost * 16.0);
        if (memo) *memo = costs[v];
    }
}

// Before the first block: literal costs from a sample of the input, typical match costs.
void Deflater::guess_costs(const uint8_t *in, size_t n, const uint32_t *byte_counts) {
    const DeflateTables &T = deflate_tables();
    const size_t runs = std::min(kGuessRuns, n / kCostRun);
    uint32_t sampled[256];
    size_t m = 0;
    if (byte_counts && (runs == 0 || n / runs == kCostRun)) {
        // The runs touch: the sample is the first m bytes, the whole but for a few at the end.
        m = runs ? runs * kCostRun : n;
        std::copy(byte_counts, byte_counts + 256, sampled);
        for (size_t i = m; i < n; ++i) --sampled[in[i]];
    } else {
        m = sample_counts(in, n, kGuessRuns, sampled);
    }
    counts_to_costs(sampled, m, literal_cost_);
    for (uint32_t c = 0; c < 29; ++c) length_cost_[c] = 16u * (6u + T.length_extra[c]);
    for (uint32_t c = 0; c < 30; ++c) distance_cost_[c] = 16u * (5u + T.distance_extra[c]);
}

// A block's codes give the next block's costs, which can feed themselves: a block of many
// short matches has few literals, so each literal's code is long and the next block's short
// matches seem to pay again. In a screenshot with a photo in it (after flat rows, whose codes
// price the photo's bytes dear) the own deflate wrote a fifth more than zlib that way. So where
// a block came out near what its bytes' frequencies alone would give (its matches gained
// little), no literal costs more than those frequencies say.
void Deflater::cap_literal_costs(const uint8_t *block, size_t n, uint64_t block_bits) {
    uint32_t counts[256], costs[256];
    const size_t m = sample_counts(block, n, kCapRuns, counts);
    if (m == 0) return;
    counts_to_costs(counts, m, costs);
    uint64_t sampled_cost = 0;  // 1/16 bits
    for (uint32_t v = 0; v < 256; ++v) sampled_cost += uint64_t(counts[v]) * costs[v];
    // Bits a byte: the block's, against 4/5 of its frequencies'.
    if (5 * 16 * block_bits * m < 4 * sampled_cost * n) return;
    for (uint32_t v = 0; v < 256; ++v) literal_cost_[v] = std::min(literal_cost_[v], costs[v]);
}

// A symbol added to the litlen and distance frequencies.
inline void count_symbol(size_t length, size_t distance, uint32_t *lf, uint32_t *df) {
    const DeflateTables &T = deflate_tables();
    if (distance == 0) {
        ++lf[length];
    } else {
        ++lf[257 + T.length_code[length]];
        ++df[T.distance_code_of(distance)];
    }
}

// The symbol frequencies of a parse's symbols, from zero.
void count_symbols(const Sequence *seq, size_t count, uint32_t *lf, uint32_t *df) {
    std::fill(lf, lf + 286, 0u);
    std::fill(df, df + 30, 0u);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        if (all_literals<4>(seq + i)) {  // the most common case
            for (size_t k = 0; k < 4; ++k) ++lf[seq[i + k].length];
        } else {
            for (size_t k = 0; k < 4; ++k)
                count_symbol(seq[i + k].length, seq[i + k].distance, lf, df);
        }
    }
    for (; i < count; ++i) count_symbol(seq[i].length, seq[i].distance, lf, df);
}

// Code lengths for a block's symbol frequencies, to which the end of the block and the
// padding below are added.
bool block_codes(uint32_t *lf, uint32_t *df, uint8_t *ll, uint8_t *dl) {
    lf[256] = 1;  // the end of the block
    // Every decoder takes a complete code; not all take a lone code or none, so each alphabet
    // gets at least two symbols (unused ones cost nothing but a code length).
    uint32_t used = 0;
    for (uint32_t c = 0; c < 30; ++c) used += df[c] != 0;
    if (used < 2 && df[0] == 0) {
        df[0] = 1;
        ++used;
    }
    if (used < 2) df[1] = 1;
    used = 0;
    for (uint32_t c = 0; c < 286; ++c) used += lf[c] != 0;
    if (used < 2) lf[0] = 1;
    return huffman_lengths(lf, 286, 15, ll) && huffman_lengths(df, 30, 15, dl);
}

bool Deflater::write_block(BitWriter &w, size_t capacity, const Sequence *seq, size_t count,
                           const uint8_t *bytes, size_t byte_count, bool final) {
    const DeflateTables &T = deflate_tables();
    uint32_t *const lf = block_litlen_, *const df = block_distance_;
    uint8_t ll[286], dl[30];
    if (!block_codes(lf, df, ll, dl)) return false;
    // The costs serve the blocks after this one; each stream starts from guessed ones.
    if (!final) set_costs(ll, dl);

    uint32_t hlit = 286, hdist = 30;
    while (hlit > 257 && !ll[hlit - 1]) --hlit;
    while (hdist > 1 && !dl[hdist - 1]) --hdist;
    // The code lengths, run-length coded: 16 repeats the last length 3-6 times, 17 and 18
    // give runs of 3-10 and 11-138 zeros.
    uint8_t all[316 + 1];
    uint32_t total = 0;
    for (uint32_t s = 0; s < hlit; ++s) all[total++] = ll[s];
    for (uint32_t s = 0; s < hdist; ++s) all[total++] = dl[s];
    all[total] = UINT8_MAX;  // no length: it ends the last run
    struct Run {
        uint8_t symbol;
        uint8_t extra;
    };
    Run runs[316];
    uint32_t run_count = 0;
    uint32_t cf[19] = {};
    for (uint32_t i = 0; i < total;) {
        const uint8_t v = all[i];
        uint32_t run = 1;
        while (all[i + run] == v) ++run;
        uint32_t left = run;
        if (v == 0) {
            while (left >= 11) {
                const uint32_t k = std::min<uint32_t>(left, 138);
                runs[run_count++] = {18, static_cast<uint8_t>(k - 11)};
                ++cf[18];
                left -= k;
            }
            if (left >= 3) {
                runs[run_count++] = {17, static_cast<uint8_t>(left - 3)};
                ++cf[17];
                left = 0;
            }
        } else {
            runs[run_count++] = {v, 0};
            ++cf[v];
            --left;
            while (left >= 3) {
                const uint32_t k = std::min<uint32_t>(left, 6);
                runs[run_count++] = {16, static_cast<uint8_t>(k - 3)};
                ++cf[16];
                left -= k;
            }
        }
        for (; left > 0; --left) {
            runs[run_count++] = {v, 0};
            ++cf[v];
        }
        i += run;
    }
    uint8_t cl[19];
    if (!huffman_lengths(cf, 19, 7, cl)) return false;
    // Extra bits after each code-length symbol: the run lengths of 16, 17 and 18.
    static const uint8_t kRunExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint32_t hclen = 19;
    while (hclen > 4 && !cl[kOrder[hclen - 1]]) --hclen;

    // Exact sizes of the three block kinds, in bits (the padding frequencies above are never
    // sent, so they only make the dynamic estimate a little high).
    uint64_t extra_bits = 0;
    for (uint32_t c = 0; c < 29; ++c) extra_bits += uint64_t(lf[257 + c]) * T.length_extra[c];
    for (uint32_t c = 0; c < 30; ++c) extra_bits += uint64_t(df[c]) * T.distance_extra[c];
    uint64_t dynamic_bits = 3 + 14 + 3 * uint64_t(hclen) + extra_bits;
    for (uint32_t s = 0; s < 19; ++s) dynamic_bits += uint64_t(cf[s]) * (cl[s] + kRunExtra[s]);
    uint64_t fixed_bits = 3 + extra_bits;
    for (uint32_t s = 0; s < 286; ++s) {
        dynamic_bits += uint64_t(lf[s]) * ll[s];
        fixed_bits += uint64_t(lf[s]) * T.fixed_litlen[s];
    }
    for (uint32_t c = 0; c < 30; ++c) {
        dynamic_bits += uint64_t(df[c]) * dl[c];
        fixed_bits += uint64_t(df[c]) * 5;
    }
    const uint64_t stored_blocks = (byte_count + 65534) / 65535;
    const uint64_t stored_bits = (byte_count + 5 * std::max<uint64_t>(stored_blocks, 1)) * 8 + 7;
    const uint64_t best_bits = std::min({dynamic_bits, fixed_bits, stored_bits});
    if (w.pos + best_bits / 8 + 16 > capacity) return false;

    if (best_bits == stored_bits) {
        size_t off = 0;
        do {
            const size_t k = std::min<size_t>(65535, byte_count - off);
            w.add(final && off + k == byte_count ? 1 : 0, 3);
            w.align();
            w.add(k | ((~k & 0xFFFFu) << 16), 32);
            w.flush();
            std::memcpy(w.out + w.pos, bytes + off, k);
            w.pos += k;
            off += k;
        } while (off < byte_count);
        return true;
    }

    uint16_t lc[288], dc[30];
    const bool fixed = best_bits == fixed_bits;
    // A copy that can stay in registers: the writer's own fields might be where it stores.
    BitWriter b = w;
    if (fixed) {
        std::memcpy(ll, T.fixed_litlen, 286);
        std::memcpy(lc, T.fixed_litlen_codes, sizeof lc);
        std::memcpy(dc, T.fixed_distance_codes, sizeof dc);
        b.add(final ? 1 : 0, 1);
        b.add(1, 2);
    } else {
        uint16_t cc[19];
        huffman_codes(ll, hlit, lc);  // the symbols past hlit and hdist have no code
        huffman_codes(dl, hdist, dc);
        huffman_codes(cl, 19, cc);
        b.add(final ? 1 : 0, 1);
        b.add(2, 2);
        b.add(hlit - 257, 5);
        b.add(hdist - 1, 5);
        b.add(hclen - 4, 4);
        b.flush();
        for (uint32_t i = 0; i < hclen; ++i) {
            b.add(cl[kOrder[i]], 3);
            b.flush();
        }
        for (uint32_t i = 0; i < run_count; ++i) {
            const uint8_t s = runs[i].symbol;
            b.add(cc[s], cl[s]);
            b.add(runs[i].extra, kRunExtra[s]);  // nothing for a plain length
            b.flush();
        }
    }
    const uint8_t *dlen = fixed ? T.fixed_distance : dl;
    auto put = [&](Sequence q) {
        if (q.distance == 0) {
            b.add(lc[q.length], ll[q.length]);
        } else {
            const uint32_t c = T.length_code[q.length];
            b.add(lc[257 + c], ll[257 + c]);
            b.add(q.length - T.length_base[c], T.length_extra[c]);
            const uint32_t d = T.distance_code_of(q.distance);
            b.add(dc[d], dlen[d]);
            b.add(q.distance - T.distance_base[d], T.distance_extra[d]);
        }
        b.flush();
    };
    const Sequence *q = seq, *const end = seq + count;
    // Literals in a row go out a few between two flushes: a literal takes at most 15 bits, so
    // three; or four where none takes more than 14 (with the 7 a flush leaves, 63 bits).
    auto send = [&](auto group) {
        constexpr size_t kGroup = decltype(group)::value;
        while (size_t(end - q) >= kGroup) {
            if (all_literals<kGroup>(q)) {
                for (size_t k = 0; k < kGroup; ++k) b.add(lc[q[k].length], ll[q[k].length]);
                b.flush();
                q += kGroup;
            } else {
                put(*q++);
            }
        }
    };
    uint8_t longest = 0;
    for (uint32_t s = 0; s < 256; ++s) longest = std::max(longest, ll[s]);
    if (longest <= 14)
        send(std::integral_constant<size_t, 4>());
    else
        send(std::integral_constant<size_t, 3>());
    for (; q < end; ++q) put(*q);
    b.add(lc[256], ll[256]);
    b.flush();
    w = b;
    return true;
}

uint32_t Deflater::next_bias(size_t n) {
    // Entries are at most bias + n; the next bias must lie a window past them.
    const uint64_t reach = uint64_t(n) + 2 * kWindowBytes;
    if (bias_ > UINT32_MAX - reach) {
        std::memset(chains_.data, 0, chains_.capacity);
        bias_ = kWindowBytes;
    }
    const uint32_t bias = bias_;
    bias_ = static_cast<uint32_t>((bias + reach) & ~uint64_t(kWindowMask));
    return bias;
}

// kEffortFlat as constants, for a parse made for it: what every caller asks for.
struct FlatEffort {
    static constexpr uint32_t depth = kEffortFlat.depth;
    static constexpr size_t nice = kEffortFlat.nice, lazy = kEffortFlat.lazy;
    static constexpr size_t good = kEffortFlat.good, full_insert = kEffortFlat.full_insert;
    static constexpr size_t checked = kEffortFlat.checked;
};
// kEffortRuns as constants: no search, no tables.
struct RunsEffort {
    static constexpr uint32_t depth = kEffortRuns.depth;
    static constexpr size_t nice = kEffortRuns.nice, lazy = kEffortRuns.lazy;
    static constexpr size_t good = kEffortRuns.good, full_insert = kEffortRuns.full_insert;
    static constexpr size_t checked = kEffortRuns.checked;
};
// kEffortPhoto as constants.
struct PhotoEffort {
    static constexpr uint32_t depth = kEffortPhoto.depth;
    static constexpr size_t nice = kEffortPhoto.nice, lazy = kEffortPhoto.lazy;
    static constexpr size_t good = kEffortPhoto.good, full_insert = kEffortPhoto.full_insert;
    static constexpr size_t checked = kEffortPhoto.checked;
};
// The long hash's shift, known only at run time.
struct RuntimeShift {
    uint32_t value;
};
template <class Constants>
bool is_effort(const DeflateEffort &e) {
    return !e.runs_only && e.thin_after == 0 && e.depth == Constants::depth &&
           e.nice == Constants::nice && e.lazy == Constants::lazy && e.good == Constants::good &&
           e.full_insert == Constants::full_insert && e.checked == Constants::checked;
}

bool Deflater::parse(const uint8_t *in, size_t n, const DeflateEffort &effort, bool learning,
                     BitWriter &w, size_t capacity, size_t &count_out, bool last) {
    // Made for each of learning or not, kEffortFlat or not, and the long hash's shift a
    // constant or not, so that the learning parse's stop tests, the effort's loads and a
    // register for the shift stay out of the usual loop. All it uses are its arguments and
    // locals, which the loop keeps in registers.
    auto run = [this](auto learning_mode, const auto &e, auto shift, const uint8_t *in, size_t n,
                      BitWriter &w, size_t capacity, size_t &count_out, bool last) {
        constexpr bool kLearning = decltype(learning_mode)::value;
        constexpr bool kRunsOnly = std::is_same<std::decay_t<decltype(e)>, RunsEffort>::value;
        const DeflateTables &T = deflate_tables();
        const uint32_t bias = kRunsOnly ? 0 : next_bias(n);
        uint32_t *const head = head_;
        uint32_t *const head3 = head3_;
        uint32_t *const prev = prev_;
        Sequence *const seq = reinterpret_cast<Sequence *>(sequences_.data);
        // The bytes of an entry of this parse (entries of this parse are never below the bias).
        const uintptr_t entry_base = reinterpret_cast<uintptr_t>(in) - bias;
        auto bytes_of = [entry_base](uint32_t entry) {
            return reinterpret_cast<const uint8_t *>(entry_base + entry);
        };
        const uint32_t long_shift = shift.value;
        static_assert(kLongHashBytes == 6, "the long hash keeps the first 6 bytes");
        // Both hashes come from one load of a position's 8 bytes. The long one keeps the first 6
        // by shifting the multiplier instead of the bytes: the same product. The short one, the
        // top bits of a 32-bit product, is taken from the top of a 64-bit one whose low half is
        // zero, so that both shift alike; a constant shift takes it from the 32-bit product,
        // whose multiplier needs no register.
        constexpr bool kShiftKnown = !std::is_same<decltype(shift), RuntimeShift>::value;
        auto long_hash = [long_shift](uint64_t v) -> size_t {
            return (v * (0x9E3779B97F4A7C15ull << 16)) >> long_shift;
        };
        auto short_hash = [long_shift](uint64_t v) -> size_t {
            if (kShiftKnown)
                return (static_cast<uint32_t>(v & 0xFFFFFFu) * 0x9E3779B1u) >> (long_shift - 32);
            return ((v & 0xFFFFFFu) * (uint64_t(0x9E3779B1u) << 32)) >> long_shift;
        };
        // Hashing reads 8 bytes: positions past this are never entered or searched.
        const size_t hashed_end = n >= kHashReach ? n - kHashReach + 1 : 0;
        const size_t learn_end = kLearning ? n / kLearnShare : n;
        size_t count = 0, block_start = 0;
        uint64_t block_bits_from = w.bits_written();

        const uint32_t depth_full = e.depth, depth_good = std::max(1u, e.depth / 4);

        // Whether a match of 3 bytes or more at p beats its literals by the current
        // estimates. Searched positions have 8 bytes to read, so those of 4 to 6 bytes sum 6
        // costs, those past the match masked to nothing, with no loop exit to mispredict.
        auto worth = [&](const uint8_t *p, size_t len, size_t dist) {
            if (e.checked < kMinMatch || len > e.checked) return true;  // none priced, or long
            const uint32_t *const c = literal_cost_;
            uint32_t literals = c[p[0]] + c[p[1]] + c[p[2]];
            uint32_t length_cost;
            if (len == 3) {
                // Most short matches, and most of these do not pay: the 3 costs alone.
                length_cost = length_cost_[0];
            } else if (len <= 6) {
                // Which of the next three count, by length.
                static constexpr uint32_t kSome[3][3] = {{~0u, 0, 0},
                                                         {~0u, ~0u, 0},
                                                         {~0u, ~0u, ~0u}};
                const uint32_t *const some = kSome[len - 4];
                literals += (c[p[3]] & some[0]) + (c[p[4]] & some[1]) + (c[p[5]] & some[2]);
                length_cost = length_cost_[len - 3];  // lengths 3 to 10 have codes 0 to 7
            } else {
                for (size_t k = 3; k < len; ++k) literals += c[p[k]];
                length_cost = length_cost_[T.length_code[len]];
            }
            return length_cost + distance_cost_[T.distance_code_of(dist)] < literals;
        };
        // The longest match at cur (position i, entry pos) along the chain from cand, which
        // is in the window, that pays; 0 when there is none of 3 bytes or more.
        auto walk = [&](const uint8_t *cur, size_t i, uint32_t pos, uint32_t cand, uint64_t v,
                        uint32_t left, size_t &dist) -> size_t {
            const uint32_t low = pos - static_cast<uint32_t>(kMaxDistance);
            // The next candidate, false at the depth's end or the window's. A link always
            // leads to an older entry: each position enters once, in order, and a link is read
            // only while its position is in the window, before it is overwritten.
            auto step = [&]() {
                if (--left == 0) return false;
                const uint32_t next = prev[cand & kWindowMask];
                if (next < low) return false;
                cand = next;
                return true;
            };
            // Only a match longer than the best, and than 2 (shorter ones are never taken),
            // can win, so a candidate is measured only where the bytes up to one past the
            // best match: while that is below 7, the first best + 1 (3 at least) of the 8.
            size_t len = 0;
            uint64_t mask = 0xFFFFFFu;
            for (;;) {
                const uint8_t *const m = bytes_of(cand);
                const uint64_t x = load64(m) ^ v;
                if ((x & mask) == 0) {
                    // Searched positions have 8 bytes, and limit is at least 8.
                    const size_t l =
                        x ? static_cast<size_t>(__builtin_ctzll(x)) >> 3
                          : 8 + match_length(cur + 8, m + 8, std::min(kMaxMatch, n - i) - 8);
                    if (worth(cur, l, pos - cand)) {
                        len = l;
                        dist = pos - cand;
                        if (l >= 7) break;
                        mask = (uint64_t(1) << (8 * l + 8)) - 1;
                    }
                }
                if (!step()) return len;
            }
            // From 7 bytes on: the 8 bytes that end one past the best.
            const size_t limit = std::min(kMaxMatch, n - i);
            for (;;) {
                if (len >= e.nice || len == limit || !step()) return len;
                const size_t off = len - 7;
                const uint64_t want = load64(cur + off);
                const uintptr_t probe = entry_base + off;  // a candidate's bytes there
                for (;;) {
                    if (load64(reinterpret_cast<const uint8_t *>(probe + cand)) == want) {
                        const uint8_t *const m = bytes_of(cand);
                        const size_t l = match_length(cur, m, limit);
                        if (l > len && worth(cur, l, pos - cand)) {
                            len = l;
                            dist = pos - cand;
                            break;
                        }
                    }
                    if (!step()) return len;
                }
            }
        };
        // After a match: its positions enter the tables, only the last few for a long one.
        // This lambda, entering a position and adding a symbol are inlined by force: with a
        // parse made for each of several efforts the compiler stopped inlining them into the
        // usual one (9% more instructions a 256 px icon).
        auto insert_run = [&](size_t from, size_t end, size_t len) __attribute__((always_inline)) {
            end = std::min(end, hashed_end);
            // In order: one may link to the one before.
            auto enter = [&](size_t j) __attribute__((always_inline)) {
                const uint32_t pos = static_cast<uint32_t>(j) + bias;
                const uint64_t v = load64(in + j);
                const size_t h = long_hash(v);
                if (e.depth > 1) prev[j & kWindowMask] = head[h];
                head[h] = pos;
                head3[short_hash(v)] = pos;
            };
            if (len > e.full_insert && end > from + kTailInserted) {
                static_assert(kTailInserted == 4, "a long match's tail is entered unrolled");
                enter(end - 4);
                enter(end - 3);
                enter(end - 2);
                enter(end - 1);
                return;
            }
            // Two at a time.
            size_t j = from;
            for (; j + 2 <= end; j += 2) {
                enter(j);
                enter(j + 1);
            }
            if (j < end) enter(j);
        };
        // A symbol that ends at `covered` is added; false when the parse is to stop (learned
        // enough, or no room).
        auto push = [&](size_t length, size_t distance, size_t covered)
            __attribute__((always_inline)) {
            // One store: the length in the low half, as Sequence lays it out.
            static_assert(sizeof(Sequence) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                          "a Sequence is its length, then its distance");
            const uint32_t packed = static_cast<uint32_t>(length | distance << 16);
            std::memcpy(seq + count++, &packed, sizeof packed);
            if (kLearning) return count < kLearnSymbols && covered < learn_end;
            count_symbol(length, distance, block_litlen_, block_distance_);
            if (__builtin_expect(count < kBlockSymbols, 1)) return true;
            if (!write_block(w, capacity, seq, count, in + block_start, covered - block_start,
                             false))
                return false;
            if (e.checked != 0)  // else no match is priced
                cap_literal_costs(in + block_start, covered - block_start,
                                  w.bits_written() - block_bits_from);
            block_bits_from = w.bits_written();
            count_symbols(seq, 0, block_litlen_, block_distance_);  // none of the next yet
            count = 0;
            block_start = covered;
            return true;
        };

        // The usual parse counts the symbols as it adds them; the learning one leaves that to
        // its caller.
        if (!kLearning) count_symbols(seq, 0, block_litlen_, block_distance_);
        // Runs only: a position starts one where its next 3 bytes repeat the byte before.
        // The k literals from `from`, added a few at once where no block ends among them
        // (nor, learning, the parse), else as push() adds them.
        auto literals = [&](size_t from, size_t k) {
            const bool room = kLearning ? count + k < kLearnSymbols && from + k < learn_end
                                        : count + k < kBlockSymbols;
            if (!room) {
                for (size_t j = 0; j < k; ++j)
                    if (!push(in[from + j], 0, from + j + 1)) return false;
                return true;
            }
            for (size_t j = 0; j < k; ++j) {
                const uint32_t packed = in[from + j];
                std::memcpy(seq + count + j, &packed, sizeof packed);
                if (!kLearning) ++block_litlen_[in[from + j]];
            }
            count += k;
            return true;
        };
        // One step of runs only at i, which has a byte before it and 8 bytes from it: the
        // literals before the next run, if it is among the next 6 positions, or the run.
        auto runs_step = [&](size_t &i) {
            const uint64_t x = load64(in + i) ^ load64(in + i - 1);
            // The top bit of each byte of x that is zero, then of each that starts three
            // zeros: the first run's start.
            constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
            const uint64_t zero = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
            const uint64_t three = zero & (zero >> 8) & (zero >> 16);
            const size_t before_run = three ? size_t(__builtin_ctzll(three)) >> 3 : 6;
            if (before_run) {
                const bool go = literals(i, before_run);
                i += before_run;
                return go;
            }
            const size_t len =
                x ? static_cast<size_t>(__builtin_ctzll(x)) >> 3
                  : 8 + match_length(in + i + 8, in + i + 7, std::min(kMaxMatch, n - i) - 8);
            if (worth(in + i, len, 1)) {
                const bool go = push(len, 1, i + len);
                i += len;
                return go;
            }
            const bool go = push(in[i], 0, i + 1);
            ++i;
            return go;
        };
        if constexpr (kRunsOnly) {
            size_t i = 0;
            bool go = push(in[0], 0, 1);
            ++i;
            while (go && i + 8 <= n) go = runs_step(i);
            for (; go && i < n; ++i) go = push(in[i], 0, i + 1);
            count_out = count;
            if (kLearning) return true;
            if (!go) return false;
            return write_block(w, capacity, seq, count, in + block_start, n - block_start, last);
        }
        size_t i = 0, pending_len = 0, pending_dist = 0;
        uint32_t depth = depth_full;  // the next search's: shorter behind a good pending match
        bool go = true;
        // Searches in a row that found nothing, where the effort thins them out.
        constexpr bool kMayThin = std::is_same<std::decay_t<decltype(e)>, DeflateEffort>::value;
        [[maybe_unused]] size_t misses = 0;
        while (i < hashed_end) {
            // Enter position i and find the longest match there that pays.
            const uint8_t *const cur = in + i;
            const uint64_t v = load64(cur);
            const uint32_t pos = static_cast<uint32_t>(i) + bias;
            const size_t h = long_hash(v);
            const uint32_t cand = head[h];
            head[h] = pos;
            if (e.depth > 1) prev[i & kWindowMask] = cand;  // a depth of 1 follows no link
            size_t len = 0, dist = 0;
            if (pos - cand <= kMaxDistance) len = walk(cur, i, pos, cand, v, depth, dist);
            // A short match can only win where the long chains found nothing as long as
            // their hash; elsewhere the position is only entered.
            const size_t h3 = short_hash(v);
            if (len < kLongHashBytes) {
                const uint32_t d3 = pos - head3[h3];
                // The first three bytes are compared whatever d3 is (0 when it is out of
                // reach, which compares the position with itself), so the rare hit is the
                // only branch.
                const size_t back = d3 <= kMaxDistance ? d3 : 0;
                const uint64_t x = load64(cur - back) ^ v;
                if (((x & 0xFFFFFFu) == 0) & (back != 0)) {
                    const size_t l = x ? static_cast<size_t>(__builtin_ctzll(x)) >> 3
                                       : 8 + match_length(cur + 8, cur - back + 8,
                                                          std::min(kMaxMatch, n - i) - 8);
                    if (l > len && worth(cur, l, back)) {
                        len = l;
                        dist = back;
                    }
                }
            }
            head3[h3] = pos;
            if constexpr (kMayThin) {
                if (len) misses = 0;
            }
            if (pending_len) {
                if (pending_len >= len) {
                    // The match found one byte back stands.
                    const size_t end = i - 1 + pending_len;
                    insert_run(i + 1, end, pending_len);
                    if (!(go = push(pending_len, pending_dist, end))) break;
                    pending_len = 0;
                    depth = depth_full;
                    i = end;
                    continue;
                }
                if (!(go = push(in[i - 1], 0, i))) break;
            }
            if (len == 0) {
                if (!(go = push(*cur, 0, i + 1))) break;
                ++i;
                if constexpr (kMayThin) {
                    if (e.thin_after != 0 && ++misses >= e.thin_after) {
                        const size_t stretch = std::min(kThinnedMax, misses - e.thin_after + 1);
                        const size_t stop = std::min(hashed_end, i + stretch);
                        while (go && i < stop) go = runs_step(i);
                        if (!go) break;
                    }
                }
            } else if (len >= e.lazy) {
                insert_run(i + 1, i + len, len);
                if (!(go = push(len, dist, i + len))) break;
                pending_len = 0;
                depth = depth_full;
                i += len;
            } else {
                pending_len = len;
                pending_dist = dist;
                depth = len >= e.good ? depth_good : depth_full;
                ++i;
            }
        }
        // The last few bytes are never searched, and none enter the tables.
        while (go && i < n) {
            if (pending_len) {
                const size_t end = i - 1 + pending_len;
                go = push(pending_len, pending_dist, end);
                pending_len = 0;
                i = end;
            } else {
                go = push(in[i], 0, i + 1);
                ++i;
            }
        }
        count_out = count;
        if (kLearning) return true;
        if (!go) return false;
        if (pending_len && !push(pending_len, pending_dist, i - 1 + pending_len)) return false;
        return write_block(w, capacity, seq, count, in + block_start, n - block_start, last);
    };
    // The usual parse is also made for the smallest and the largest tables.
    const RuntimeShift shift = {64 - hash_bits_};
    if (effort.runs_only) {
        if (learning)
            return run(std::true_type(), RunsEffort(), shift, in, n, w, capacity, count_out, last);
        return run(std::false_type(), RunsEffort(), shift, in, n, w, capacity, count_out, last);
    }
    if (!learning && is_effort<PhotoEffort>(effort)) {  // it never learns
        if (hash_bits_ == kMaxHashBits)
            return run(std::false_type(), PhotoEffort(),
                       std::integral_constant<uint32_t, 64 - kMaxHashBits>(), in, n, w, capacity,
                       count_out, last);
        return run(std::false_type(), PhotoEffort(), shift, in, n, w, capacity, count_out, last);
    }
    if (is_effort<FlatEffort>(effort)) {
        if (learning)
            return run(std::true_type(), FlatEffort(), shift, in, n, w, capacity, count_out, last);
        if (hash_bits_ == kMaxHashBits)
            return run(std::false_type(), FlatEffort(),
                       std::integral_constant<uint32_t, 64 - kMaxHashBits>(), in, n, w, capacity,
                       count_out, last);
        if (hash_bits_ == kMinHashBits)
            return run(std::false_type(), FlatEffort(),
                       std::integral_constant<uint32_t, 64 - kMinHashBits>(), in, n, w, capacity,
                       count_out, last);
        return run(std::false_type(), FlatEffort(), shift, in, n, w, capacity, count_out, last);
    }
    if (learning) return run(std::true_type(), effort, shift, in, n, w, capacity, count_out, last);
    return run(std::false_type(), effort, shift, in, n, w, capacity, count_out, last);
}

size_t Deflater::compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                          const DeflateEffort &effort, bool zlib, bool last,
                          const uint32_t *byte_counts) {
    if (n == 0 || n >= kMaxInputBytes || capacity < 16) return 0;
    uint32_t bits = 13;
    // About one entry for every four bytes: most positions sit inside long matches and are
    // never entered, and a table that stays in cache is what makes the parse fast.
    while (bits < kMaxHashBits && (size_t(1) << (bits + 2)) < n) ++bits;
    const size_t table = size_t(1) << bits;
    const size_t chain_bytes = (2 * table + kWindowBytes) * sizeof(uint32_t);
    // Fresh memory holds anything: it is cleared once, and from then on only entries of the
    // parses before are in it, whatever the sizes of their tables.
    if (!sequences_.reserve(kBlockSymbols * sizeof(Sequence))) return 0;
    if (!effort.runs_only) {  // runs need no tables
        const bool fresh = chains_.capacity < chain_bytes;
        if (!chains_.reserve(chain_bytes)) return 0;
        if (fresh) {
            std::memset(chains_.data, 0, chains_.capacity);
            bias_ = kWindowBytes;
        } else if (n > kLearnMinBytes) {
            // A large input touches most of its heads, and clearing them first costs less than
            // touching them cold at random.
            std::memset(chains_.data, 0, 2 * table * sizeof(uint32_t));
        }
        hash_bits_ = bits;
        head_ = reinterpret_cast<uint32_t *>(chains_.data);
        head3_ = head_ + table;
        prev_ = head3_ + table;
    }

    // zlib header: 32K window, default compression; the check bits make it divisible by 31.
    const size_t head = zlib ? 2 : 0;
    if (zlib) {
        out[0] = 0x78;
        out[1] = 0x9C;
    }
    BitWriter w{out + head};
    const size_t body_capacity = capacity - head - (zlib ? 4 : 5);
    size_t count = 0;
    guess_costs(in, n, byte_counts);
    if (n > kLearnMinBytes && effort.checked != 0) {
        // The first block would be parsed with guessed costs; instead its start is parsed once
        // to learn them, and then everything from the start again.
        parse(in, n, effort, true, w, body_capacity, count);
        uint32_t lf[286], df[30];
        uint8_t ll[286], dl[30];
        count_symbols(reinterpret_cast<const Sequence *>(sequences_.data), count, lf, df);
        if (!block_codes(lf, df, ll, dl)) return 0;
        set_costs(ll, dl);
    }
    if (!parse(in, n, effort, false, w, body_capacity, count, last)) return 0;
    if (!last) {
        // An empty stored block: its header, the byte boundary, LEN 0 and NLEN 0xFFFF.
        w.add(0, 3);
        w.align();
        w.add(0xFFFF0000u, 32);
        w.flush();
    }
    w.align();
    if (!zlib) return w.pos;
    put_be32(out + 2 + w.pos, libdeflate_adler32(1, in, n));
    return 2 + w.pos + 4;
}

}  // namespace

struct PictureDeflater::State {
    Deflater deflater;
};

PictureDeflater::PictureDeflater() = default;
PictureDeflater::~PictureDeflater() = default;

size_t PictureDeflater::compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                                 const DeflateEffort &effort, const uint32_t *byte_counts) {
    if (!state_) state_.reset(new (std::nothrow) State);
    return state_ ? state_->deflater.compress(in, n, out, capacity, effort, true, true, byte_counts)
                  : 0;
}

size_t PictureDeflater::compress_raw(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                                     const DeflateEffort &effort, bool last) {
    if (!state_) state_.reset(new (std::nothrow) State);
    return state_ ? state_->deflater.compress(in, n, out, capacity, effort, false, last) : 0;
}

void PictureDeflater::trim() {
    if (state_) state_->deflater.trim();
}

}  // namespace vt
