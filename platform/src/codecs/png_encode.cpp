// PNG encoder: own chunk framing, and two compressors: libdeflate for photo-like pictures and
// an own deflate for pictures that repeat themselves. No single row filter wins on every kind
// of picture (photos want "up" or "average", screenshots and avatars "none", icon art a per-row
// choice), so the filter and compressor are picked per picture: by trial-compressing a few
// sample bands, or for small pictures by a cheap look at how flat they are. Then the whole is
// compressed once, into one IDAT unless it is huge.
#include "codecs/codecs.h"
#include "support/switches.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vt {
namespace {

constexpr uint8_t kFilterNone = 0;
constexpr uint8_t kFilterSub = 1;
constexpr uint8_t kFilterUp = 2;
constexpr uint8_t kFilterAverage = 3;
constexpr uint8_t kFilterPaeth = 4;
// Not a PNG filter type: the per-row choice by the smallest sum of absolute differences.
constexpr uint8_t kFilterAdaptive = 5;

// libdeflate cannot stream, so the compressed stream is cut into IDAT chunks afterwards.
constexpr size_t kMaxIdatBytes = size_t(1) << 30;
// Scratch beyond this is freed after each call so that a thread's resident memory stays bounded.
constexpr size_t kKeepScratchBytes = size_t(32) << 20;
// Rows are converted and filtered in blocks of about this size, which stay in cache.
constexpr size_t kBlockBytes = size_t(256) << 10;

// Below this much filtered data a trial costs too much against the compression itself and its
// sample would be too small to tell; a cheap look at the pixels decides instead, over about
// this many pairs of rows, and only photo-like pictures get a trial, with a larger share.
constexpr size_t kTrialMinBytes = size_t(512) << 10;
constexpr uint32_t kLookPairs = 64;
// The sample: this share of the picture, capped, in a few evenly spaced bands.
constexpr size_t kTrialShare = 64;
constexpr size_t kSmallTrialShare = 8;
constexpr size_t kTrialMaxBytes = size_t(512) << 10;
constexpr uint32_t kTrialBands = 4;
// Rankings at this level hold at the final levels; level 1 ranks "up" and adaptive wrongly.
constexpr int kTrialLevel = 4;

// Samples that compress to under 1/kRedundantShare of their size (flat areas, text) go to the
// own deflate below. Others go to libdeflate at a level for photo-like data, where higher
// levels cost twice as much for a few percent, the fastest when big; unless the own deflate
// beats it on the sample by 1/kOwnDeflateMargin (on such data it is no faster).
constexpr size_t kRedundantShare = 8;
constexpr size_t kOwnDeflateMargin = 32;
constexpr size_t kBigBytes = size_t(8) << 20;
constexpr int kLevelPhoto = 5;
constexpr int kLevelBigPhoto = 4;
// libdeflate's level for flat pictures, should the own deflate fail.
constexpr int kLevelFlat = 6;

// ---------------------------------------------------------------------------------------------
// Per-thread state: compressors are costly to set up and fresh pages cost a fault each.

struct Scratch {
    uint8_t *data = nullptr;
    size_t capacity = 0;

    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::free(data); }

    bool reserve(size_t n) {
        if (n <= capacity) return true;
        std::free(data);
        data = static_cast<uint8_t *>(std::malloc(n));
        capacity = data ? n : 0;
        return data != nullptr;
    }
    void trim() {
        if (capacity <= kKeepScratchBytes) return;
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
};

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Own deflate for pictures that repeat themselves (flat art, text, icons, avatars). libdeflate
// takes every 3-byte match, which in filtered picture data often costs more than the literals
// it replaces (zlib's "filtered" strategy drops short matches for the same reason), and its
// chains fill with such short matches, so a deep search is slow. Here the chains hash 6 bytes,
// so each step is a likely long match and a deep search is cheap; short matches come from a
// one-entry table of 3-byte hashes and are taken only where the code lengths of the block
// before say they cost less than their literals. Photo-like pictures stay with libdeflate,
// whose literal-heavy path is faster.

constexpr uint32_t kWindowMask = 32767;
// One less than the window: a chain link is overwritten exactly when its position leaves the
// window, so a link is never followed once stale.
constexpr size_t kMaxDistance = 32767;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 258;
constexpr size_t kLongHashBytes = 6;
// Table entries are positions plus this bias, so that the empty entry 0, like a position
// that has left the window, lies beyond the farthest distance: one test covers both.
constexpr uint32_t kPositionBias = 32768;
constexpr uint32_t kMaxHashBits = 16;
constexpr size_t kBlockSymbols = 16384;
// Symbols parsed to learn the costs for the first block, and inputs too small for that.
constexpr size_t kLearnSymbols = 4096;
constexpr size_t kLearnMinBytes = 16384;
constexpr size_t kLearnShare = 8;  // ... and at most this share of the input
// Hashing reads 8 bytes, so the last few positions are never hashed.
constexpr size_t kHashReach = 8;
// Inputs beyond this stay with libdeflate: biased positions are 32-bit.
constexpr size_t kMaxOwnDeflateBytes = size_t(1) << 31;

struct DeflateEffort {
    uint32_t depth;     // chain steps per search
    size_t nice;        // a match this long ends the search
    size_t lazy;        // a match this long is taken without looking one byte further
    size_t good;        // ... and one this long shortens that look to a quarter of the depth
    size_t full_insert; // longer matches enter only their last few positions in the chains
    size_t checked;     // matches up to this long must cost less than their literals
};
constexpr DeflateEffort kEffortFlat = {16, 128, 32, 16, 32, 6};
constexpr size_t kTailInserted = 4;

struct DeflateTables {
    uint8_t length_code[kMaxMatch + 1];  // match length -> length code (0..28)
    uint8_t distance_code[512];          // see distance_code_of()
    uint16_t length_base[29];
    uint8_t length_extra[29];
    uint16_t distance_base[30];
    uint8_t distance_extra[30];
    uint8_t fixed_litlen[288];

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
                if (d <= 256) distance_code[d - 1] = static_cast<uint8_t>(c);
                else distance_code[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(c);
            }
            base += 1u << extra;
        }
        for (uint32_t s = 0; s < 288; ++s)
            fixed_litlen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    }
    uint32_t distance_code_of(size_t d) const {
        return d <= 256 ? distance_code[d - 1] : distance_code[256 + ((d - 1) >> 7)];
    }
};

const DeflateTables &deflate_tables() {
    static const DeflateTables tables;
    return tables;
}

