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
    VT_BYTE_LANES(__m256i, _mm256, si256)
};

}  // namespace

size_t add_row_sums_avx2(const uint8_t *cur, const uint8_t *prev, size_t from, size_t n, size_t bpp,
                         uint8_t *paeth_row, uint64_t sums[5]) {
    return lanes::add_row_sums<Lanes32>(cur, prev, from, n, bpp, paeth_row, sums);
}

}  // namespace vt
#endif
