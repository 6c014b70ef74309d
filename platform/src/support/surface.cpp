/*
 * Sizes and allocates pixel surfaces, converts them between formats, and reorders or picks out
 * bytes in rows of pixels. An allocation goes through the size limits first and touches the
 * surface only once its memory is there. A conversion to another format takes one row at a time
 * through a common form, straight 8-bit BGRA, so each source format needs only a reader and each
 * target only a writer. The row helpers at the end run vector code over whole blocks where the
 * processor has it, and a plain loop finishes the pixels left over.
 */
#include "support/surface.h"

#include "support/bytes.h"
#include "support/pixel_math.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace vt {

bool is_known_format(PixelFormat format) {
    switch (format) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed:
    case PixelFormat16bppGrayScale:
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat16bppARGB1555:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
    case PixelFormat48bppRGB:
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB: return true;
    default: return false;
    }
}

// Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which gives 4 words or
// 16 bytes. 0 means the row would not fit a signed 32-bit stride, so callers must check for it.
size_t stride_for(uint32_t width, PixelFormat format) {
    const uint64_t bits = uint64_t(width) * uint64_t(GetPixelFormatSize(format));
    const uint64_t bytes = ((bits + 31) / 32) * 4;
    if (bytes > uint64_t(INT32_MAX)) return 0;
    return size_t(bytes);
}

namespace {

// Padding beyond this is not worth its memory: such rows are kept tight.
constexpr uint64_t kMaxRowPadding = uint64_t(4) << 20;

}  // namespace

// Decides how a picture is laid out in memory without allocating it. The pixel count is tested in
// 64 bits before anything else, and `out` is written only on success.
Status held_size(uint32_t w, uint32_t h, PixelFormat f, HeldSize &out) {
    if (uint64_t(w) * uint64_t(h) > kMaxPixels) return OutOfMemory;
    const size_t aligned = stride_for(w, f);
    if (aligned == 0) return OutOfMemory;
    const size_t tight = size_t((uint64_t(w) * uint64_t(GetPixelFormatSize(f)) + 7) / 8);
    // Padding is judged over the whole picture, not per row. A 1-bit picture one pixel wide has 1
    // byte of data in a 4-byte row, so it stays padded up to 1398101 rows and is tight beyond
    // that. A held row therefore need not start on a multiple of 4.
    const bool pad = uint64_t(aligned - tight) * h <= kMaxRowPadding;
    const size_t row_bytes = pad ? aligned : tight;
    size_t total = 0;
    if (mul_overflows(row_bytes, h, &total) || total > kMaxDecodedBytes) return OutOfMemory;
    out.row_bytes = row_bytes;
    out.total = total;
    return Ok;
}

Status check_held_size(uint32_t w, uint32_t h, PixelFormat f) {
    HeldSize size;
    return held_size(w, h, f, size);
}

// The members change only after every check and the allocation have succeeded, so a failure leaves
// the surface as it was. The new pixels are all zero bytes, row padding included.
Status Surface::allocate(uint32_t w, uint32_t h, PixelFormat f) {
    if (w == 0 || h == 0 || !is_known_format(f)) return InvalidParameter;
    HeldSize size;
    const Status st = held_size(w, h, f, size);
    if (st != Ok) return st;
    OwnedBytes storage(static_cast<uint8_t *>(std::calloc(size.total, 1)));
    if (!storage) return OutOfMemory;
    width = w;
    height = h;
    format = f;
    // The cast cannot overflow: row_bytes is at most the aligned stride, which stride_for keeps
    // within INT32_MAX.
    stride = static_cast<int32_t>(size.row_bytes);
    // Taken before the move below, which leaves `storage` without the pointer.
    scan0 = storage.get();
    owned = std::move(storage);
    return Ok;
}

bool has_alpha_channel(PixelFormat format) {
    switch (format) {
    case PixelFormat16bppARGB1555:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB: return true;
    default: return false;
    }
}