// Code lengths of at most `limit` bits from symbol frequencies: minimum-redundancy lengths
// computed in place (Moffat and Katajainen), then the deepest codes pulled up to the limit,
// which keeps the code complete. Symbols of zero frequency get no code. False only if the
// result would not be a complete code, which does not happen; the caller then gives up.
bool huffman_lengths(const uint32_t *freq, uint32_t n, uint32_t limit, uint8_t *lengths) {
    struct Item {
        uint32_t freq;
        uint32_t symbol;
    };
    Item items[288];
    uint32_t m = 0;
    for (uint32_t s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (freq[s]) items[m++] = {freq[s], s};
    }
    if (m < 2) {
        if (m == 1) lengths[items[0].symbol] = 1;
        return m == 1;
    }
    std::sort(items, items + m, [](const Item &a, const Item &b) {
        return a.freq < b.freq || (a.freq == b.freq && a.symbol < b.symbol);
    });
    uint32_t A[288];
    for (uint32_t i = 0; i < m; ++i) A[i] = items[i].freq;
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
        for (uint32_t k = 0; k < count[len]; ++k) lengths[items[i++].symbol] = static_cast<uint8_t>(len);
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
        uint32_t c = next[len]++, reversed = 0;
        for (uint32_t b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1u);
        codes[s] = static_cast<uint16_t>(reversed);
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
    void flush() {
        std::memcpy(out + pos, &bits, 8);
        const uint32_t bytes = count >> 3;
        pos += bytes;
        bits = bytes ? bits >> (8 * bytes) : bits;  // bytes <= 7: count stays below 64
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
    uint16_t length;    // match length, or the literal byte when distance is 0
    uint16_t distance;
};

class PictureDeflater {
public:
    // Compresses `in` into a zlib stream in `out`; 0 when `capacity` (which must have 8 bytes
    // of slack beyond it) would not hold it or memory ran out.
    size_t compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                    const DeflateEffort &effort);
    void trim() {
        chains_.trim();
        sequences_.trim();
    }

private:
    // Parses all of `in` into blocks written to `w`, or (learning) only its start, leaving
    // the symbols in the sequence buffer. False when a block did not fit.
    bool parse(const uint8_t *in, size_t n, const DeflateEffort &effort, bool learning,
               BitWriter &w, size_t capacity, size_t &count);
    bool write_block(BitWriter &w, size_t capacity, const Sequence *seq, size_t count,
                     const uint8_t *bytes, size_t byte_count, bool final);
    void set_costs(const uint8_t *litlen_lengths, const uint8_t *distance_lengths);
    void guess_costs(const uint8_t *in, size_t n);
    void clear_tables() { std::fill(head_, head_ + 2 * (size_t(1) << hash_bits_), 0u); }

    Scratch chains_;     // heads of the long and short tables, then the chain links
    Scratch sequences_;  // one block's matches and literals
    uint32_t *head_ = nullptr, *head3_ = nullptr, *prev_ = nullptr;
    uint32_t hash_bits_ = 0;
    // Estimated costs in 1/16 bit for the short-match test, from the block before.
    uint32_t literal_cost_[256] = {};
    uint32_t length_cost_[29] = {};
    uint32_t distance_cost_[30] = {};
};

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline size_t match_length(const uint8_t *a, const uint8_t *b, size_t limit) {
    size_t len = 0;
    while (len + 8 <= limit) {
        const uint64_t x = load64(a + len) ^ load64(b + len);
        if (x) return len + (static_cast<size_t>(__builtin_ctzll(x)) >> 3);
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

void PictureDeflater::set_costs(const uint8_t *ll, const uint8_t *dl) {
    const DeflateTables &T = deflate_tables();
    // A symbol the block did not use would get a long code in the next.
    auto bits = [](uint8_t len) { return 16u * (len ? len : 15u); };
    for (uint32_t s = 0; s < 256; ++s) literal_cost_[s] = bits(ll[s]);
    for (uint32_t c = 0; c < 29; ++c) length_cost_[c] = bits(ll[257 + c]) + 16u * T.length_extra[c];
    for (uint32_t c = 0; c < 30; ++c) distance_cost_[c] = bits(dl[c]) + 16u * T.distance_extra[c];
}

// Before the first block: literal costs from a sample of the input, typical match costs. The
// sample is evenly spaced runs of bytes, so that a picture's first rows (often all clear)
// do not stand for the whole, and counting stays cheap next to the parse.
void PictureDeflater::guess_costs(const uint8_t *in, size_t n) {
    const DeflateTables &T = deflate_tables();
    constexpr size_t kRun = 64, kRuns = 128;
    const size_t runs = std::min(kRuns, n / kRun);
    const size_t spacing = runs ? n / runs : 0;
    uint32_t histogram[256] = {};
    for (size_t r = 0; r < runs; ++r) {
        const uint8_t *p = in + r * spacing;
        for (size_t k = 0; k < kRun; ++k) ++histogram[p[k]];
    }
    const size_t tail = runs ? 0 : n;  // inputs below one run are counted whole
    for (size_t k = 0; k < tail; ++k) ++histogram[in[k]];
    const size_t m = runs * kRun + tail;
    for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t count = histogram[s];
        double cost = 15.0;
        if (count) cost = std::min(15.0, std::max(1.0, std::log2(double(m) / count)));
        literal_cost_[s] = static_cast<uint32_t>(cost * 16.0);
    }
    for (uint32_t c = 0; c < 29; ++c) length_cost_[c] = 16u * (6u + T.length_extra[c]);
    for (uint32_t c = 0; c < 30; ++c) distance_cost_[c] = 16u * (5u + T.distance_extra[c]);
}

// Symbol frequencies of a block and code lengths for them.
bool block_codes(const Sequence *seq, size_t count, uint32_t *lf, uint32_t *df, uint8_t *ll,
                 uint8_t *dl) {
    const DeflateTables &T = deflate_tables();
    std::fill(lf, lf + 286, 0u);
    std::fill(df, df + 30, 0u);
    for (size_t i = 0; i < count; ++i) {
        if (seq[i].distance == 0) {
            ++lf[seq[i].length];
        } else {
            ++lf[257 + T.length_code[seq[i].length]];
            ++df[T.distance_code_of(seq[i].distance)];
        }
    }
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

bool PictureDeflater::write_block(BitWriter &w, size_t capacity, const Sequence *seq,
                                  size_t count, const uint8_t *bytes, size_t byte_count,
                                  bool final) {
    const DeflateTables &T = deflate_tables();
    uint32_t lf[286], df[30];
    uint8_t ll[286], dl[30];
    if (!block_codes(seq, count, lf, df, ll, dl)) return false;
    set_costs(ll, dl);

    uint32_t hlit = 286, hdist = 30;
    while (hlit > 257 && !ll[hlit - 1]) --hlit;
    while (hdist > 1 && !dl[hdist - 1]) --hdist;
    // The code lengths, run-length coded: 16 repeats the last length 3-6 times, 17 and 18
    // give runs of 3-10 and 11-138 zeros.
    uint8_t all[316];
    uint32_t total = 0;
    for (uint32_t s = 0; s < hlit; ++s) all[total++] = ll[s];
    for (uint32_t s = 0; s < hdist; ++s) all[total++] = dl[s];
    struct Run {
        uint8_t symbol;
        uint8_t extra;
    };
    Run runs[316];
    uint32_t run_count = 0;
    uint32_t cf[19] = {};
    for (uint32_t i = 0; i < total;) {
        uint32_t run = 1;
        while (i + run < total && all[i + run] == all[i]) ++run;
        const uint8_t v = all[i];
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
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint32_t hclen = 19;
    while (hclen > 4 && !cl[kOrder[hclen - 1]]) --hclen;

    // Exact sizes of the three block kinds, in bits (the padding frequencies above are never
    // sent, so they only make the dynamic estimate a little high).
    uint64_t extra_bits = 0;
    for (uint32_t c = 0; c < 29; ++c) extra_bits += uint64_t(lf[257 + c]) * T.length_extra[c];
    for (uint32_t c = 0; c < 30; ++c) extra_bits += uint64_t(df[c]) * T.distance_extra[c];
    uint64_t dynamic_bits = 3 + 14 + 3 * uint64_t(hclen) + extra_bits;
    for (uint32_t i = 0; i < run_count; ++i) {
        const uint8_t s = runs[i].symbol;
        dynamic_bits += cl[s] + (s == 16 ? 2u : s == 17 ? 3u : s == 18 ? 7u : 0u);
    }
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
    uint8_t fixed_dl[30];
    if (fixed) {
        std::memcpy(ll, T.fixed_litlen, 286);
        std::fill(fixed_dl, fixed_dl + 30, uint8_t(5));
        huffman_codes(T.fixed_litlen, 288, lc);
        huffman_codes(fixed_dl, 30, dc);
        w.add(final ? 1 : 0, 1);
        w.add(1, 2);
    } else {
        uint16_t cc[19];
        huffman_codes(ll, 286, lc);
        huffman_codes(dl, 30, dc);
        huffman_codes(cl, 19, cc);
        w.add(final ? 1 : 0, 1);
        w.add(2, 2);
        w.add(hlit - 257, 5);
        w.add(hdist - 1, 5);
        w.add(hclen - 4, 4);
        w.flush();
        for (uint32_t i = 0; i < hclen; ++i) {
            w.add(cl[kOrder[i]], 3);
            w.flush();
        }
        for (uint32_t i = 0; i < run_count; ++i) {
            const uint8_t s = runs[i].symbol;
            w.add(cc[s], cl[s]);
            if (s == 16) w.add(runs[i].extra, 2);
            else if (s == 17) w.add(runs[i].extra, 3);
            else if (s == 18) w.add(runs[i].extra, 7);
            w.flush();
        }
    }
    const uint8_t *dlen = fixed ? fixed_dl : dl;
    for (size_t i = 0; i < count; ++i) {
        const Sequence q = seq[i];
        if (q.distance == 0) {
            w.add(lc[q.length], ll[q.length]);
        } else {
            const uint32_t c = T.length_code[q.length];
            w.add(lc[257 + c], ll[257 + c]);
            w.add(q.length - T.length_base[c], T.length_extra[c]);
            const uint32_t d = T.distance_code_of(q.distance);
            w.add(dc[d], dlen[d]);
            w.add(q.distance - T.distance_base[d], T.distance_extra[d]);
        }
        w.flush();
    }
    w.add(lc[256], ll[256]);
    w.flush();
    return true;
}

bool PictureDeflater::parse(const uint8_t *in, size_t n, const DeflateEffort &effort,
                            bool learning, BitWriter &w, size_t capacity, size_t &count_out) {
    const DeflateTables &T = deflate_tables();
    uint32_t *const head = head_;
    uint32_t *const head3 = head3_;
    uint32_t *const prev = prev_;
    Sequence *const seq = reinterpret_cast<Sequence *>(sequences_.data);
    const uint32_t long_shift = 64 - hash_bits_, short_shift = 32 - hash_bits_;
    static_assert(kLongHashBytes == 6, "the long hash keeps the first 6 bytes");
    auto long_hash = [long_shift](const uint8_t *p) {
        return static_cast<uint32_t>(((load64(p) << 16) * 0x9E3779B97F4A7C15ull) >> long_shift);
    };
    auto short_hash = [short_shift](const uint8_t *p) {
        return ((load32(p) & 0xFFFFFFu) * 0x9E3779B1u) >> short_shift;
    };
    const uint32_t depth_full = effort.depth, depth_good = std::max(1u, effort.depth / 4);
    const size_t nice = effort.nice, lazy = effort.lazy, good = effort.good;
    const size_t full_insert = effort.full_insert, checked = effort.checked;
    // Hashing reads 8 bytes: positions past this are never entered or searched.
    const size_t hashed_end = n >= kHashReach ? n - kHashReach + 1 : 0;
    const size_t learn_end = learning ? n / kLearnShare : n;

    // Whether a short match beats its literals by the current estimates.
    auto worth = [&](size_t i, size_t len, size_t dist) {
        if (len > checked) return true;
        uint32_t literals = 0;
        for (size_t k = 0; k < len; ++k) literals += literal_cost_[in[i + k]];
        return length_cost_[T.length_code[len]] + distance_cost_[T.distance_code_of(dist)] <
               literals;
    };
    auto insert = [&](size_t i) {
        const uint32_t pos = static_cast<uint32_t>(i) + kPositionBias;
        const uint32_t h = long_hash(in + i);
        prev[i & kWindowMask] = head[h];
        head[h] = pos;
        head3[short_hash(in + i)] = pos;
    };
    // After a match: its positions enter the tables, only the last few for a long one.
    auto insert_run = [&](size_t from, size_t end, size_t len) {
        end = std::min(end, hashed_end);
        if (len > full_insert && end > from + kTailInserted) from = end - kTailInserted;
        for (size_t j = from; j < end; ++j) insert(j);
    };

    size_t count = 0, block_start = 0, covered = 0;
    // A symbol is added; false when the parse is to stop (learned enough, or no room).
    auto push = [&](uint32_t length, size_t distance, size_t bytes) {
        seq[count++] = {static_cast<uint16_t>(length), static_cast<uint16_t>(distance)};
        covered += bytes;
        if (learning) return count < kLearnSymbols && covered < learn_end;
        if (count < kBlockSymbols) return true;
        if (!write_block(w, capacity, seq, count, in + block_start, covered - block_start, false))
            return false;
        count = 0;
        block_start = covered;
        return true;
    };

    size_t i = 0, pending_len = 0, pending_dist = 0;
    bool go = true;
    while (i < n && go) {
        size_t len = 0, dist = 0;
        if (i < hashed_end) {
            // Enter position i and find the longest match there that pays.
            const uint32_t pos = static_cast<uint32_t>(i) + kPositionBias;
            const size_t limit = std::min(kMaxMatch, n - i);
            const uint32_t h = long_hash(in + i);
            uint32_t cand = head[h];
            head[h] = pos;
            prev[i & kWindowMask] = cand;
            uint32_t depth = pending_len >= good ? depth_good : depth_full;
            for (uint32_t d = pos - cand; d <= kMaxDistance;) {
                const uint8_t *m = in + i - d;
                if (m[len] == in[i + len]) {
                    const size_t l = match_length(in + i, m, limit);
                    if (l > len && worth(i, l, d)) {
                        len = l;
                        dist = d;
                        if (l >= nice || l == limit) break;
                    }
                }
                if (--depth == 0) break;
                const uint32_t next = prev[(cand - kPositionBias) & kWindowMask];
                if (next >= cand) break;  // cannot happen while cand is in the window
                d = pos - next;
                cand = next;
            }
            const uint32_t h3 = short_hash(in + i);
            const uint32_t d3 = pos - head3[h3];
            head3[h3] = pos;
            // The first three bytes are compared whatever d3 is (0 when it is out of reach,
            // which compares the position with itself), so the rare hit is the only branch.
            const size_t back = d3 <= kMaxDistance ? d3 : 0;
            const bool hit = (((load32(in + i - back) ^ load32(in + i)) & 0xFFFFFFu) == 0) &
                             (back != 0) & (len < kLongHashBytes);
            if (hit) {
                const size_t l = match_length(in + i, in + i - back, limit);
                if (l > len && worth(i, l, back)) {
                    len = l;
                    dist = back;
                }
            }
            if (len < kMinMatch) len = 0;
        }
        if (pending_len) {
            if (pending_len >= len) {
                // The match found one byte back stands.
                const size_t end = i - 1 + pending_len;
                insert_run(i + 1, end, pending_len);
                go = push(static_cast<uint32_t>(pending_len), pending_dist, pending_len);
                pending_len = 0;
                i = end;
                continue;
            }
            if (!(go = push(in[i - 1], 0, 1))) break;
        }
        if (len == 0) {
            go = push(in[i], 0, 1);
            pending_len = 0;
            ++i;
        } else if (len >= lazy) {
            insert_run(i + 1, i + len, len);
            go = push(static_cast<uint32_t>(len), dist, len);
            pending_len = 0;
            i += len;
        } else {
            pending_len = len;
            pending_dist = dist;
            ++i;
        }
    }
    count_out = count;
    if (learning) return true;
    if (!go) return false;
    if (pending_len && !push(static_cast<uint32_t>(pending_len), pending_dist, pending_len))
        return false;
    return write_block(w, capacity, seq, count, in + block_start, n - block_start, true);
}

size_t PictureDeflater::compress(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                                 const DeflateEffort &effort) {
    if (n == 0 || n >= kMaxOwnDeflateBytes || capacity < 16) return 0;
    uint32_t bits = 13;
    // About one entry for every four bytes: most positions sit inside long matches and are
    // never entered, and a table that stays in cache is what makes the parse fast.
    while (bits < kMaxHashBits && (size_t(1) << (bits + 2)) < n) ++bits;
    const size_t table = size_t(1) << bits;
    if (!chains_.reserve((2 * table + kWindowMask + 1) * sizeof(uint32_t)) ||
        !sequences_.reserve(kBlockSymbols * sizeof(Sequence)))
        return 0;
    hash_bits_ = bits;
    head_ = reinterpret_cast<uint32_t *>(chains_.data);
    head3_ = head_ + table;
    prev_ = head3_ + table;
    clear_tables();

    // zlib header: 32K window, default compression; the check bits make it divisible by 31.
    out[0] = 0x78;
    out[1] = 0x9C;
    BitWriter w{out + 2};
    const size_t body_capacity = capacity - 2 - 4;
    size_t count = 0;
    guess_costs(in, n);
    if (n > kLearnMinBytes) {
        // The first block would be parsed with guessed costs; instead its start is parsed once
        // to learn them, and then everything from the start again.
        parse(in, n, effort, true, w, body_capacity, count);
        uint32_t lf[286], df[30];
        uint8_t ll[286], dl[30];
        if (!block_codes(reinterpret_cast<const Sequence *>(sequences_.data), count, lf, df, ll,
                         dl))
            return 0;
        set_costs(ll, dl);
        clear_tables();
    }
    if (!parse(in, n, effort, false, w, body_capacity, count)) return 0;
    w.align();
    put_be32(out + 2 + w.pos, libdeflate_adler32(1, in, n));
    return 2 + w.pos + 4;
}

struct ThreadState {
    libdeflate_compressor *compressors[13] = {};
    Scratch filtered;    // the whole picture, filtered, one type byte before each row
    Scratch compressed;  // the zlib stream
    Scratch trial_raw;   // sample bands before filtering, each with the row above it
    Scratch trial_filtered;
    Scratch trial_compressed;
    PictureDeflater deflater;

    ThreadState() = default;
    ThreadState(const ThreadState &) = delete;
    ThreadState &operator=(const ThreadState &) = delete;
    ~ThreadState() {
        for (libdeflate_compressor *c : compressors) libdeflate_free_compressor(c);
    }

    libdeflate_compressor *compressor(int level) {
        libdeflate_compressor *&c = compressors[level];
        if (!c) c = libdeflate_alloc_compressor(level);
        return c;
    }
    void trim() {
        filtered.trim();
        compressed.trim();
        trial_raw.trim();
        trial_filtered.trim();
        trial_compressed.trim();
        deflater.trim();
    }
};

// Held on the heap: code specialised for a thread-local object would recompute its address at
// every use of a member, in the innermost loops too.
thread_local std::unique_ptr<ThreadState> thread_state;

ThreadState *state_for_thread() {
    if (!thread_state) thread_state.reset(new (std::nothrow) ThreadState);
    return thread_state.get();
}

struct TrimOnExit {
    ThreadState &state;
    ~TrimOnExit() { state.trim(); }
};

// ---------------------------------------------------------------------------------------------
// What the PNG holds for a surface, and how a surface row becomes a PNG row.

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

struct Layout {
    RowKind kind = RowKind::Indexed;
    uint8_t bit_depth = 8;
    uint8_t color_type = 0;  // 0 gray, 2 RGB, 3 palette, 6 RGBA
    size_t pixel_bytes = 1;  // distance to the left neighbour for filters, at least 1
    size_t row_bytes = 0;
    bool filterable = false;
    uint32_t palette_entries = 0;  // PLTE entries for color type 3
};

constexpr uint8_t kGray = 0;
constexpr uint8_t kRgb = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kRgba = 6;

inline uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void store_be16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint8_t expand5(uint32_t v) { return static_cast<uint8_t>((v << 3) | (v >> 2)); }
inline uint8_t expand6(uint32_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// Straight alpha from premultiplied: round(c * 255 / a), one table lookup a pixel.
struct UnpremultiplyTable {
    uint8_t value[256][256];
    UnpremultiplyTable() {
        for (uint32_t a = 0; a < 256; ++a)
            for (uint32_t c = 0; c < 256; ++c) {
                const uint32_t v = a == 0 ? 0 : (c * 255 + a / 2) / a;
                value[a][c] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
    }
};

const UnpremultiplyTable &unpremultiply_table() {
    static const UnpremultiplyTable table;
    return table;
}

inline uint32_t unpremultiply16(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    const uint64_t v = (uint64_t(c) * 65535 + a / 2) / a;
    return v > 65535 ? 65535u : static_cast<uint32_t>(v);
}

// Largest palette index the picture uses, for a palette that may not cover them all.
uint32_t largest_index(const Surface &s, uint32_t depth) {
    uint32_t largest = 0;
    const uint32_t w = s.width;
    for (uint32_t y = 0; y < s.height; ++y) {
        const uint8_t *in = s.row(y);
        if (depth == 8) {
            for (uint32_t x = 0; x < w; ++x) largest = std::max<uint32_t>(largest, in[x]);
        } else if (depth == 4) {
            for (uint32_t x = 0; x < w; ++x)
                largest = std::max<uint32_t>(largest, (in[x >> 1] >> ((x & 1) ? 0 : 4)) & 15u);
        } else {
            const uint32_t full = w / 8;
            for (uint32_t i = 0; i < full && largest == 0; ++i)
                if (in[i]) largest = 1;
            if (largest == 0 && (w & 7) && (in[full] & (0xFF00u >> (w & 7)) & 0xFFu)) largest = 1;
        }
        if (largest + 1 == (1u << depth)) break;
    }
    return largest;
}

Status make_layout(const Surface &s, Layout &L) {
    const PixelFormat f = s.format;
    switch (f) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed: {
        const uint32_t depth = static_cast<uint32_t>(GetPixelFormatSize(f));
        L.kind = RowKind::Indexed;
        L.bit_depth = static_cast<uint8_t>(depth);
        if (s.palette.size() == (1u << depth) && s.palette == gray_ramp(1u << depth)) {
            L.color_type = kGray;
            // Gray samples of 8 bits behave like a photo; packed ones do not.
            L.filterable = depth == 8;
        } else {
            L.color_type = kPalette;
            const uint32_t limit = 1u << depth;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(s.palette.size(), limit));
            if (n < limit) n = std::max(n, largest_index(s, depth) + 1);
            L.palette_entries = n;
        }
        break;
    }
    case PixelFormat16bppGrayScale:
        L.kind = RowKind::Gray16;
        L.bit_depth = 16;
        L.color_type = kGray;
        L.pixel_bytes = 2;
        break;
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
        L.kind = f == PixelFormat16bppRGB555   ? RowKind::Rgb555
                 : f == PixelFormat16bppRGB565 ? RowKind::Rgb565
                 : f == PixelFormat24bppRGB    ? RowKind::Bgr24
                                               : RowKind::Bgrx32;
        L.color_type = kRgb;
        L.pixel_bytes = 3;
        break;
    case PixelFormat16bppARGB1555:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
        L.kind = f == PixelFormat16bppARGB1555 ? RowKind::Argb1555
                 : f == PixelFormat32bppARGB   ? RowKind::Bgra32
                                               : RowKind::Pbgra32;
        L.color_type = kRgba;
        L.pixel_bytes = 4;
        break;
    case PixelFormat48bppRGB:
        L.kind = RowKind::Bgr48;
        L.bit_depth = 16;
        L.color_type = kRgb;
        L.pixel_bytes = 6;
        break;
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB:
        L.kind = f == PixelFormat64bppARGB ? RowKind::Bgra64 : RowKind::Pbgra64;
        L.bit_depth = 16;
        L.color_type = kRgba;
        L.pixel_bytes = 8;
        break;
    default:
        return InvalidParameter;
    }
    if (L.kind != RowKind::Indexed) L.filterable = true;
    const uint64_t bits = uint64_t(s.width) * L.pixel_bytes * 8;
    L.row_bytes = L.kind == RowKind::Indexed
                      ? static_cast<size_t>((uint64_t(s.width) * L.bit_depth + 7) / 8)
                      : static_cast<size_t>(bits / 8);
    return Ok;
}

void convert_row(const Surface &s, const Layout &L, uint32_t y, uint8_t *__restrict out) {
    const uint8_t *__restrict in = s.row(y);
    const uint32_t w = s.width;
    switch (L.kind) {
    case RowKind::Indexed:
        std::memcpy(out, in, L.row_bytes);
        // Bits past the last pixel are undefined in the surface; zero keeps the output stable.
        if (const uint32_t used = (w * L.bit_depth) & 7u)
            out[L.row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> used);
        break;
    case RowKind::Bgr24:
        swap_red_blue3(in, out, w);
        break;
    case RowKind::Bgrx32:
        for (uint32_t x = 0; x < w; ++x) {
            out[3 * x] = in[4 * x + 2];
            out[3 * x + 1] = in[4 * x + 1];
            out[3 * x + 2] = in[4 * x];
        }
        break;
    case RowKind::Bgra32:
        swap_red_blue4(in, out, w);
        break;
    case RowKind::Pbgra32: {
        const UnpremultiplyTable &t = unpremultiply_table();
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t a = in[4 * x + 3];
            out[4 * x] = t.value[a][in[4 * x + 2]];
            out[4 * x + 1] = t.value[a][in[4 * x + 1]];
            out[4 * x + 2] = t.value[a][in[4 * x]];
            out[4 * x + 3] = a;
        }
        break;
    }
    case RowKind::Rgb555:
    case RowKind::Argb1555:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = load_le16(in + 2 * x);
            if (L.kind == RowKind::Rgb555) {
                out[3 * x] = expand5((v >> 10) & 31u);
                out[3 * x + 1] = expand5((v >> 5) & 31u);
                out[3 * x + 2] = expand5(v & 31u);
            } else {
                out[4 * x] = expand5((v >> 10) & 31u);
                out[4 * x + 1] = expand5((v >> 5) & 31u);
                out[4 * x + 2] = expand5(v & 31u);
                out[4 * x + 3] = (v & 0x8000u) ? 255 : 0;
            }
        }
        break;
    case RowKind::Rgb565:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = load_le16(in + 2 * x);
            out[3 * x] = expand5((v >> 11) & 31u);
            out[3 * x + 1] = expand6((v >> 5) & 63u);
            out[3 * x + 2] = expand5(v & 31u);
        }
        break;
    case RowKind::Gray16:
        for (uint32_t x = 0; x < w; ++x) {
            out[2 * x] = in[2 * x + 1];
            out[2 * x + 1] = in[2 * x];
        }
        break;
    case RowKind::Bgr48:
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                store_be16(out + 6 * x + 2 * c, load_le16(in + 6 * x + 4 - 2 * c));
        break;
    case RowKind::Bgra64:
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < 3; ++c)
                store_be16(out + 8 * x + 2 * c, load_le16(in + 8 * x + 4 - 2 * c));
            store_be16(out + 8 * x + 6, load_le16(in + 8 * x + 6));
        }
        break;
    case RowKind::Pbgra64:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = load_le16(in + 8 * x + 6);
            for (uint32_t c = 0; c < 3; ++c)
                store_be16(out + 8 * x + 2 * c,
                           unpremultiply16(load_le16(in + 8 * x + 4 - 2 * c), a));
            store_be16(out + 8 * x + 6, a);
        }
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Filters. Each reads the raw row `cur` and the raw row above (`prev`, null for the first row)
// and writes `dst`, right to left so that `dst` may be `cur` itself: a byte's left neighbour is
// still raw when the byte is filtered. SSE2 and plain code give the same bytes.

