// The PNG layouts of a surface (png_layout.h says which). The look at the pixels asks only the
// questions still open: on a big picture a sample of rows first, which settles photos at once
// (many colours, not gray), then every row for what the sample left open, since the layout must
// hold every pixel exactly.
#include "codecs/png_layout.h"

#include "support/bytes.h"
#include "support/pixel_math.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vt {
namespace {

// Straight alpha from premultiplied: round(c * 255 / a), one table lookup a pixel.
struct UnpremultiplyTable {
    uint8_t value[256][256];
    UnpremultiplyTable() {
        for (uint32_t a = 0; a < 256; ++a)
            for (uint32_t c = 0; c < 256; ++c) {
                value[a][c] = static_cast<uint8_t>(unpremultiply(c, a));
            }
    }
};

// Built while the library loads: a table built at first use would leave a child forked in
// the middle of building it waiting for ever.
const UnpremultiplyTable g_unpremultiply_table;
const UnpremultiplyTable &unpremultiply_table() { return g_unpremultiply_table; }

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

// The surface's row y in its own layout.
void own_row(const Surface &s, const PngLayout &L, uint32_t y, uint8_t *__restrict out) {
    const uint8_t *__restrict in = s.row(y);
    const uint32_t w = s.width;
    switch (L.kind) {
    case RowKind::Indexed:
        std::memcpy(out, in, L.own_row_bytes);
        // Bits past the last pixel are undefined in the surface; zero keeps the output stable.
        if (const uint32_t used = (w * L.own_depth) & 7u)
            out[L.own_row_bytes - 1] &= static_cast<uint8_t>(0xFF00u >> used);
        break;
    case RowKind::Bgr24: swap_red_blue3(in, out, w); break;
    case RowKind::Bgrx32: swap_red_blue4to3(in, out, w); break;
    case RowKind::Bgra32: swap_red_blue4(in, out, w); break;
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
            const uint32_t v = le16(in + 2 * x);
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
            const uint32_t v = le16(in + 2 * x);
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
                put_be16(out + 6 * x + 2 * c, le16(in + 6 * x + 4 - 2 * c));
        break;
    case RowKind::Bgra64:
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < 3; ++c)
                put_be16(out + 8 * x + 2 * c, le16(in + 8 * x + 4 - 2 * c));
            put_be16(out + 8 * x + 6, le16(in + 8 * x + 6));
        }
        break;
    case RowKind::Pbgra64:
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = le16(in + 8 * x + 6);
            for (uint32_t c = 0; c < 3; ++c)
                put_be16(out + 8 * x + 2 * c,
                         unpremultiply(le16(in + 8 * x + 4 - 2 * c), a, 65535));
            put_be16(out + 8 * x + 6, a);
        }
        break;
    }
}

// Packed samples of `depth` bits (1, 2, 4), first sample in the high bits.
void pack_samples(const uint8_t *values, uint32_t w, uint32_t depth, uint8_t *out) {
    const uint32_t per_byte = 8 / depth;
    const size_t bytes = (size_t(w) * depth + 7) / 8;
    std::memset(out, 0, bytes);
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t shift = 8 - depth * (x % per_byte + 1);
        out[x / per_byte] = static_cast<uint8_t>(out[x / per_byte] | (values[x] << shift));
    }
}

