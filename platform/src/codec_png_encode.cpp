// PNG encoder: own chunk framing over libdeflate. No single row filter wins on every kind of
// picture (photos want "up" or "average", screenshots and avatars "none", icon art a per-row
// choice), so the filter and level are picked per picture: by trial-compressing a few sample
// bands, or for small pictures by a cheap look at how flat they are. Then the whole is
// compressed once, into one IDAT unless it is huge.
#include "pixels.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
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
// sample would be too small to tell; a cheap look at the pixels decides instead.
constexpr size_t kTrialMinBytes = size_t(512) << 10;
// The sample: this share of the picture, capped, in a few evenly spaced bands.
constexpr size_t kTrialShare = 64;
constexpr size_t kTrialMaxBytes = size_t(512) << 10;
constexpr uint32_t kTrialBands = 4;
// Rankings at this level hold at the final levels; level 1 ranks "up" and adaptive wrongly.
constexpr int kTrialLevel = 4;

// Pictures that deflate well (flat areas, text) cost little more at level 6; photo-like ones
// cost twice as much for a few percent, so they get a faster level, the fastest when big.
constexpr size_t kRedundantShare = 8;  // compresses to under 1/8 of its filtered size
constexpr size_t kBigBytes = size_t(8) << 20;
constexpr int kLevelRedundant = 6;
constexpr int kLevelPhoto = 5;
constexpr int kLevelBigPhoto = 4;
constexpr int kLevelSmall = 6;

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

struct ThreadState {
    libdeflate_compressor *compressors[13] = {};
    Scratch filtered;    // the whole picture, filtered, one type byte before each row
    Scratch compressed;  // the zlib stream
    Scratch trial_raw;   // sample bands before filtering, each with the row above it
    Scratch trial_filtered;
    Scratch trial_compressed;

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
    }
};

thread_local ThreadState thread_state;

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
        for (uint32_t x = 0; x < w; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
        break;
    case RowKind::Bgrx32:
        for (uint32_t x = 0; x < w; ++x) {
            out[3 * x] = in[4 * x + 2];
            out[3 * x + 1] = in[4 * x + 1];
            out[3 * x + 2] = in[4 * x];
        }
        break;
    case RowKind::Bgra32: {
        uint32_t x = 0;
#ifdef __SSE2__
        const __m128i keep = _mm_set1_epi32(int32_t(0xFF00FF00u));
        const __m128i low = _mm_set1_epi32(0xFF);
        for (; x + 4 <= w; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * x));
            const __m128i swapped =
                _mm_or_si128(_mm_and_si128(v, keep),
                             _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                          _mm_slli_epi32(_mm_and_si128(v, low), 16)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * x), swapped);
        }
#endif
        for (; x < w; ++x) {
            out[4 * x] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x];
            out[4 * x + 3] = in[4 * x + 3];
        }
        break;
    }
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

// Sums for none, sub, up, average and paeth over a row (only none and sub for the first row).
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
            sums[3] += magnitude(filter_byte<kFilterAverage>(cur, prev, i, bpp));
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
            add(3, _mm_sub_epi8(x, average_floor(a, b)));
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
            sums[3] += magnitude(filter_byte<kFilterAverage>(cur, prev, i, bpp));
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
            if (sums[k] < sums[f]) f = static_cast<uint8_t>(k);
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
inline uint32_t count_bits(uint32_t v) { return static_cast<uint32_t>(__builtin_popcount(v)); }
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

// For pictures too small for a trial. Unfiltered wins when much of the picture repeats the row
// above at least about as often as its left neighbour and the rest is edges (avatars, flat
// icons, screenshots); vertical gradients and smooth content want the per-row choice.
Status small_picture_filter(ThreadState &ts, const Surface &s, const Layout &L, uint8_t &chosen) {
    const size_t n = L.row_bytes;
    chosen = kFilterAdaptive;
    if (s.height < 2 || !ts.trial_raw.reserve(2 * n)) return s.height < 2 ? Ok : OutOfMemory;
    uint8_t *rows[2] = {ts.trial_raw.data, ts.trial_raw.data + n};
    Flatness f;
    convert_row(s, L, 0, rows[0]);
    for (uint32_t y = 1; y < s.height; ++y) {
        convert_row(s, L, y, rows[y & 1]);
        add_flatness(rows[y & 1], rows[(y - 1) & 1], n, L.pixel_bytes, f);
    }
    if (10 * f.same_above >= 4 * f.bytes && 10 * f.same_above >= 9 * f.same_left &&
        f.small_step < 2 * f.large_step)
        chosen = kFilterNone;
    return Ok;
}

struct Choice {
    uint8_t filter = kFilterNone;
    int level = kLevelSmall;
};