inline uint8_t paeth_predictor(uint32_t a, uint32_t b, uint32_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a));
    const int pb = std::abs(p - int(b));
    const int pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

template <uint8_t F>
inline uint8_t filter_byte(const uint8_t *cur, const uint8_t *prev, size_t i, size_t bpp) {
    const uint32_t x = cur[i];
    const uint32_t a = i >= bpp ? cur[i - bpp] : 0;
    if (F == kFilterSub) return static_cast<uint8_t>(x - a);
    const uint32_t b = prev[i];
    if (F == kFilterUp) return static_cast<uint8_t>(x - b);
    if (F == kFilterAverage) return static_cast<uint8_t>(x - ((a + b) >> 1));
    const uint32_t c = i >= bpp ? prev[i - bpp] : 0;
    return static_cast<uint8_t>(x - paeth_predictor(a, b, c));
}

#ifdef __SSE2__
inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline __m128i average_floor(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Masks for one half in 16-bit lanes: "not a" (pa > pb or pa > pc) and "c rather than b".
inline void paeth_masks(__m128i a, __m128i b, __m128i c, __m128i &not_a, __m128i &use_c) {
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc);
    const __m128i pb = abs16(ac);
    const __m128i pc = abs16(_mm_add_epi16(bc, ac));
    not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    use_c = _mm_cmpgt_epi16(pb, pc);
}

