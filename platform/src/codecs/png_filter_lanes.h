// Row filter arithmetic written once over a vector of bytes `V` (V::T, V::kBytes and the byte
// operations below), for 16-byte SSE2 lanes in png_filters.cpp and 32-byte AVX2 lanes in
// png_filters_avx2.cpp. Each file instantiates it with its own V only: an instance made
// with AVX2 enabled must never stand in for one without.
#pragma once

#include <cstddef>
#include <cstdint>

// The byte operations of a vector type T as a struct's members, from its intrinsics: they
// start with P, and whole-vector ones end with S (_mm and si128 for SSE2, _mm256 and si256
// for AVX2).
#define VT_BYTE_LANES(T, P, S)                                                                \
    static constexpr size_t kBytes = sizeof(T);                                               \
    static T zero() { return P##_setzero_##S(); }                                             \
    static T ones() { return P##_set1_epi8(-1); }                                             \
    static T load(const uint8_t *p) { return P##_loadu_##S(reinterpret_cast<const T *>(p)); } \
    static void store(uint8_t *p, T v) { P##_storeu_##S(reinterpret_cast<T *>(p), v); }       \
    static T subs(T a, T b) { return P##_subs_epu8(a, b); }                                   \
    static T adds(T a, T b) { return P##_adds_epu8(a, b); }                                   \
    static T sub(T a, T b) { return P##_sub_epi8(a, b); }                                     \
    static T min(T a, T b) { return P##_min_epu8(a, b); }                                     \
    static T eq(T a, T b) { return P##_cmpeq_epi8(a, b); }                                    \
    static T or_(T a, T b) { return P##_or_##S(a, b); }                                       \
    static T and_(T a, T b) { return P##_and_##S(a, b); }                                     \
    static T xor_(T a, T b) { return P##_xor_##S(a, b); }                                     \
    static T sad(T v) { return P##_sad_epu8(v, P##_setzero_##S()); }                          \
    static T add64(T a, T b) { return P##_add_epi64(a, b); }                                  \
    static uint64_t total(T v) {                                                              \
        alignas(sizeof(T)) uint64_t lanes[sizeof(T) / 8];                                     \
        P##_store_##S(reinterpret_cast<T *>(lanes), v);                                       \
        uint64_t sum = 0;                                                                     \
        for (uint64_t lane : lanes) sum += lane;                                              \
        return sum;                                                                           \
    }

namespace vt {
namespace lanes {

// Sixteen or thirty-two bytes at once, in bytes: pa = |b - c| and pb = |a - c|, and
// pc = |(b - c) + (a - c)| is pa + pb where both differences have one sign and |pa - pb| where
// they differ. The sum saturates at 255, which still leaves it at least pa and pb, so every
// comparison holds.
template <class V>
inline typename V::T paeth(typename V::T a, typename V::T b, typename V::T c) {
    using T = typename V::T;
    const T z = V::zero();
    const T b_over = V::subs(b, c), a_over = V::subs(a, c);
    const T pa = V::or_(b_over, V::subs(c, b));
    const T pb = V::or_(a_over, V::subs(c, a));
    const T signs_differ = V::xor_(V::eq(b_over, z), V::eq(a_over, z));
    const T pa_over_pb = V::subs(pa, pb), pb_over_pa = V::subs(pb, pa);
    const T sum = V::adds(pa, pb);
    const T pc = V::xor_(sum, V::and_(signs_differ, V::xor_(sum, V::or_(pa_over_pb, pb_over_pa))));
    const T use_a = V::eq(V::or_(pa_over_pb, V::subs(pa, pc)), z);
    const T use_b = V::eq(V::subs(pb, pc), z);
    const T b_or_c = V::xor_(c, V::and_(use_b, V::xor_(b, c)));
    return V::xor_(b_or_c, V::and_(use_a, V::xor_(a, b_or_c)));
}

// Running sums of the per-row choice (none, sub, up, -, paeth), each of filtered bytes taken
// as signed values by magnitude, in 64-bit lanes.
template <class V>
struct Sums {
    typename V::T acc[5] = {V::zero(), V::zero(), V::zero(), V::zero(), V::zero()};

    void add(int k, typename V::T v, typename V::T keep) {
        const typename V::T m = V::and_(V::min(v, V::sub(V::zero(), v)), keep);
        acc[k] = V::add64(acc[k], V::sad(m));
    }
    // The vector at i, of a row with a row above; `keep` masks out bytes counted already. The
    // paeth residues go to paeth + i unless it is null.
    void add_vector(const uint8_t *cur, const uint8_t *prev, size_t i, size_t bpp,
                    uint8_t *paeth_row, typename V::T keep) {
        const typename V::T x = V::load(cur + i);
        const typename V::T a = V::load(cur + i - bpp);
        const typename V::T b = V::load(prev + i);
        const typename V::T p = V::sub(x, paeth<V>(a, b, V::load(prev + i - bpp)));
        add(0, x, keep);
        add(1, V::sub(x, a), keep);
        add(2, V::sub(x, b), keep);
        add(4, p, keep);
        if (paeth_row) V::store(paeth_row + i, p);
    }
    void total(uint64_t sums[5]) const {
        for (int k = 0; k < 5; ++k) sums[k] += V::total(acc[k]);
    }
};

// Whole vectors of a row with a row above, from `from` while they fit in n bytes; returns
// where they end.
template <class V>
size_t add_row_sums(const uint8_t *cur, const uint8_t *prev, size_t from, size_t n, size_t bpp,
                    uint8_t *paeth_row, uint64_t sums[5]) {
    Sums<V> s;
    const typename V::T all = V::ones();
    size_t i = from;
    for (; i + V::kBytes <= n; i += V::kBytes) s.add_vector(cur, prev, i, bpp, paeth_row, all);
    s.total(sums);
    return i;
}

}  // namespace lanes

#if defined(__x86_64__) && defined(__GNUC__)
// add_row_sums() in AVX2 lanes (png_filters_avx2.cpp), for processors that have them.
size_t add_row_sums_avx2(const uint8_t *cur, const uint8_t *prev, size_t from, size_t n, size_t bpp,
                         uint8_t *paeth_row, uint64_t sums[5]);
#endif

}  // namespace vt