inline uint32_t unpacked_index(const uint8_t *row, uint32_t x, uint32_t depth) {
    if (depth == 8) return row[x];
    const uint32_t per_byte = 8 / depth;
    const uint32_t shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

// Gray values that 1, 2 and 4 bits hold exactly (bits 0, 1 and 2).
inline uint32_t gray_fits(uint32_t v) {
    return (v == 0 || v == 255 ? 1u : 0u) | (v % 85 == 0 ? 2u : 0u) | (v % 17 == 0 ? 4u : 0u);
}

inline uint32_t colour_slot(uint32_t c) { return (c * 0x9E3779B1u) >> 23; }

// Up to 256 distinct colours (ARGB), counting stops at the 257th.
struct ColourSet {
    uint32_t keys[512];
    bool used[512] = {};
    uint32_t list[256];
    uint32_t count = 0;
    bool overflow = false;
    bool has_last = false;
    uint32_t last = 0;

    void add(uint32_t c) {
        if (has_last && c == last) return;
        has_last = true;
        last = c;
        uint32_t i = colour_slot(c);
        while (used[i]) {
            if (keys[i] == c) return;
            i = (i + 1) & 511u;
        }
        if (count == 256) {
            overflow = true;
            return;
        }
        used[i] = true;
        keys[i] = c;
        list[count++] = c;
    }
};

// Whether one colour is exactly the clear pixels: every pixel clear or opaque, every clear one
// of that colour and no opaque one (so that a tRNS key can stand for the alpha channel).
struct Key {
    bool possible = true;
    bool found = false;
    uint8_t colour[6] = {};  // R, G, B as the own row holds them (16-bit big-endian when wide)
};

// Pixels of RGBA rows (`wide`: 16-bit samples) against the key; the first clear pixel sets its
// colour, so pixels looked at before it are to be looked at again.
void look_for_key(const uint8_t *row, uint32_t w, bool wide, Key &k) {
    const size_t step = wide ? 2 : 1, pixel = 4 * step, colour = 3 * step;
    for (uint32_t x = 0; x < w && k.possible; ++x) {
        const uint8_t *p = row + x * pixel;
        const uint8_t a = p[3 * step];
        if (a != p[pixel - 1] || (a != 0 && a != 255)) {
            k.possible = false;
        } else if (a == 0 && !k.found) {
            std::memcpy(k.colour, p, colour);
            k.found = true;
        } else if (k.found) {
            k.possible = (std::memcmp(p, k.colour, colour) == 0) == (a == 0);
        }
    }
}

// What the look found, for pictures in an RGB, RGBA or 16-bit gray own layout. A fact starts
// true and turns false at the first pixel against it.
struct Facts {
    bool opaque = true;
    bool gray = true;
    bool eight_bit = true;  // every 16-bit sample is its high byte twice
    uint32_t fits = 7;      // gray_fits() of every gray value
    ColourSet colours;
    Key key;  // looked for once a pixel is not opaque
    // Values of opaque gray rows not yet in `fits` and `colours`.
    uint8_t gray_seen[256] = {};
    bool gray_pending = false;

    void settle_gray() {
        if (!gray_pending) return;
        gray_pending = false;
        for (uint32_t v = 0; v < 256; ++v) {
            if (!gray_seen[v]) continue;
            gray_seen[v] = 0;
            fits &= gray_fits(v);
            if (!colours.overflow) colours.add(0xFF000000u | v * 0x010101u);
        }
    }

    // Whether anything the choice depends on is still open.
    bool open(uint32_t channels, bool wide) const {
        const bool colours_open = !colours.overflow && (!wide || eight_bit);
        const bool gray_open = channels >= 3 && gray;
        return colours_open || gray_open || (channels == 4 && (opaque || key.possible)) ||
               (wide && eight_bit) ||
               ((gray || channels == 1) && fits != 0 && (!wide || eight_bit));
    }
};

#ifdef __SSE2__
// 8-bit RGB or RGBA rows: each byte against the next, 16 at a time, where the next byte is the
// same pixel's (G after R, B after G). Returns how many pixels it covered, all of them gray;
// w when one is not (the caller then knows from `gray`).
uint32_t gray_blocks8(const uint8_t *row, uint32_t w, size_t pixel, bool &gray) {
    gray = true;
    if (pixel != 3 && pixel != 4) return 0;
    // Lanes that compare within a pixel: for RGB at each of the phases a block can start at,
    // for RGBA (blocks start on a pixel) in the last row.
    // Made by the compiler: a table built at first use would leave a child forked in the
    // middle of building it waiting for ever.
    struct Lanes {
        alignas(16) uint8_t m[4][16];
        constexpr Lanes() : m() {
            for (size_t i = 0; i < 16; ++i) {
                for (size_t phase = 0; phase < 3; ++phase)
                    m[phase][i] = (phase + i) % 3 < 2 ? 0xFF : 0;
                m[3][i] = i % 4 < 2 ? 0xFF : 0;
            }
        }
    };
    static constexpr Lanes lanes{};
    const size_t bytes = size_t(w) * pixel;
    size_t k = 0;
    // Three blocks a turn, at the phases 0, 1 and 2 for RGB (16 bytes are one past a multiple of
    // 3): one test for 48 bytes.
    auto lane = [&](size_t phase) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.m[pixel == 3 ? phase : 3]));
    };
    const __m128i want0 = lane(0), want1 = lane(1), want2 = lane(2);
    auto differ_at = [&](size_t at, __m128i want) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at + 1));
        return _mm_andnot_si128(_mm_cmpeq_epi8(a, b), want);
    };
    for (; k + 49 <= bytes; k += 48) {
        const __m128i differ =
            _mm_or_si128(differ_at(k, want0),
                         _mm_or_si128(differ_at(k + 16, want1), differ_at(k + 32, want2)));
        if (_mm_movemask_epi8(differ) != 0) {
            gray = false;
            return w;
        }
    }
    // The load of k + 1 reads 16 bytes, all inside the row.
    for (; k + 17 <= bytes; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + k + 1));
        const __m128i want =
            _mm_load_si128(reinterpret_cast<const __m128i *>(lanes.m[pixel == 3 ? k % 3 : 3]));
        const __m128i differ = _mm_andnot_si128(_mm_cmpeq_epi8(a, b), want);
        if (_mm_movemask_epi8(differ) != 0) {
            gray = false;
            return w;
        }
    }
    return static_cast<uint32_t>(k / pixel);
}
#endif