// Trial: a few evenly spaced bands, filtered each way and compressed; the smallest wins, and how
// well it compressed sets the level.
Status choose(ThreadState &ts, const Surface &s, const Layout &L, size_t total, Choice &choice) {
    const size_t n = L.row_bytes;
    const size_t slot = n + 1;
    const size_t sample = std::min(kTrialMaxBytes, total / kTrialShare);
    if (total < kTrialMinBytes || slot > sample) {
        choice.level = total < kBigBytes ? kLevelSmall : kLevelBigPhoto;
        if (!L.filterable) return Ok;
        if (total < kTrialMinBytes) return small_picture_filter(ts, s, L, choice.filter);
        choice.filter = kFilterAdaptive;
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
    if (!ts.trial_raw.reserve(raw_bytes) || !ts.trial_filtered.reserve(filtered_bytes) ||
        !ts.trial_compressed.reserve(bound))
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
    // Cheapest first; a dearer filter must win by 1% to be taken. "sub" never won on its own in
    // measurements; packed and palette samples stay unfiltered.
    static const uint8_t filterable[] = {kFilterNone, kFilterUp, kFilterAverage, kFilterPaeth,
                                         kFilterAdaptive};
    const size_t count = L.filterable ? sizeof filterable : 1;
    size_t best = SIZE_MAX;
    for (size_t k = 0; k < count; ++k) {
        const uint8_t f = filterable[k];
        for (uint32_t b = 0; b < bands; ++b) {
            const uint8_t *raw = ts.trial_raw.data + size_t(b) * (band_rows + 1) * n;
            uint8_t *out = ts.trial_filtered.data + size_t(b) * band_rows * slot;
            for (uint32_t r = 0; r < band_rows; ++r) {
                const uint8_t *cur = raw + (r + 1) * n;
                const uint8_t *prev = (r > 0 || has_above[b]) ? cur - n : nullptr;
                filter_into(f, cur, prev, out + r * slot, n, L.pixel_bytes);
            }
        }
        const size_t size = libdeflate_zlib_compress(c, ts.trial_filtered.data, filtered_bytes,
                                                     ts.trial_compressed.data, bound);
        if (size != 0 && (best == SIZE_MAX || size < best - best / 100)) {
            best = size;
            choice.filter = f;
        }
    }
    if (best < filtered_bytes / kRedundantShare)
        choice.level = kLevelRedundant;
    else
        choice.level = total < kBigBytes ? kLevelPhoto : kLevelBigPhoto;
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Chunks.

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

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

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    Status st = check_encodable(s);
    if (st != Ok) return st;
    Layout L;
    st = make_layout(s, L);
    if (st != Ok) return st;
    size_t total = 0;
    if (L.row_bytes + 1 < L.row_bytes || mul_overflows(L.row_bytes + 1, s.height, &total))
        return OutOfMemory;

    ThreadState &ts = thread_state;
    TrimOnExit trim{ts};
    Choice choice;
    st = choose(ts, s, L, total, choice);
    if (st != Ok) return st;
    const uint8_t filter = choice.filter;

    libdeflate_compressor *c = ts.compressor(choice.level);
    if (!c) return OutOfMemory;
    const size_t bound = libdeflate_zlib_compress_bound(c, total);
    if (bound < total || !ts.filtered.reserve(total) || !ts.compressed.reserve(bound))
        return OutOfMemory;
    fill_filtered(s, L, filter, ts.filtered.data);
    const size_t zsize =
        libdeflate_zlib_compress(c, ts.filtered.data, total, ts.compressed.data, bound);
    if (zsize == 0) return GenericError;

    // Palette chunks: PLTE padded with opaque black, tRNS up to the last translucent entry.
    uint8_t plte[256 * 3];
    uint8_t trns[256];
    size_t trns_count = 0;
    for (uint32_t i = 0; i < L.palette_entries; ++i) {
        const ARGB e = i < s.palette.size() ? s.palette[i] : 0xFF000000u;
        plte[3 * i] = static_cast<uint8_t>(e >> 16);
        plte[3 * i + 1] = static_cast<uint8_t>(e >> 8);
        plte[3 * i + 2] = static_cast<uint8_t>(e);
        trns[i] = static_cast<uint8_t>(e >> 24);
        if (trns[i] != 255) trns_count = i + 1;
    }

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
    if (L.palette_entries) put_chunk(out, "PLTE", plte, 3 * size_t(L.palette_entries));
    if (trns_count) put_chunk(out, "tRNS", trns, trns_count);
    for (size_t off = 0; off < zsize; off += kMaxIdatBytes)
        put_chunk(out, "IDAT", ts.compressed.data + off, std::min(kMaxIdatBytes, zsize - off));
    put_chunk(out, "IEND", nullptr, 0);
    return Ok;
}

}  // namespace

extern const Encoder png_encoder = {"image/png", encode};

}  // namespace vt