inline __m128i paeth_vector(__m128i a, __m128i b, __m128i c) {
    const __m128i z = _mm_setzero_si128();
    __m128i na_lo, uc_lo, na_hi, uc_hi;
    paeth_masks(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z), na_lo,
                uc_lo);
    paeth_masks(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z), na_hi,
                uc_hi);
    const __m128i not_a = _mm_packs_epi16(na_lo, na_hi);
    const __m128i use_c = _mm_packs_epi16(uc_lo, uc_hi);
    const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(use_c, b), _mm_and_si128(use_c, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}

template <uint8_t F>
inline __m128i filter_vector(const uint8_t *cur, const uint8_t *prev, size_t i, size_t bpp) {
    const __m128i x = load16(cur + i);
    const __m128i a = load16(cur + i - bpp);
    if (F == kFilterSub) return _mm_sub_epi8(x, a);
    const __m128i b = load16(prev + i);
    if (F == kFilterUp) return _mm_sub_epi8(x, b);
    if (F == kFilterAverage) return _mm_sub_epi8(x, average_floor(a, b));
    return _mm_sub_epi8(x, paeth_vector(a, b, load16(prev + i - bpp)));
}
#endif

template <uint8_t F>
void filter_row(const uint8_t *cur, const uint8_t *prev, uint8_t *dst, size_t n, size_t bpp) {
    const size_t head = std::min(bpp, n);
    size_t vector_end = head;
#ifdef __SSE2__
    vector_end = head + (n - head) / 16 * 16;
#endif
    for (size_t i = n; i-- > vector_end;) dst[i] = filter_byte<F>(cur, prev, i, bpp);
#ifdef __SSE2__
    for (size_t i = vector_end; i > head;) {
        i -= 16;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), filter_vector<F>(cur, prev, i, bpp));
    }
