// Forward filters read the raw row `cur` and the raw row above (`prev`, null for the first
// row) and write `dst`, right to left so that `dst` may be `cur` itself: a byte's left
// neighbour is still raw when the byte is filtered. Undoing goes left to right in place.
#include "codecs/png_filters.h"

#include "codecs/png_filter_lanes.h"
#include "support/switches.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vt {
namespace {

inline void add_flatness_byte(uint32_t x, uint32_t a, uint32_t b, Flatness &f) {
    const uint32_t dl = x > a ? x - a : a - x;
    const uint32_t du = x > b ? x - b : b - x;
    const uint32_t m = std::min(dl, du);
    f.same_above += du == 0;
    f.same_left += dl == 0;
    f.small_step += m >= 1 && m <= 3;
    f.large_step += m > 3;
    f.either += m == 0;
    f.smooth += m >= 1 && m <= kSmoothStep;
}

#ifdef __SSE2__
// Counts of the 16 lanes, at most 255 each, added to a total.
inline void add_lane_counts(__m128i counts, uint64_t &total) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    total += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

inline uint8_t paeth_predictor(uint32_t a, uint32_t b, uint32_t c) {
    const int p = int(a) + int(b) - int(c);
    const int pa = std::abs(p - int(a));
    const int pb = std::abs(p - int(b));
    const int pc = std::abs(p - int(c));
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

#ifdef __SSE2__
inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Byte operations for the arithmetic of png_filter_lanes.h.
struct Lanes16 {
    using T = __m128i;
    VT_BYTE_LANES(__m128i, _mm, si128)
};

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Paeth's choice for samples in 16-bit lanes, as masks: "not a" (pa > pb or pa > pc) and "c
// rather than b".
inline void paeth_masks(__m128i a, __m128i b, __m128i c, __m128i &not_a, __m128i &use_c) {
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc);
    const __m128i pb = abs16(ac);
    const __m128i pc = abs16(_mm_add_epi16(bc, ac));
    not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    use_c = _mm_cmpgt_epi16(pb, pc);
}

// The predictor those masks pick, in lanes of any width.
inline __m128i paeth_select(__m128i a, __m128i b, __m128i c, __m128i not_a, __m128i use_c) {
    const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(use_c, b), _mm_and_si128(use_c, c));
    return _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
}
#endif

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
inline __m128i average_floor(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

template <uint8_t F>
inline __m128i filter_vector(const uint8_t *cur, const uint8_t *prev, size_t i, size_t bpp) {
    const __m128i x = load16(cur + i);
    const __m128i a = load16(cur + i - bpp);
    if (F == kFilterSub) return _mm_sub_epi8(x, a);
    const __m128i b = load16(prev + i);
    if (F == kFilterUp) return _mm_sub_epi8(x, b);
    if (F == kFilterAverage) return _mm_sub_epi8(x, average_floor(a, b));
    return _mm_sub_epi8(x, lanes::paeth<Lanes16>(a, b, load16(prev + i - bpp)));
}
#endif

template <uint8_t F>
void filter_row(const uint8_t *cur, const uint8_t *prev, uint8_t *dst, size_t n, size_t bpp) {
    const size_t head = std::min(bpp, n);
    size_t vector_end = head, plain_from = head;
#ifdef __SSE2__
    vector_end = head + (n - head) / 16 * 16;
    // The bytes past the last whole vector: one vector ending with the row, made while the
    // row is raw and stored once the vectors before it are (where they overlap they agree).
    const bool last_vector = vector_end != n && vector_end > head;
    const __m128i last = last_vector ? filter_vector<F>(cur, prev, n - 16, bpp)
                                     : _mm_setzero_si128();
    plain_from = last_vector ? n : vector_end;
#endif
    for (size_t i = n; i-- > plain_from;) dst[i] = filter_byte<F>(cur, prev, i, bpp);
#ifdef __SSE2__
    for (size_t i = vector_end; i > head;) {
        i -= 16;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), filter_vector<F>(cur, prev, i, bpp));
    }
    if (last_vector) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + n - 16), last);