// Opaque grays from black to white; n must be at least 2, since gray_level divides by n - 1.
// Multiplying by 0x010101 copies the level into all three colours: with n = 16, entry 1 is 17 and
// becomes 0xFF111111.
std::vector<ARGB> gray_ramp(uint32_t n) {
    std::vector<ARGB> palette(n);
    for (uint32_t i = 0; i < n; ++i) palette[i] = 0xFF000000u | gray_level(i, n) * 0x010101u;
    return palette;
}

// Meant for the indexed formats: the shift count is the pixel size in bits, so 4 bits give 16
// entries, while a shift by 32 or more would be undefined.
void set_gray_ramp(Surface &s) { s.palette = gray_ramp(1u << GetPixelFormatSize(s.format)); }

namespace {

inline uint8_t straight(uint32_t c, uint32_t a) {
    return static_cast<uint8_t>(unpremultiply(c, a));
}

// An index past the end of the palette reads as opaque black, so a short or empty palette never
// causes a read out of bounds.
inline ARGB palette_entry(const Surface &s, uint32_t index) {
    return index < s.palette.size() ? s.palette[index] : 0xFF000000u;
}

}  // namespace

// Writes 4 * width bytes to `out`, each pixel as blue, green, red and straight alpha. The format
// is chosen once per row, outside the pixel loops. Formats without alpha come out opaque.
void row_to_bgra8(const Surface &s, uint32_t y, uint8_t *out) {
    const uint8_t *in = s.row(y);
    const uint32_t w = s.width;
    switch (s.format) {
    case PixelFormat1bppIndexed:
        for (uint32_t x = 0; x < w; ++x)
            put_le32(out + 4 * x, palette_entry(s, packed_index(in, x, 1)));
        break;
    case PixelFormat4bppIndexed:
        for (uint32_t x = 0; x < w; ++x)
            put_le32(out + 4 * x, palette_entry(s, packed_index(in, x, 4)));
        break;
    case PixelFormat8bppIndexed:
        for (uint32_t x = 0; x < w; ++x) put_le32(out + 4 * x, palette_entry(s, in[x]));
        break;
    case PixelFormat16bppGrayScale:
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t g = high_byte(le16(in + 2 * x));
            out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = g;
            out[4 * x + 3] = 255;
        }
        break;
    case PixelFormat16bppRGB555:
    case PixelFormat16bppARGB1555:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = le16(in + 2 * x);
            out[4 * x] = expand5(v & 31u);
            out[4 * x + 1] = expand5((v >> 5) & 31u);
            out[4 * x + 2] = expand5((v >> 10) & 31u);
            // The top bit counts only in the 1555 format, where it means fully opaque or fully
            // transparent; the colours are kept even when alpha is 0.
            out[4 * x + 3] = (s.format == PixelFormat16bppRGB555 || (v & 0x8000u)) ? 255 : 0;
        }
        break;
    case PixelFormat16bppRGB565:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = le16(in + 2 * x);
            out[4 * x] = expand5(v & 31u);
            out[4 * x + 1] = expand6((v >> 5) & 63u);
            out[4 * x + 2] = expand5((v >> 11) & 31u);
            out[4 * x + 3] = 255;
        }
        break;
    case PixelFormat24bppRGB:
        for (uint32_t x = 0; x < w; ++x) {
            out[4 * x] = in[3 * x];
            out[4 * x + 1] = in[3 * x + 1];
            out[4 * x + 2] = in[3 * x + 2];
            out[4 * x + 3] = 255;
        }
        break;
    case PixelFormat32bppRGB:
        for (uint32_t x = 0; x < w; ++x) {
            // The fourth source byte carries no alpha in this format, so it is replaced and not
            // copied.
            std::memcpy(out + 4 * x, in + 4 * x, 3);
            out[4 * x + 3] = 255;
        }
        break;
    case PixelFormat32bppARGB: std::memcpy(out, in, size_t(w) * 4); break;
    case PixelFormat32bppPARGB:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = in[4 * x + 3];
            // Divides the alpha back out with rounding: 64 at alpha 128 becomes (64 * 255 + 64) /
            // 128 = 128. Alpha 0 gives 0, and a channel larger than its alpha is held at 255.
            for (int c = 0; c < 3; ++c) out[4 * x + c] = straight(in[4 * x + c], a);
            out[4 * x + 3] = static_cast<uint8_t>(a);
        }
        break;
    case PixelFormat48bppRGB:
        for (uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) out[4 * x + c] = high_byte(le16(in + 6 * x + 2 * c));
            out[4 * x + 3] = 255;
        }
        break;
    case PixelFormat64bppARGB:
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) out[4 * x + c] = high_byte(le16(in + 8 * x + 2 * c));
        break;
    case PixelFormat64bppPARGB:
        for (uint32_t x = 0; x < w; ++x) {
            // Alpha and colours are narrowed to 8 bits before the division, so a 16-bit alpha
            // below 256 counts as 0 and the whole pixel becomes zero.
            const uint32_t a = high_byte(le16(in + 8 * x + 6));
            for (int c = 0; c < 3; ++c)
                out[4 * x + c] = straight(high_byte(le16(in + 8 * x + 2 * c)), a);
            out[4 * x + 3] = static_cast<uint8_t>(a);
        }
        break;
    // An unknown format still fills the row, with transparent black, so the caller never reads
    // stale bytes.
    default: std::memset(out, 0, size_t(w) * 4); break;
    }
}