#endif
    for (size_t i = head; i-- > 0;) dst[i] = filter_byte<F>(cur, prev, i, bpp);
}

// The first row has nothing above it: "up" is "none", and "paeth" and "average" are served by
// "sub".
uint8_t first_row_filter(uint8_t f) {
    if (f == kFilterUp || f == kFilterNone) return kFilterNone;
    if (f == kFilterAdaptive) return kFilterAdaptive;
    return kFilterSub;
}

void apply_filter(uint8_t f, const uint8_t *cur, const uint8_t *prev, uint8_t *dst, size_t n,
                  size_t bpp) {
    switch (f) {
    case kFilterNone:
        if (dst != cur) std::memcpy(dst, cur, n);
        break;
    case kFilterSub: filter_row<kFilterSub>(cur, prev, dst, n, bpp); break;
    case kFilterUp: filter_row<kFilterUp>(cur, prev, dst, n, bpp); break;
    case kFilterAverage: filter_row<kFilterAverage>(cur, prev, dst, n, bpp); break;
    default: filter_row<kFilterPaeth>(cur, prev, dst, n, bpp); break;
    }
}

// Filtered bytes as signed values, summed by magnitude: libpng's and Pillow's row heuristic.
inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// Sums for none, sub, up and paeth over a row (only none and sub for the first row). Average
// is left out of the per-row choice: its sums are small but its residues repeat less, and
// without it icon art and avatars came out 0.5-1% smaller.
void filter_sums(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, uint64_t sums[5]) {
    for (int k = 0; k < 5; ++k) sums[k] = 0;
    const size_t head = std::min(bpp, n);
    size_t vector_end = head;
    size_t i = 0;
    for (; i < head; ++i) {
        sums[0] += magnitude(cur[i]);
        sums[1] += magnitude(cur[i]);
        if (prev) {
            sums[2] += magnitude(filter_byte<kFilterUp>(cur, prev, i, bpp));
            sums[4] += magnitude(filter_byte<kFilterPaeth>(cur, prev, i, bpp));
        }
    }
#ifdef __SSE2__
    vector_end = head + (n - head) / 16 * 16;
    const __m128i z = _mm_setzero_si128();
    __m128i acc[5] = {z, z, z, z, z};
    auto add = [&](int k, __m128i v) {
        acc[k] = _mm_add_epi64(acc[k], _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(z, v)), z));
    };
    for (; i < vector_end; i += 16) {
        const __m128i x = load16(cur + i);
        const __m128i a = load16(cur + i - bpp);
        add(0, x);
        add(1, _mm_sub_epi8(x, a));
        if (prev) {
            const __m128i b = load16(prev + i);
            const __m128i c = load16(prev + i - bpp);
            add(2, _mm_sub_epi8(x, b));
            add(4, _mm_sub_epi8(x, paeth_vector(a, b, c)));
        }
    }
    for (int k = 0; k < 5; ++k) {
        alignas(16) uint64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes), acc[k]);
        sums[k] += lanes[0] + lanes[1];
    }