#endif
    for (size_t i = head; i-- > 0;) dst[i] = filter_byte<F>(cur, prev, i, bpp);
}

// The first row has nothing above it: "up" is "none", and "paeth" and "average" are served by
// "sub".
uint8_t first_row_filter(uint8_t f) {
    if (f == kFilterUp || f == kFilterNone) return kFilterNone;
    if (f == kFilterAdaptive || f == kFilterMixed) return f;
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

#if defined(__x86_64__) && defined(__GNUC__)
const bool g_has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
// A test may refuse the AVX2 sums for a while, so that both kinds give their choices.
constexpr const char *kWideFiltersStep = "PNG wide filters";
inline bool wide_filters() { return g_has_avx2 && !step_refused(kWideFiltersStep); }
#endif

// Filtered bytes as signed values, summed by magnitude: libpng's and Pillow's row heuristic.
inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// Sums for none, sub, up and paeth over a row (only none and sub for the first row). Average
// is left out of the per-row choice: its sums are small but its residues repeat less, and
// without it icon art and avatars came out 0.5-1% smaller. With a row above, the paeth row
// goes to `paeth` (n bytes, or null), so that it need not be made again should it win.
template <bool kAbove>
void filter_sums(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, uint8_t *paeth,
                 uint64_t sums[5]) {
    for (int k = 0; k < 5; ++k) sums[k] = 0;
    const size_t head = std::min(bpp, n);
    size_t vector_end = head;
    auto add_byte = [&](size_t i, uint8_t sub) {
        sums[0] += magnitude(cur[i]);
        sums[1] += magnitude(sub);
        if (!kAbove) return;
        sums[2] += magnitude(filter_byte<kFilterUp>(cur, prev, i, bpp));
        const uint8_t p = filter_byte<kFilterPaeth>(cur, prev, i, bpp);
        sums[4] += magnitude(p);
        if (paeth) paeth[i] = p;
    };
    for (size_t i = 0; i < head; ++i) add_byte(i, cur[i]);
#ifdef __SSE2__
    vector_end = head + (n - head) / 16 * 16;
    lanes::Sums<Lanes16> acc;
    auto add_vector = [&](size_t i, __m128i keep) {
        if (kAbove) {
            acc.add_vector(cur, prev, i, bpp, paeth, keep);
            return;
        }
        const __m128i x = load16(cur + i);
        acc.add(0, x, keep);
        acc.add(1, _mm_sub_epi8(x, load16(cur + i - bpp)), keep);
    };
    size_t i = head;
#if defined(__x86_64__) && defined(__GNUC__)
    if (kAbove && wide_filters()) i = add_row_sums_avx2(cur, prev, head, n, bpp, paeth, sums);
#endif
    for (; i < vector_end; i += 16) add_vector(i, Lanes16::ones());
    if (vector_end != n && vector_end > head) {
        // The bytes past the last whole vector, in one vector ending with the row.
        const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const char counted = static_cast<char>(15 - (n - vector_end));
        add_vector(n - 16, _mm_cmpgt_epi8(lane, _mm_set1_epi8(counted)));
        vector_end = n;
    }
    acc.total(sums);
#endif
    for (size_t i = vector_end; i < n; ++i) add_byte(i, filter_byte<kFilterSub>(cur, prev, i, bpp));
}

}  // namespace