// Whether every pixel of the row has R = G = B, samples of kStep bytes.
template <size_t kStep>
bool all_gray(const uint8_t *row, uint32_t w, size_t pixel) {
    bool gray = true;
    uint32_t start = 0;
#ifdef __SSE2__
    if (kStep == 1) {
        start = gray_blocks8(row, w, pixel, gray);
        if (!gray) return false;
    }
#endif
    // Blocks of pixels without a branch each, so that the compiler can keep it tight.
    constexpr uint32_t kBlock = 64;
    for (uint32_t x0 = start; x0 < w && gray; x0 += kBlock) {
        const uint32_t end = std::min(w, x0 + kBlock);
        uint32_t differ = 0;
        for (uint32_t x = x0; x < end; ++x) {
            const uint8_t *p = row + x * pixel;
            for (size_t b = 0; b < kStep; ++b)
                differ |= uint32_t(p[b] ^ p[kStep + b]) | uint32_t(p[b] ^ p[2 * kStep + b]);
        }
        gray = differ == 0;
    }
    return gray;
}

// `blue_first`: 8-bit rows as a blue-first surface holds them, which give the same facts with
// red and blue exchanged; the colours are turned back here, the key by the caller.
void look_at_row(const uint8_t *row, uint32_t w, uint32_t channels, bool wide, bool blue_first,
                 Facts &f) {
    const size_t samples = size_t(w) * channels;
    const size_t step = wide ? 2 : 1;  // big-endian: the high byte comes first
    if (wide && f.eight_bit) {
        for (size_t i = 0; i < samples; ++i)
            if (row[2 * i] != row[2 * i + 1]) {
                f.eight_bit = false;
                break;
            }
    }
    const size_t pixel = channels * step;
    if (channels == 4 && f.opaque) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *a = row + x * pixel + 3 * step;
            if (a[0] != 255 || a[step - 1] != 255) {
                f.opaque = false;
                break;
            }
        }
    }
    if (channels == 4 && !f.opaque && f.key.possible) look_for_key(row, w, wide, f.key);
    if (channels >= 3 && f.gray)
        f.gray = wide ? all_gray<2>(row, w, pixel) : all_gray<1>(row, w, pixel);
    const bool narrow_ok = !wide || f.eight_bit;
    if (!wide && f.gray && channels != 2 && (channels != 4 || f.opaque)) {
        // Opaque gray: a pixel's colour is its gray value, so the values seen stand for both
        // the fits and the colours, worked out once the gray rows end.
        uint8_t *const seen = f.gray_seen;
        const uint8_t *p = row, *const end = row + size_t(w) * pixel;
        for (; p + 4 * pixel <= end; p += 4 * pixel) {
            seen[p[0]] = 1;
            seen[p[pixel]] = 1;
            seen[p[2 * pixel]] = 1;
            seen[p[3 * pixel]] = 1;
        }
        for (; p < end; p += pixel) seen[*p] = 1;
        f.gray_pending = true;
        return;
    }
    f.settle_gray();
    if (f.gray && f.fits && narrow_ok) {
        // Runs of one value are common (flat art, screenshots): each new value is tested once.
        uint32_t fits = f.fits, last = 256;
        for (uint32_t x = 0; x < w && fits; ++x) {
            const uint32_t v = row[x * pixel];
            if (v != last) fits &= gray_fits(v);
            last = v;
        }
        f.fits = fits;
    }
    if (!f.colours.overflow && narrow_ok) {
        for (uint32_t x = 0; x < w && !f.colours.overflow; ++x) {
            const uint8_t *p = row + x * pixel;
            const uint32_t first = p[0];
            const uint32_t g = channels >= 3 ? p[step] : first;
            const uint32_t third = channels >= 3 ? p[2 * step] : first;
            const uint32_t a = channels == 4 ? p[3 * step] : 255u;
            const uint32_t r = blue_first ? third : first, b = blue_first ? first : third;
            f.colours.add((a << 24) | (r << 16) | (g << 8) | b);
        }
    }
}