#endif
    for (i = vector_end; i < n; ++i) {
        sums[0] += magnitude(cur[i]);
        sums[1] += magnitude(filter_byte<kFilterSub>(cur, prev, i, bpp));
        if (prev) {
            sums[2] += magnitude(filter_byte<kFilterUp>(cur, prev, i, bpp));
            sums[4] += magnitude(filter_byte<kFilterPaeth>(cur, prev, i, bpp));
        }
    }
}

// Filters one row into dst[0] (type byte) and dst[1..n]; dst + 1 may be cur.
void filter_into(uint8_t filter, const uint8_t *cur, const uint8_t *prev, uint8_t *dst, size_t n,
                 size_t bpp) {
    uint8_t f = prev ? filter : first_row_filter(filter);
    if (f == kFilterAdaptive) {
        uint64_t sums[5];
        filter_sums(cur, prev, n, bpp, sums);
        const int count = prev ? 5 : 2;
        f = 0;
        for (int k = 1; k < count; ++k)
            if (k != kFilterAverage && sums[k] < sums[f]) f = static_cast<uint8_t>(k);
    }
    apply_filter(f, cur, prev, dst + 1, n, bpp);
    dst[0] = f;
}

// ---------------------------------------------------------------------------------------------
// The whole picture, filtered, into `buf`: h slots of a type byte and row_bytes. Blocks go
// bottom-up so that each row is still raw when the row below it needs it, and a block is
// converted and filtered while it is in cache.
void fill_filtered(const Surface &s, const Layout &L, uint8_t filter, uint8_t *buf) {
    const size_t n = L.row_bytes;
    const size_t slot = n + 1;
    const uint32_t h = s.height;
    if (filter == kFilterNone) {
        for (uint32_t y = 0; y < h; ++y) {
            buf[y * slot] = kFilterNone;
            convert_row(s, L, y, buf + y * slot + 1);
        }
        return;
    }
    const uint32_t block_rows = static_cast<uint32_t>(std::max<size_t>(1, kBlockBytes / slot));
    uint32_t converted_from = h;
    uint32_t top = h;
    while (top > 0) {
        const uint32_t bottom = top;
        top = bottom > block_rows ? bottom - block_rows : 0;
        const uint32_t first = top > 0 ? top - 1 : 0;
        for (uint32_t y = first; y < converted_from; ++y) convert_row(s, L, y, buf + y * slot + 1);
        converted_from = first;
        for (uint32_t y = bottom; y-- > top;) {
            uint8_t *row = buf + y * slot;
            filter_into(filter, row + 1, y > 0 ? row + 1 - slot : nullptr, row, n, L.pixel_bytes);
        }
    }
}

// How much of a picture repeats its neighbours exactly, and whether the rest is smooth (small
// steps, as in photos and gradients) or edges (as in flat art and text). Counts bytes.
struct Flatness {
    uint64_t bytes = 0;
    uint64_t same_above = 0;
    uint64_t same_left = 0;
    uint64_t small_step = 0;  // nearest of left and above differs by 1..3
    uint64_t large_step = 0;  // ... by more
};

inline void add_flatness_byte(uint32_t x, uint32_t a, uint32_t b, Flatness &f) {
    const uint32_t dl = x > a ? x - a : a - x;
    const uint32_t du = x > b ? x - b : b - x;
    const uint32_t m = std::min(dl, du);
    f.same_above += du == 0;
    f.same_left += dl == 0;
    f.small_step += m >= 1 && m <= 3;
    f.large_step += m > 3;
}

#ifdef __SSE2__
inline uint32_t zero_lanes(__m128i v) {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
}
// Bits set in a 16-lane mask (x86-64's baseline has no popcount instruction).
inline uint32_t count_bits(uint32_t v) {
    v = v - ((v >> 1) & 0x5555u);
    v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
    v = (v + (v >> 4)) & 0x0F0Fu;
    return (v + (v >> 8)) & 0x1Fu;
}
#endif