void add_flatness(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp, Flatness &f) {
    if (n <= bpp) return;
    f.bytes += n - bpp;
    size_t i = bpp;
#ifdef __SSE2__
    // Each lane counts in bytes (a true mask is -1), added up before a count could pass 255.
    const __m128i z = _mm_setzero_si128(), three = _mm_set1_epi8(3);
    const __m128i smooth_step = _mm_set1_epi8(kSmoothStep);
    while (i + 16 <= n) {
        __m128i above = z, left = z, small = z, large = z, either = z, near = z;
        for (uint32_t k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i x = load16(cur + i);
            const __m128i a = load16(cur + i - bpp);
            const __m128i b = load16(prev + i);
            const __m128i dl = _mm_or_si128(_mm_subs_epu8(x, a), _mm_subs_epu8(a, x));
            const __m128i du = _mm_or_si128(_mm_subs_epu8(x, b), _mm_subs_epu8(b, x));
            const __m128i m = _mm_min_epu8(dl, du);
            const __m128i up_to_3 = _mm_cmpeq_epi8(_mm_subs_epu8(m, three), z);
            above = _mm_sub_epi8(above, _mm_cmpeq_epi8(du, z));
            left = _mm_sub_epi8(left, _mm_cmpeq_epi8(dl, z));
            small = _mm_sub_epi8(small, _mm_andnot_si128(_mm_cmpeq_epi8(m, z), up_to_3));
            large = _mm_add_epi8(large, _mm_add_epi8(up_to_3, _mm_set1_epi8(1)));
            either = _mm_sub_epi8(either, _mm_cmpeq_epi8(m, z));
            near = _mm_sub_epi8(near, _mm_cmpeq_epi8(_mm_subs_epu8(m, smooth_step), z));
        }
        add_lane_counts(above, f.same_above);
        add_lane_counts(left, f.same_left);
        add_lane_counts(small, f.small_step);
        add_lane_counts(large, f.large_step);
        uint64_t repeats = 0, up_to_step = 0;  // the second with the repeats
        add_lane_counts(either, repeats);
        add_lane_counts(near, up_to_step);
        f.either += repeats;
        f.smooth += up_to_step - repeats;
    }
#endif
    for (; i < n; ++i) add_flatness_byte(cur[i], cur[i - bpp], prev[i], f);
}

bool row_stays_unfiltered(const uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp) {
    if (!prev) return true;
    Flatness f;
    add_flatness(cur, prev, n, bpp, f);
    return stays_unfiltered(f.either, f.smooth, f.bytes);
}

void filter_row_into(uint8_t filter, const uint8_t *cur, const uint8_t *prev, uint8_t *dst,
                     size_t n, size_t bpp, uint8_t *spare) {
    uint8_t f = prev ? filter : first_row_filter(filter);
    if (f == kFilterMixed)
        f = row_stays_unfiltered(cur, prev, n, bpp) ? kFilterNone : kFilterAdaptive;
    if (f == kFilterAdaptive) {
        uint64_t sums[5];
        // The paeth row goes where it belongs unless that is the raw row itself.
        uint8_t *const paeth = dst + 1 != cur ? dst + 1 : spare;
        if (prev)
            filter_sums<true>(cur, prev, n, bpp, paeth, sums);
        else
            filter_sums<false>(cur, prev, n, bpp, nullptr, sums);
        const int count = prev ? 5 : 2;
        f = 0;
        for (int k = 1; k < count; ++k)
            if (k != kFilterAverage && sums[k] < sums[f]) f = static_cast<uint8_t>(k);
        if (f == kFilterPaeth && paeth) {
            if (paeth != dst + 1) std::memcpy(dst + 1, paeth, n);
            dst[0] = f;
            return;
        }
    }
    apply_filter(f, cur, prev, dst + 1, n, bpp);
    dst[0] = f;
}

