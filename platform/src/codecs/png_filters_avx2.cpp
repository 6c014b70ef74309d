// The per-row choice's sums in 32-byte lanes. Built with AVX2 enabled, and called only where
// the processor has it; nothing else is built here, so nothing built with AVX2 can stand in
// for code that runs everywhere.
#include "codecs/png_filter_lanes.h"

#if defined(__x86_64__) && defined(__GNUC__) && defined(__AVX2__)
#include <immintrin.h>

namespace vt {
namespace {

struct Lanes32 {
    using T = __m256i;
    static constexpr size_t kBytes = 32;
    static T zero() { return _mm256_setzero_si256(); }
    static T ones() { return _mm256_set1_epi8(-1); }
    static T load(const uint8_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static void store(uint8_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static T subs(T a, T b) { return _mm256_subs_epu8(a, b); }
    static T adds(T a, T b) { return _mm256_adds_epu8(a, b); }
    static T sub(T a, T b) { return _mm256_sub_epi8(a, b); }
    static T min(T a, T b) { return _mm256_min_epu8(a, b); }
    static T eq(T a, T b) { return _mm256_cmpeq_epi8(a, b); }
    static T or_(T a, T b) { return _mm256_or_si256(a, b); }
    static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    static T sad(T v) { return _mm256_sad_epu8(v, _mm256_setzero_si256()); }
    static T add64(T a, T b) { return _mm256_add_epi64(a, b); }
    static uint64_t total(T v) {
        alignas(32) uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
        return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
};

}  // namespace

size_t add_row_sums_avx2(const uint8_t *cur, const uint8_t *prev, size_t from, size_t n, size_t bpp,
                         uint8_t *paeth_row, uint64_t sums[5]) {
    return lanes::add_row_sums<Lanes32>(cur, prev, from, n, bpp, paeth_row, sums);
}

}  // namespace vt
#endif