void add_flatness(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, Flatness &f) {
    if (n <= bpp) return;
    f.bytes += n - bpp;
    size_t i = bpp;
#ifdef __SSE2__
    const __m128i three = _mm_set1_epi8(3);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = load16(cur + i);
        const __m128i a = load16(cur + i - bpp);
        const __m128i b = load16(prev + i);
        const __m128i dl = _mm_or_si128(_mm_subs_epu8(x, a), _mm_subs_epu8(a, x));
        const __m128i du = _mm_or_si128(_mm_subs_epu8(x, b), _mm_subs_epu8(b, x));
        const __m128i m = _mm_min_epu8(dl, du);
        const uint32_t zero_m = zero_lanes(m);
        const uint32_t up_to_3 = zero_lanes(_mm_subs_epu8(m, three));
        f.same_above += count_bits(zero_lanes(du));
        f.same_left += count_bits(zero_lanes(dl));
        f.small_step += count_bits(up_to_3 & ~zero_m);
        f.large_step += count_bits(~up_to_3 & 0xFFFFu);
    }
#endif
    for (; i < n; ++i) add_flatness_byte(cur[i], cur[i - bpp], prev[i], f);
}

// For pictures too small for a trial: a look at how flat they are, over evenly spaced pairs of
// rows. Unfiltered wins when much of the picture repeats the row above at least about as often
// as its left neighbour and the rest is edges (avatars, flat icons, screenshots); vertical
// gradients and smooth art want the per-row choice. Photo-like pictures, where exact repeats
// are rare, are left to the trial.
Status look_at_small_picture(ThreadState &ts, const Surface &s, const Layout &L, bool &photo_like,
                             uint8_t &filter) {
    const size_t n = L.row_bytes;
    photo_like = false;
    filter = kFilterAdaptive;
    if (s.height < 2) return Ok;
    if (!ts.trial_raw.reserve(2 * n)) return OutOfMemory;
    uint8_t *above = ts.trial_raw.data;
    uint8_t *row = above + n;
    const uint32_t step = std::max<uint32_t>(1, s.height / kLookPairs);
    Flatness f;
    for (uint32_t y = 1; y < s.height; y += step) {
        convert_row(s, L, y - 1, above);
        convert_row(s, L, y, row);
        add_flatness(row, above, n, L.pixel_bytes, f);
    }
    if (10 * std::max(f.same_above, f.same_left) < 3 * f.bytes) {
        photo_like = true;
    } else if (10 * f.same_above >= 4 * f.bytes && 10 * f.same_above >= 9 * f.same_left &&
               f.small_step < 2 * f.large_step) {
        filter = kFilterNone;
    }
    return Ok;
}

struct Choice {
    uint8_t filter = kFilterNone;
    bool own_deflate = true;  // PictureDeflater; otherwise libdeflate at `level`
    int level = kLevelPhoto;
};

// Flat pictures go to the own deflate after a look; the rest by trial: a few evenly spaced
// sample bands, filtered each way and compressed with libdeflate, the smallest wins. Then the
// own deflate compresses that filter's sample too and takes the whole picture if the sample
// was very redundant or it did clearly better.
Status choose(ThreadState &ts, const Surface &s, const Layout &L, size_t total, Choice &choice) {
    const size_t n = L.row_bytes;
    const size_t slot = n + 1;
    const bool small = total < kTrialMinBytes;
    if (small) {
        if (!L.filterable) return Ok;
        bool photo_like = false;
        const Status st = look_at_small_picture(ts, s, L, photo_like, choice.filter);
        if (st != Ok || !photo_like) return st;
    }
    const size_t sample = std::min(kTrialMaxBytes, total / (small ? kSmallTrialShare : kTrialShare));
    if (slot > sample) {
        // Rows too long for a sample band: few, very wide rows.
        choice.filter = L.filterable ? kFilterAdaptive : kFilterNone;
        return Ok;
    }
    const uint32_t h = s.height;
    const uint32_t bands = static_cast<uint32_t>(std::min<size_t>(kTrialBands, sample / slot));
    const uint32_t band_rows = static_cast<uint32_t>(sample / slot / bands);
    const size_t raw_bytes = size_t(bands) * (band_rows + 1) * n;
    const size_t filtered_bytes = size_t(bands) * band_rows * slot;
    libdeflate_compressor *c = ts.compressor(kTrialLevel);
    if (!c) return OutOfMemory;
    const size_t bound = libdeflate_zlib_compress_bound(c, filtered_bytes);
    const size_t own_capacity = filtered_bytes + filtered_bytes / 1024 + 64;
    if (!ts.trial_raw.reserve(raw_bytes) || !ts.trial_filtered.reserve(filtered_bytes) ||
        !ts.trial_compressed.reserve(std::max(bound, own_capacity + 8)))
        return OutOfMemory;
    // Band b has the row above it (when there is one) in its first raw slot.
    const uint32_t spacing = h / bands;
    bool has_above[kTrialBands] = {};
    for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t start = b * spacing + (spacing - band_rows) / 2;
        has_above[b] = start > 0;
        uint8_t *raw = ts.trial_raw.data + size_t(b) * (band_rows + 1) * n;
        if (start > 0) convert_row(s, L, start - 1, raw);
        for (uint32_t r = 0; r < band_rows; ++r) convert_row(s, L, start + r, raw + (r + 1) * n);
    }
    auto filter_sample = [&](uint8_t f) {
        for (uint32_t b = 0; b < bands; ++b) {
            const uint8_t *raw = ts.trial_raw.data + size_t(b) * (band_rows + 1) * n;
            uint8_t *out = ts.trial_filtered.data + size_t(b) * band_rows * slot;
            for (uint32_t r = 0; r < band_rows; ++r) {
                const uint8_t *cur = raw + (r + 1) * n;
                const uint8_t *prev = (r > 0 || has_above[b]) ? cur - n : nullptr;
                filter_into(f, cur, prev, out + r * slot, n, L.pixel_bytes);
            }
        }
    };
    // Cheapest first; a dearer filter must win by 1% to be taken. "sub" never won on its own in
    // measurements; packed and palette samples stay unfiltered.
    static const uint8_t filterable[] = {kFilterNone, kFilterUp, kFilterAverage, kFilterPaeth,
                                         kFilterAdaptive};
    const size_t count = L.filterable ? sizeof filterable : 1;
    size_t best = SIZE_MAX;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t f = filterable[k];
        filter_sample(f);
        const size_t size = libdeflate_zlib_compress(c, ts.trial_filtered.data, filtered_bytes,
                                                     ts.trial_compressed.data, bound);
        if (size != 0 && (best == SIZE_MAX || size < best - best / 100)) {
            best = size;
            choice.filter = f;
        }
    }
    choice.level = total < kBigBytes ? kLevelPhoto : kLevelBigPhoto;
    choice.own_deflate = best < filtered_bytes / kRedundantShare;
    if (!choice.own_deflate && best != SIZE_MAX) {
        filter_sample(choice.filter);
        const size_t own = ts.deflater.compress(ts.trial_filtered.data, filtered_bytes,
                                                ts.trial_compressed.data, own_capacity,
                                                kEffortFlat);
        choice.own_deflate = own != 0 && own < best - best / kOwnDeflateMargin;
    }
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Chunks.

// Appends one chunk; `out` has been reserved so this never allocates.
void put_chunk(std::vector<uint8_t> &out, const char type[4], const uint8_t *data, size_t n) {
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    out.insert(out.end(), head, head + 8);
    if (n) out.insert(out.end(), data, data + n);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (n) crc = libdeflate_crc32(crc, data, n);
    uint8_t tail[4];
    put_be32(tail, crc);
    out.insert(out.end(), tail, tail + 4);
}

// PLTE padded with opaque black, tRNS up to the last translucent entry.
struct PaletteChunks {
    uint8_t plte[256 * 3];
    uint8_t trns[256];
    size_t trns_count = 0;
};