namespace {

#ifdef __SSE2__
// Sub, average and paeth depend on the pixel to the left, so they go a pixel at a time, its
// bytes side by side in 16-bit lanes.
// A pixel's bytes are gathered with loads of their own size: an 8-byte load of bytes just
// stored piecewise would wait for the stores to drain.
template <size_t kBpp>
inline uint64_t load_bytes(const uint8_t *p) {
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    if (kBpp == 8) {
        std::memcpy(&v64, p, 8);
        return v64;
    }
    if (kBpp == 3) {
        std::memcpy(&v16, p, 2);
        return v16 | (uint64_t(p[2]) << 16);
    }
    std::memcpy(&v32, p, 4);
    if (kBpp == 4) return v32;
    std::memcpy(&v16, p + 4, 2);
    return v32 | (uint64_t(v16) << 32);
}
template <size_t kBpp>
inline void store_bytes(uint8_t *p, uint64_t v) {
    const uint16_t lo16 = static_cast<uint16_t>(v);
    const uint32_t lo32 = static_cast<uint32_t>(v);
    if (kBpp == 8) {
        std::memcpy(p, &v, 8);
    } else if (kBpp == 3) {
        std::memcpy(p, &lo16, 2);
        p[2] = static_cast<uint8_t>(v >> 16);
    } else {
        std::memcpy(p, &lo32, 4);
        if (kBpp == 6) {
            const uint16_t hi = static_cast<uint16_t>(v >> 32);
            std::memcpy(p + 4, &hi, 2);
        }
    }
}
template <size_t kBpp>
inline __m128i load_pixel(const uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(load_bytes<kBpp>(p))),
                             _mm_setzero_si128());
}
template <size_t kBpp>
inline void store_pixel(uint8_t *p, __m128i v) {
    store_bytes<kBpp>(p, static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v))));
}

template <uint8_t kType, size_t kBpp>
void unfilter_pixels(uint8_t *cur, const uint8_t *prev, size_t n) {
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    for (size_t i = 0; i + kBpp <= n; i += kBpp) {
        const __m128i x = load_pixel<kBpp>(cur + i);
        const __m128i b = prev ? load_pixel<kBpp>(prev + i) : _mm_setzero_si128();
        __m128i predicted;
        if (kType == kFilterSub) {
            predicted = a;
        } else if (kType == kFilterAverage) {
            predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        } else {
            __m128i not_a, use_c;
            paeth_masks(a, b, c, not_a, use_c);
            predicted = paeth_select(a, b, c, not_a, use_c);
        }
        a = _mm_and_si128(_mm_add_epi16(x, predicted), low);
        c = b;
        store_pixel<kBpp>(cur + i, a);
    }
}
template <uint8_t kType>
bool unfilter_pixels(uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp) {
    switch (bpp) {
    case 3: unfilter_pixels<kType, 3>(cur, prev, n); break;
    case 4: unfilter_pixels<kType, 4>(cur, prev, n); break;
    case 6: unfilter_pixels<kType, 6>(cur, prev, n); break;
    default: unfilter_pixels<kType, 8>(cur, prev, n); break;
    }
    return true;
}
#endif

}  // namespace

bool unfilter_row(uint8_t type, uint8_t *cur, const uint8_t *prev, size_t n, size_t bpp) {
    switch (type) {
    case kFilterNone: return true;
    case kFilterUp: {
        if (!prev) return true;
        size_t i = 0;
#ifdef __SSE2__
        for (; i + 16 <= n; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(cur + i),
                             _mm_add_epi8(load16(cur + i), load16(prev + i)));
        }
#endif
        for (; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
        return true;
    }
    case kFilterSub:
    case kFilterAverage:
    case kFilterPaeth: break;
    default: return false;
    }
#ifdef __SSE2__
    if (bpp == 3 || bpp == 4 || bpp == 6 || bpp == 8) {
        if (type == kFilterSub) return unfilter_pixels<kFilterSub>(cur, prev, n, bpp);
        if (type == kFilterAverage) return unfilter_pixels<kFilterAverage>(cur, prev, n, bpp);
        return unfilter_pixels<kFilterPaeth>(cur, prev, n, bpp);
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a = i >= bpp ? cur[i - bpp] : 0;
        const uint32_t b = prev ? prev[i] : 0;
        const uint32_t c = prev && i >= bpp ? prev[i - bpp] : 0;
        const uint32_t predicted = type == kFilterSub       ? a
                                   : type == kFilterAverage ? (a + b) >> 1
                                                            : paeth_predictor(a, b, c);
        cur[i] = static_cast<uint8_t>(cur[i] + predicted);
    }
    return true;
}

}  // namespace vt