// The candidates, cheapest first; see choose_layout().
struct Choice {
    uint8_t color_type;
    uint8_t depth;
    bool keyed = false;  // a tRNS key stands for the clear pixels
};

uint8_t depth_for_fits(uint32_t fits) { return fits & 1 ? 1 : fits & 2 ? 2 : fits & 4 ? 4 : 8; }

uint8_t palette_depth(uint32_t n) { return n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8; }

// Gray samples, or a palette where it takes fewer bits a pixel (a palette costs its PLTE
// chunk, gray filters better); gray with a transparent key where one gray value is exactly the
// clear pixels; then gray with alpha, RGB with a key, RGB, RGBA.
Choice choose_layout(bool opaque, bool gray, bool eight_bit, uint32_t fits,
                     const ColourSet *colours, const Key &key) {
    const uint8_t wide_depth = eight_bit ? 8 : 16;
    const bool palette = colours && !colours->overflow && eight_bit;
    const uint8_t pd = palette ? palette_depth(colours->count) : 0;
    const uint8_t gd = eight_bit ? depth_for_fits(fits) : 16;
    if (gray && opaque) {
        if (palette && pd < gd) return {kPngPalette, pd};
        return {kPngGray, gd};
    }
    const bool keyed = !opaque && key.possible && key.found;
    if (gray && keyed && (!palette || gd <= pd)) return {kPngGray, gd, true};
    if (palette) return {kPngPalette, pd};
    if (gray) return {kPngGrayAlpha, wide_depth};
    if (keyed) return {kPngRgb, wide_depth, true};
    return {opaque ? kPngRgb : kPngRgba, wide_depth};
}