namespace {

// The writing half of a conversion. Formats not named here fall to the plain copy, so the caller
// must let through only the four that convert_surface accepts. The targets without alpha just drop
// it; nothing is blended against a background.
void bgra8_to_row(const uint8_t *in, uint32_t w, PixelFormat format, uint8_t *out) {
    switch (format) {
    case PixelFormat24bppRGB:
        for (uint32_t x = 0; x < w; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
        break;
    case PixelFormat32bppRGB:
        for (uint32_t x = 0; x < w; ++x) {
            std::memcpy(out + 4 * x, in + 4 * x, 3);
            out[4 * x + 3] = 0xFF;
        }
        break;
    case PixelFormat32bppPARGB:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = in[4 * x + 3];
            for (int c = 0; c < 3; ++c)
                out[4 * x + c] = static_cast<uint8_t>(mul_div255(in[4 * x + c], a));
            out[4 * x + 3] = static_cast<uint8_t>(a);
        }
        break;
    default:  // PixelFormat32bppARGB
        std::memcpy(out, in, size_t(w) * 4);
        break;
    }
}

}  // namespace

// Copies a surface in its own format, whatever known one that is, or converts to one of four
// 8-bit-per-channel formats. The two surfaces must be different objects, since dst gets its new
// storage before the rows of src are read.
Status convert_surface(const Surface &src, PixelFormat format, Surface &dst) {
    if (format == src.format) {
        Status st = dst.allocate(src.width, src.height, format);
        if (st != Ok) return st;
        // Bytes that hold pixels, rounded up: 10 pixels of 1 bit take 2. Rows are copied one by
        // one because the strides of the two surfaces may differ.
        const size_t n = size_t((uint64_t(src.width) * GetPixelFormatSize(format) + 7) / 8);
        for (uint32_t y = 0; y < src.height; ++y) std::memcpy(dst.row(y), src.row(y), n);
        dst.palette = src.palette;
        return Ok;
    }
    // Checked before dst is allocated, so a refused format leaves dst untouched.
    if (format != PixelFormat24bppRGB && format != PixelFormat32bppRGB &&
        format != PixelFormat32bppARGB && format != PixelFormat32bppPARGB)
        return InvalidParameter;
    Status st = dst.allocate(src.width, src.height, format);
    if (st != Ok) return st;
    std::vector<uint8_t> line(size_t(src.width) * 4);
    for (uint32_t y = 0; y < src.height; ++y) {
        // Going through 8-bit straight colour costs the low bytes of 16-bit channels.
        row_to_bgra8(src, y, line.data());
        bgra8_to_row(line.data(), src.width, format, dst.row(y));
    }
    return Ok;
}