void make_palette_chunks(const Surface &s, const Layout &L, PaletteChunks &p) {
    for (uint32_t i = 0; i < L.palette_entries; ++i) {
        const ARGB e = i < s.palette.size() ? s.palette[i] : 0xFF000000u;
        p.plte[3 * i] = static_cast<uint8_t>(e >> 16);
        p.plte[3 * i + 1] = static_cast<uint8_t>(e >> 8);
        p.plte[3 * i + 2] = static_cast<uint8_t>(e);
        p.trns[i] = static_cast<uint8_t>(e >> 24);
        if (p.trns[i] != 255) p.trns_count = i + 1;
    }
}

// The signature, IHDR and the palette chunks.
void put_head(std::vector<uint8_t> &out, const Surface &s, const Layout &L,
              const PaletteChunks &palette) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), signature, signature + 8);
    uint8_t ihdr[13];
    put_be32(ihdr, s.width);
    put_be32(ihdr + 4, s.height);
    ihdr[8] = L.bit_depth;
    ihdr[9] = L.color_type;
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    put_chunk(out, "IHDR", ihdr, sizeof ihdr);
    if (L.palette_entries) put_chunk(out, "PLTE", palette.plte, 3 * size_t(L.palette_entries));
    if (palette.trns_count) put_chunk(out, "tRNS", palette.trns, palette.trns_count);
}

// Above this many filtered bytes the whole filtered picture would be a second copy of it:
// such a picture is filtered and compressed a band of rows at a time with zlib's streaming
// deflate instead (slower than libdeflate, which wants all its input at once), and the
// stream goes into IDAT chunks as it comes.
constexpr size_t kMaxWholeFilteredBytes = size_t(64) << 20;
constexpr size_t kBandBytes = size_t(4) << 20;
constexpr size_t kBandIdatBytes = size_t(1) << 20;
// zlib levels for the bands: redundant pictures compress well and fast at the default level,
// the rest at a quicker one.
constexpr int kBandLevelFlat = 6;
constexpr int kBandLevelPhoto = 3;

struct ZlibDeflate {
    z_stream z{};
    bool ready = false;
    ZlibDeflate() = default;
    ZlibDeflate(const ZlibDeflate &) = delete;
    ZlibDeflate &operator=(const ZlibDeflate &) = delete;
    ~ZlibDeflate() {
        if (ready) deflateEnd(&z);
    }
};

Status encode_in_bands(const Surface &s, const Layout &L, uint8_t filter, bool flat,
                       std::vector<uint8_t> &out) {
    const size_t n = L.row_bytes;
    const size_t slot = n + 1;
    const uint32_t h = s.height;
    const uint32_t band_rows = static_cast<uint32_t>(std::max<size_t>(1, kBandBytes / slot));
    std::vector<uint8_t> raw(2 * n), band(size_t(band_rows) * slot), idat(kBandIdatBytes);
    ZlibDeflate d;
    if (deflateInit(&d.z, flat ? kBandLevelFlat : kBandLevelPhoto) != Z_OK) return OutOfMemory;
    d.ready = true;
    PaletteChunks palette;
    make_palette_chunks(s, L, palette);
    put_head(out, s, L, palette);
    uint8_t *cur = raw.data(), *other = raw.data() + n;
    const uint8_t *prev = nullptr;
    for (uint32_t y0 = 0; y0 < h; y0 += band_rows) {
        const uint32_t rows = std::min(band_rows, h - y0);
        for (uint32_t r = 0; r < rows; ++r) {
            convert_row(s, L, y0 + r, cur);
            filter_into(filter, cur, prev, band.data() + r * slot, n, L.pixel_bytes);
            prev = cur;
            std::swap(cur, other);
        }
        const bool last = y0 + rows == h;
        d.z.next_in = band.data();
        d.z.avail_in = static_cast<uInt>(size_t(rows) * slot);
        int ret = Z_OK;
        do {
            d.z.next_out = idat.data();
            d.z.avail_out = static_cast<uInt>(idat.size());
            ret = deflate(&d.z, last ? Z_FINISH : Z_NO_FLUSH);
            if (ret == Z_STREAM_ERROR) return GenericError;
            const size_t made = idat.size() - d.z.avail_out;
            if (made) put_chunk(out, "IDAT", idat.data(), made);
        } while (d.z.avail_out == 0 || (last && ret != Z_STREAM_END));
    }
    put_chunk(out, "IEND", nullptr, 0);
    return Ok;
}

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    Status st = check_encodable(s);
    if (st != Ok) return st;
    Layout L;
    st = make_layout(s, L);
    if (st != Ok) return st;
    size_t total = 0;
    if (L.row_bytes + 1 < L.row_bytes || mul_overflows(L.row_bytes + 1, s.height, &total))
        return OutOfMemory;

    ThreadState *const state = state_for_thread();
    if (!state) return OutOfMemory;
    ThreadState &ts = *state;
    TrimOnExit trim{ts};
    Choice choice;
    st = choose(ts, s, L, total, choice);
    if (st != Ok) return st;
    const uint8_t filter = choice.filter;
    if (total > kMaxWholeFilteredBytes || step_refused("PNG whole-picture compression")) {
        try {
            return encode_in_bands(s, L, filter, choice.own_deflate, out);
        } catch (const std::bad_alloc &) {
            return OutOfMemory;
        } catch (const std::length_error &) {
            return OutOfMemory;
        }
    }

    // Room for the own deflate's worst case (stored blocks) and its writer's 8 bytes of slack.
    const size_t own_capacity = total + total / 1024 + 64;
    if (own_capacity < total || !ts.filtered.reserve(total) ||
        !ts.compressed.reserve(own_capacity + 8))
        return OutOfMemory;
    fill_filtered(s, L, filter, ts.filtered.data);
    size_t zsize = 0;
    if (choice.own_deflate && total < kMaxOwnDeflateBytes)
        zsize = ts.deflater.compress(ts.filtered.data, total, ts.compressed.data, own_capacity,
                                     kEffortFlat);
    if (zsize == 0) {
        libdeflate_compressor *c = ts.compressor(choice.own_deflate ? kLevelFlat : choice.level);
        if (!c) return OutOfMemory;
        const size_t bound = libdeflate_zlib_compress_bound(c, total);
        if (bound < total || !ts.compressed.reserve(bound)) return OutOfMemory;
        zsize = libdeflate_zlib_compress(c, ts.filtered.data, total, ts.compressed.data, bound);
        if (zsize == 0) return GenericError;
    }

    PaletteChunks palette;
    make_palette_chunks(s, L, palette);
    const size_t trns_count = palette.trns_count;

    const size_t idat_chunks = (zsize + kMaxIdatBytes - 1) / kMaxIdatBytes;
    const size_t extra = 8 + 25 + (L.palette_entries ? 12 + 3 * size_t(L.palette_entries) : 0) +
                         (trns_count ? 12 + trns_count : 0) + 12 * idat_chunks + 12;
    if (zsize > SIZE_MAX - extra || out.size() > SIZE_MAX - extra - zsize) return OutOfMemory;
    try {
        out.reserve(out.size() + extra + zsize);
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    } catch (const std::length_error &) {
        return OutOfMemory;
    }
    put_head(out, s, L, palette);
    for (size_t off = 0; off < zsize; off += kMaxIdatBytes)
        put_chunk(out, "IDAT", ts.compressed.data + off, std::min(kMaxIdatBytes, zsize - off));
    put_chunk(out, "IEND", nullptr, 0);
    return Ok;
}

}  // namespace

extern const Encoder png_encoder = {"image/png", encode};

}  // namespace vt