// The key's samples at the written depth: the high byte of 16-bit ones kept at 8 bits, gray
// packed below 8.
void set_key(const Key &k, bool wide, PngLayout &L) {
    L.keyed = true;
    const uint32_t depth = L.bit_depth;
    for (uint32_t c = 0; c < (L.color_type == kPngRgb ? 3u : 1u); ++c) {
        uint32_t v = wide ? be16(k.colour + 2 * c) : k.colour[c];
        if (wide && depth < 16) v >>= 8;
        if (depth < 8) v /= 255u / ((1u << depth) - 1);
        L.key[c] = static_cast<uint16_t>(v);
    }
}

uint32_t channels_of(uint8_t color_type) {
    switch (color_type) {
    case kPngRgb: return 3;
    case kPngGrayAlpha: return 2;
    case kPngRgba: return 4;
    default: return 1;
    }
}

void set_written_layout(const Surface &s, uint8_t color_type, uint8_t depth, PngLayout &L) {
    L.color_type = color_type;
    L.bit_depth = depth;
    const uint32_t channels = channels_of(color_type);
    L.pixel_bytes = std::max<size_t>(1, channels * depth / 8);
    L.row_bytes = static_cast<size_t>((uint64_t(s.width) * channels * depth + 7) / 8);
    // Samples of 8 bits and more behave like a photo; packed and palette samples do not.
    L.filterable = color_type != kPngPalette && depth >= 8;
    L.palette_entries = 0;
    L.keyed = false;
}

// Sorted palette: translucent entries first, so that tRNS stops early.
void sort_palette(ARGB *entries, uint32_t n) {
    std::sort(entries, entries + n, [](ARGB a, ARGB b) {
        const bool ta = (a >> 24) != 255, tb = (b >> 24) != 255;
        return ta != tb ? ta : a < b;
    });
}

void reduce_indexed(const Surface &s, PngLayout &L) {
    const uint32_t depth = L.own_depth;
    const uint32_t limit = 1u << depth;
    bool used[256] = {};
    uint32_t used_count = 0;
    for (uint32_t y = 0; y < s.height && used_count < limit; ++y) {
        const uint8_t *row = s.row(y);
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint32_t i = unpacked_index(row, x, depth);
            used_count += !used[i];
            used[i] = true;
        }
    }
    auto colour = [&](uint32_t i) -> ARGB {
        return i < s.palette.size() ? s.palette[i] : 0xFF000000u;
    };
    bool opaque = true, gray = true;
    uint32_t fits = 7;
    ColourSet set;
    uint8_t rgba[4 * 256];  // the colours used, as an RGBA row
    uint32_t n_used = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        if (!used[i]) continue;
        const ARGB c = colour(i);
        const uint32_t r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
        opaque = opaque && (c >> 24) == 255;
        gray = gray && r == g && g == b;
        fits &= gray_fits(r);
        set.add(c);
        const uint8_t px[4] = {uint8_t(r), uint8_t(g), uint8_t(b), uint8_t(c >> 24)};
        std::memcpy(rgba + 4 * n_used++, px, 4);
    }
    Key key;
    for (int pass = 0; pass < 2; ++pass) look_for_key(rgba, n_used, false, key);
    const Choice choice = choose_layout(opaque, gray, true, fits, &set, key);
    const uint8_t own_type = L.color_type;
    set_written_layout(s, choice.color_type, choice.depth, L);
    L.reduction = Reduction::Indices;
    if (choice.color_type == kPngGray) {
        const uint32_t scale = 255u / ((1u << choice.depth) - 1);
        for (uint32_t i = 0; i < limit; ++i)
            L.index_map[i] = static_cast<uint8_t>(((colour(i) >> 16) & 0xFF) / scale);
        if (choice.keyed) set_key(key, false, L);
    } else {
        // Entries in their own order, translucent ones first, one for each distinct colour.
        uint32_t n = 0;
        for (int pass = 0; pass < 2; ++pass)
            for (uint32_t i = 0; i < limit; ++i) {
                if (!used[i]) continue;
                const ARGB c = colour(i);
                if (((c >> 24) != 255) != (pass == 0)) continue;
                uint32_t k = 0;
                while (k < n && L.palette[k] != c) ++k;
                if (k == n) L.palette[n++] = c;
                L.index_map[i] = static_cast<uint8_t>(k);
            }
        L.palette_entries = n;
    }
    // Samples that stay as they are need no table.
    bool same = choice.color_type == own_type && choice.depth == depth && !L.keyed;
    for (uint32_t i = 0; i < limit && same; ++i)
        same = !used[i] || (L.index_map[i] == i &&
                            (choice.color_type == kPngGray || L.palette[i] == colour(i)));
    if (same) L.reduction = Reduction::None;
}

}  // namespace