// Exchanges the first and third byte of each 4-byte pixel, which turns BGRA into RGBA and back.
// The buffers must not overlap, as __restrict promises the compiler.
void swap_red_blue4(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t w) {
    uint32_t x = 0;
#ifdef __SSE2__
    // Loaded as little-endian words, the second and fourth bytes stay under this mask while the
    // other two trade places: 0x80112233 becomes 0x80332211.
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
}

#if defined(__x86_64__) && defined(__GNUC__)
// Five pixels a shuffle: 16 bytes in, the first 15 out (the 16th is rewritten by the next
// store, or never stored: the last block is left to the loop after it).
__attribute__((target("ssse3"))) uint32_t swap_red_blue3_ssse3(const uint8_t *in, uint8_t *out,
                                                               uint32_t w) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    uint32_t x = 0;
    // Each round advances 5 pixels but loads 16 bytes, one more than they fill, so a sixth pixel
    // must exist for the load and the store to stay inside the rows. With w = 11 there are two
    // rounds, and pixel 10 is left over.
    for (; x + 6 <= w; x += 5) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * x), _mm_shuffle_epi8(v, order));
    }
    return x;
}
// The explicit init comes first because this runs during static initialisation, possibly before
// the runtime has detected the processor. Until it has run the flag is false, which merely selects
// the plain loop.
const bool g_has_ssse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
#endif

void swap_red_blue3(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t w) {
    uint32_t x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (g_has_ssse3) x = swap_red_blue3_ssse3(in, out, w);
#endif
    // Starts at the count the vector code returned, or at 0 without it, so each pixel is written
    // once.
    for (; x < w; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen 3-byte pixels a round: each of three loads gives the bytes it holds.
__attribute__((target("ssse3"))) uint32_t second_bytes3_ssse3(const uint8_t *in, uint8_t *out,
                                                              uint32_t w) {
    // The wanted bytes lie at 1, 4, 7 and so on through 48 bytes. The loads begin at 0, 16 and 32,
    // so the second finds its first at its own byte 0 (16 overall) and the third at its byte 2
    // (34). They yield 5, 6 and 5 bytes; -1 gives zero elsewhere, so OR joins them without
    // clashes.
    const __m128i m0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
    const __m128i m2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
    uint32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m128i *p = reinterpret_cast<const __m128i *>(in + 3 * x);
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p), m0),
                                                    _mm_shuffle_epi8(_mm_loadu_si128(p + 1), m1)),
                                       _mm_shuffle_epi8(_mm_loadu_si128(p + 2), m2));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), v);
    }
    return x;
}
#endif

// Gathers byte 1 of each pixel into a packed row of w bytes, which is green in both BGR and RGB
// order. `bpp` counts bytes, not bits.
void second_bytes(const uint8_t *__restrict in, size_t bpp, uint8_t *__restrict out, uint32_t w) {
    uint32_t x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (bpp == 3 && g_has_ssse3) x = second_bytes3_ssse3(in, out, w);
#endif
#ifdef __SSE2__
    if (bpp == 4) {
        const __m128i low = _mm_set1_epi32(0xFF);
        for (; x + 16 <= w; x += 16) {
            const __m128i *p = reinterpret_cast<const __m128i *>(in + 4 * x);
            __m128i v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p + k), 8), low);
            const __m128i bytes =
                _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), bytes);
        }
    }
#endif
    // Finishes the last pixels, or does the whole row for any other pixel size.
    for (; x < w; ++x) out[x] = in[x * bpp + 1];
}

// Swaps red and blue while dropping the fourth byte, so `out` needs only 3 * w bytes; alpha is
// discarded without being applied to the colours.
void swap_red_blue4to3(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t w) {
    for (uint32_t x = 0; x < w; ++x) {
        out[3 * x] = in[4 * x + 2];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x];
    }
}

}  // namespace vt