Status own_png_layout(const Surface &s, PngLayout &L) {
    const PixelFormat f = s.format;
    switch (f) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed: {
        const uint32_t depth = static_cast<uint32_t>(GetPixelFormatSize(f));
        L.kind = RowKind::Indexed;
        L.bit_depth = static_cast<uint8_t>(depth);
        if (s.palette.size() == (1u << depth) && s.palette == gray_ramp(1u << depth)) {
            L.color_type = kPngGray;
            // Gray samples of 8 bits behave like a photo; packed ones do not.
            L.filterable = depth == 8;
        } else {
            L.color_type = kPngPalette;
            const uint32_t limit = 1u << depth;
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(s.palette.size(), limit));
            if (n < limit) n = std::max(n, largest_index(s, depth) + 1);
            L.palette_entries = n;
            for (uint32_t i = 0; i < n; ++i)
                L.palette[i] = i < s.palette.size() ? s.palette[i] : 0xFF000000u;
        }
        L.own_channels = 1;
        break;
    }
    case PixelFormat16bppGrayScale:
        L.kind = RowKind::Gray16;
        L.bit_depth = 16;
        L.color_type = kPngGray;
        L.pixel_bytes = 2;
        L.own_channels = 1;
        break;
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
        L.kind = f == PixelFormat16bppRGB555   ? RowKind::Rgb555
                 : f == PixelFormat16bppRGB565 ? RowKind::Rgb565
                 : f == PixelFormat24bppRGB    ? RowKind::Bgr24
                                               : RowKind::Bgrx32;
        L.color_type = kPngRgb;
        L.pixel_bytes = 3;
        L.own_channels = 3;
        break;
    case PixelFormat16bppARGB1555:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
        L.kind = f == PixelFormat16bppARGB1555 ? RowKind::Argb1555
                 : f == PixelFormat32bppARGB   ? RowKind::Bgra32
                                               : RowKind::Pbgra32;
        L.color_type = kPngRgba;
        L.pixel_bytes = 4;
        L.own_channels = 4;
        break;
    case PixelFormat48bppRGB:
        L.kind = RowKind::Bgr48;
        L.bit_depth = 16;
        L.color_type = kPngRgb;
        L.pixel_bytes = 6;
        L.own_channels = 3;
        break;
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB:
        L.kind = f == PixelFormat64bppARGB ? RowKind::Bgra64 : RowKind::Pbgra64;
        L.bit_depth = 16;
        L.color_type = kPngRgba;
        L.pixel_bytes = 8;
        L.own_channels = 4;
        break;
    default: return InvalidParameter;
    }
    if (L.kind != RowKind::Indexed) L.filterable = true;
    L.own_depth = L.bit_depth;
    L.row_bytes = L.kind == RowKind::Indexed
                      ? static_cast<size_t>((uint64_t(s.width) * L.bit_depth + 7) / 8)
                      : static_cast<size_t>(uint64_t(s.width) * L.pixel_bytes);
    L.own_row_bytes = L.row_bytes;
    L.reduction = Reduction::None;
    return Ok;
}

void reduce_png_layout(const Surface &s, uint8_t *row, bool palette, PngLayout &L) {
    if (L.kind == RowKind::Indexed) {
        reduce_indexed(s, L);
        return;
    }
    const uint32_t channels = L.own_channels;
    const bool wide = L.own_depth == 16;
    Facts f;
    // Blue-first 8-bit rows are looked at where they lie, not turned around first.
    const bool blue_first = L.kind == RowKind::Bgr24 || L.kind == RowKind::Bgra32;
    auto row_at = [&](uint32_t y) -> const uint8_t * {
        if (blue_first) return s.row(y);
        own_row(s, L, y, row);
        return row;
    };
    // From 256x256 on, a sample of evenly spaced rows first (icons start with clear rows that
    // settle nothing); the whole picture for whatever it left open.
    constexpr uint32_t kSampleRows = 32;
    const uint32_t h = s.height;
    if (h > 2 * kSampleRows && uint64_t(s.width) * h >= (uint64_t(1) << 16)) {
        for (uint32_t k = 0; k < kSampleRows && f.open(channels, wide); ++k) {
            const uint32_t y = uint32_t(uint64_t(k) * h / kSampleRows + h / (2 * kSampleRows));
            look_at_row(row_at(y), s.width, channels, wide, blue_first, f);
        }
    }
    uint32_t before_key = 0;  // rows whose opaque pixels were looked at before the key was known
    const size_t surface_bytes = size_t(s.width) * channels;  // a blue-first row's
    for (uint32_t y = 0; y < h && f.open(channels, wide); ++y) {
        // A row the same as the one above, looked at just before, adds no fact: every fact is
        // one that each pixel keeps or adds to.
        if (blue_first && y > 0 && std::memcmp(s.row(y), s.row(y - 1), surface_bytes) == 0)
            continue;
        const bool had_key = f.key.found;
        look_at_row(row_at(y), s.width, channels, wide, blue_first, f);
        if (!had_key && f.key.found) before_key = y + 1;
    }
    f.settle_gray();
    for (uint32_t y = 0; y < before_key && f.key.possible; ++y)
        look_for_key(row_at(y), s.width, wide, f.key);
    if (blue_first && f.key.found) std::swap(f.key.colour[0], f.key.colour[2]);
    const bool opaque = channels != 4 || f.opaque;
    const bool gray = channels == 1 || f.gray;
    const bool eight_bit = !wide || f.eight_bit;
    const Choice choice = choose_layout(opaque, gray, eight_bit, gray ? f.fits : 0,
                                        palette ? &f.colours : nullptr, f.key);
    const uint8_t old_type = L.color_type, old_depth = L.bit_depth;
    set_written_layout(s, choice.color_type, choice.depth, L);
    if (choice.color_type == old_type && choice.depth == old_depth) {
        L.reduction = Reduction::None;
        return;
    }
    L.narrow = wide && eight_bit;
    if (choice.color_type == kPngPalette) {
        L.reduction = Reduction::Colours;
        const uint32_t n = f.colours.count;
        std::copy(f.colours.list, f.colours.list + n, L.palette);
        sort_palette(L.palette, n);
        L.palette_entries = n;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = L.palette[i];
            uint32_t k = colour_slot(c);
            while (L.colour_used[k]) k = (k + 1) & 511u;
            L.colour_used[k] = true;
            L.colour_keys[k] = c;
            L.colour_index[k] = static_cast<uint8_t>(i);
        }
        return;
    }
    // Opaque 32-bit pixels are read as 32-bit RGB: the same bytes less the alpha.
    if (choice.color_type == kPngRgb && choice.depth == 8 && !choice.keyed &&
        (L.kind == RowKind::Bgra32 || L.kind == RowKind::Pbgra32)) {
        L.kind = RowKind::Bgrx32;
        L.own_channels = 3;
        L.own_row_bytes = size_t(s.width) * 3;
        L.reduction = Reduction::None;
        return;
    }
    L.reduction = Reduction::Samples;
    switch (choice.color_type) {
    case kPngGray: L.picked = 1; break;
    case kPngGrayAlpha:
        L.picked = 2;
        L.pick[1] = 3;
        break;
    case kPngRgb: L.picked = 3; break;
    default: L.picked = 4; break;
    }
    if (choice.keyed) set_key(f.key, wide, L);
}

void png_row(const Surface &s, const PngLayout &L, uint32_t y, uint8_t *own, uint8_t *out) {
    if (L.reduction == Reduction::None) {
        own_row(s, L, y, out);
        return;
    }
    const uint32_t w = s.width;
    const uint32_t depth = L.bit_depth;
    if (L.reduction == Reduction::Indices) {
        const uint8_t *in = s.row(y);
        const uint32_t own_depth = L.own_depth;
        uint8_t *values = depth == 8 ? out : own;
        for (uint32_t x = 0; x < w; ++x) values[x] = L.index_map[unpacked_index(in, x, own_depth)];
        if (depth < 8) pack_samples(values, w, depth, out);
        return;
    }
    // Gray from 8-bit blue-first rows: the green byte of each pixel straight from the surface
    // (R = G = B), without turning the row around first.
    const bool bgr = L.kind == RowKind::Bgr24 || L.kind == RowKind::Bgrx32 ||
                     L.kind == RowKind::Bgra32;
    if (bgr && L.reduction == Reduction::Samples && L.picked == 1 && depth <= 8) {
        const uint8_t *in = s.row(y);
        const size_t bpp = L.kind == RowKind::Bgr24 ? 3 : 4;
        uint8_t *values = depth == 8 ? out : own;
        second_bytes(in, bpp, values, w);
        if (depth < 8) {
            const uint32_t scale = 255u / ((1u << depth) - 1);
            for (uint32_t x = 0; x < w; ++x) values[x] = static_cast<uint8_t>(values[x] / scale);
            pack_samples(values, w, depth, out);
        }
        return;
    }
    own_row(s, L, y, own);
    const uint32_t channels = L.own_channels;
    const size_t step = L.own_depth == 16 ? 2 : 1;
    const size_t pixel = channels * step;
    if (L.reduction == Reduction::Colours) {
        uint8_t *values = depth == 8 ? out : own;
        uint32_t last = 0, last_index = 0;
        bool has_last = false;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = own + x * pixel;
            const uint32_t r = p[0];
            const uint32_t g = channels >= 3 ? p[step] : r;
            const uint32_t b = channels >= 3 ? p[2 * step] : r;
            const uint32_t a = channels == 4 ? p[3 * step] : 255u;
            const uint32_t c = (a << 24) | (r << 16) | (g << 8) | b;
            if (!has_last || c != last) {
                uint32_t k = colour_slot(c);
                while (L.colour_keys[k] != c) k = (k + 1) & 511u;  // every colour is there
                last = c;
                last_index = L.colour_index[k];
                has_last = true;
            }
            values[x] = static_cast<uint8_t>(last_index);  // `own` is read ahead of it
        }
        if (depth < 8) pack_samples(values, w, depth, out);
        return;
    }
    // Samples: the picked channels, cut to 8 bits, gray packed below 8.
    const uint32_t picked = L.picked;
    if (depth == 16) {
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < picked; ++k)
                std::memcpy(out + (size_t(x) * picked + k) * 2, own + x * pixel + L.pick[k] * 2, 2);
        return;
    }
    uint8_t *values = depth == 8 ? out : own;
    for (uint32_t x = 0; x < w; ++x)
        for (uint32_t k = 0; k < picked; ++k)
            values[size_t(x) * picked + k] = own[x * pixel + L.pick[k] * step];
    if (depth < 8) {
        const uint32_t scale = 255u / ((1u << depth) - 1);
        for (uint32_t x = 0; x < w; ++x) values[x] = static_cast<uint8_t>(values[x] / scale);
        pack_samples(values, w, depth, out);
    }
}

}  // namespace vt
