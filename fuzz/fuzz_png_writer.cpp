// Pictures made from the input's bytes in every pixel format, encoded as a file's PNG is (the
// smallest layout that holds the pixels) and to a stream (the picture's own layout), then read
// back by libspng: each must give exactly the picture of the source, the file in a colour type
// no wider than the pixels need.
//
// Input: format, width - 1, height - 1, a mode byte, a colour count - 1, a steps byte, then the
// bytes the pixels are drawn from (used round and round). Mode bits 0-1: raw memory, few colours,
// gray, few grays; bits 2-3: alpha as drawn, opaque, opaque but one pixel, only clear or opaque;
// bit 4: 16-bit samples are multiples of 257; bit 5: one pixel leaves the rule (a colour
// not among the few, or green off gray, by the least step the format keeps); bit 6: 256 more
// colours; bit 7: four times the width, so that 32-bit rows reach the size where the filter
// and the compressor are chosen on samples. Steps bits 0-1: colour samples as drawn, or kept to
// 16, 4 or 2 levels of 8 bits (multiples of 17, 85 or 255), the values that lower depths hold;
// bit 2: past the input's end, noise from a generator it seeds instead of the input again; bit
// 3: drawn pixels a small step from the one before (a photo's rows).
#include "fuzz_common.h"

#include <spng.h>
#include <veltrane_platform.h>

#include <algorithm>
#include <vector>

namespace {

using fuzz::check;

constexpr PixelFormat kFormats[] = {PixelFormat1bppIndexed,   PixelFormat4bppIndexed,
                                    PixelFormat8bppIndexed,   PixelFormat16bppGrayScale,
                                    PixelFormat16bppRGB555,   PixelFormat16bppRGB565,
                                    PixelFormat16bppARGB1555, PixelFormat24bppRGB,
                                    PixelFormat32bppRGB,      PixelFormat32bppARGB,
                                    PixelFormat32bppPARGB,    PixelFormat48bppRGB,
                                    PixelFormat64bppARGB,     PixelFormat64bppPARGB};
constexpr size_t kHeader = 6;
constexpr uint32_t kLevelSteps[4] = {0, 17, 85, 255};

CLSID png_encoder() {
    for (const fuzz::Encoder &e : fuzz::encoders())
        if (e.png) return e.clsid;
    std::abort();
}

// The input's pixel bytes (zeros when there are none), then past their end the same again, or
// noise from a generator they seed (a photo's rows repeat little, which bytes used round and
// round cannot show).
struct Bytes {
    const uint8_t *p;
    size_t n;
    bool noise;
    size_t at = 0;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint8_t next() {
        if (n == 0) return 0;
        if (at < n) {
            state = (state ^ p[at]) * 0x100000001B3ull;
            return p[at++];
        }
        if (!noise) return p[at++ % n];
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint8_t>(state >> 24);
    }
    uint16_t next16() { return static_cast<uint16_t>(next() | next() << 8); }
    uint32_t next32() { return next16() | uint32_t(next16()) << 16; }
};

// A straight BGRA pixel with 16-bit samples.
struct Pixel {
    uint16_t c[4];  // blue, green, red, alpha
};

bool is_16_bit(PixelFormat f) {
    return f == PixelFormat16bppGrayScale || f == PixelFormat48bppRGB ||
           f == PixelFormat64bppARGB || f == PixelFormat64bppPARGB;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The harness's own loops run for every pixel; their branches would only crowd the fuzzer's
// coverage and slow it, so they are left out of it.
#if defined(__clang__)
#define HARNESS __attribute__((no_sanitize("coverage")))
#else
#define HARNESS
#endif

// One pixel into the format's memory at bit `x * bits` of `row`.
HARNESS void store(PixelFormat f, const Pixel &px, uint8_t *row, uint32_t x) {
    const uint32_t b = px.c[0], g = px.c[1], r = px.c[2], a = px.c[3];
    const uint32_t b8 = b >> 8, g8 = g >> 8, r8 = r >> 8, a8 = a >> 8;
    switch (f) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed: {
        const uint32_t bits = f == PixelFormat1bppIndexed ? 1 : 4;
        const uint32_t index = r8 & ((1u << bits) - 1), bit = x * bits;
        const uint32_t shift = 8 - bits - bit % 8;
        row[bit / 8] =
            static_cast<uint8_t>((row[bit / 8] & ~(((1u << bits) - 1) << shift)) | index << shift);
        break;
    }
    case PixelFormat8bppIndexed: row[x] = static_cast<uint8_t>(r8); break;
    case PixelFormat16bppGrayScale: put16(row + 2 * x, r); break;
    case PixelFormat16bppRGB555:
        put16(row + 2 * x, (r8 >> 3) << 10 | (g8 >> 3) << 5 | b8 >> 3);
        break;
    case PixelFormat16bppRGB565:
        put16(row + 2 * x, (r8 >> 3) << 11 | (g8 >> 2) << 5 | b8 >> 3);
        break;
    case PixelFormat16bppARGB1555:
        put16(row + 2 * x, (a8 >> 7) << 15 | (r8 >> 3) << 10 | (g8 >> 3) << 5 | b8 >> 3);
        break;
    case PixelFormat24bppRGB:
        row[3 * x] = static_cast<uint8_t>(b8);
        row[3 * x + 1] = static_cast<uint8_t>(g8);
        row[3 * x + 2] = static_cast<uint8_t>(r8);
        break;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB: {
        // The unused byte of 32bppRGB holds the alpha drawn: the encoder must not read it.
        const bool pre = f == PixelFormat32bppPARGB;
        row[4 * x] = static_cast<uint8_t>(pre ? (b8 * a8 + 127) / 255 : b8);
        row[4 * x + 1] = static_cast<uint8_t>(pre ? (g8 * a8 + 127) / 255 : g8);
        row[4 * x + 2] = static_cast<uint8_t>(pre ? (r8 * a8 + 127) / 255 : r8);
        row[4 * x + 3] = static_cast<uint8_t>(a8);
        break;
    }
    case PixelFormat48bppRGB:
        for (int k = 0; k < 3; ++k) put16(row + 6 * x + 2 * k, px.c[k]);
        break;
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB: {
        const bool pre = f == PixelFormat64bppPARGB;
        for (int k = 0; k < 3; ++k)
            put16(row + 8 * x + 2 * k, pre ? (px.c[k] * a + 32767) / 65535 : px.c[k]);
        put16(row + 8 * x + 6, a);
        break;
    }
    default: std::abort();
    }
}

// The source as straight RGBA with 16-bit samples: its own samples for the 16-bit formats
// (premultiplied ones divided back: c * 65535 / a, rounded, at most 65535, 0 where a = 0), a
// 32bppARGB lock, times 257, for the others.
HARNESS std::vector<uint16_t> reference(GpBitmap *bitmap, PixelFormat f, const uint8_t *mem,
                                        int stride, UINT w, UINT h) {
    std::vector<uint16_t> out(size_t(w) * h * 4);
    auto le16 = [](const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); };
    if (is_16_bit(f)) {
        for (UINT y = 0; y < h; ++y) {
            const uint8_t *row = mem + size_t(y) * size_t(stride);
            for (UINT x = 0; x < w; ++x) {
                uint16_t *o = &out[(size_t(y) * w + x) * 4];
                if (f == PixelFormat16bppGrayScale) {
                    o[0] = o[1] = o[2] = le16(row + 2 * x);
                    o[3] = 65535;
                    continue;
                }
                const size_t bpp = f == PixelFormat48bppRGB ? 6 : 8;
                const uint8_t *p = row + bpp * x;
                const uint32_t a = bpp == 8 ? le16(p + 6) : 65535;
                for (int k = 0; k < 3; ++k) {
                    uint32_t c = le16(p + 4 - 2 * k);  // BGR to RGB
                    if (f == PixelFormat64bppPARGB)
                        c = a == 0 ? 0 : std::min<uint32_t>(65535, (c * 65535 + a / 2) / a);
                    o[k] = static_cast<uint16_t>(c);
                }
                o[3] = static_cast<uint16_t>(a);
            }
        }
        return out;
    }
    GpRect all = {0, 0, INT(w), INT(h)};
    BitmapData locked = {};
    check(GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &locked) == Ok);
    for (UINT y = 0; y < h; ++y) {
        const auto *p = static_cast<const uint8_t *>(locked.Scan0) + ptrdiff_t(y) * locked.Stride;
        for (UINT x = 0; x < w; ++x)
            for (UINT k = 0; k < 4; ++k)  // BGRA to RGBA
                out[(size_t(y) * w + x) * 4 + k] =
                    static_cast<uint16_t>(p[4 * x + (k == 3 ? 3 : 2 - k)] * 257);
    }
    check(GdipBitmapUnlockBits(bitmap, &locked) == Ok);
    return out;
}

// What the pixels need: whether all are opaque, all gray, more than 256 colours, all 16-bit
// samples multiples of 257, and the fewest bits a gray sample takes.
struct Needs {
    bool opaque = true, gray = true, many = false, multiples = true;
    uint32_t gray_depth = 1;
};

HARNESS Needs needs_of(const std::vector<uint16_t> &px) {
    Needs n;
    // The colours seen, up to 257, in a table probed in turn.
    constexpr size_t kSlots = 1024;
    std::vector<uint64_t> slot(kSlots);
    std::vector<bool> used(kSlots);
    size_t colours = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
        const uint16_t r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
        n.opaque &= a == 65535;
        n.gray &= r == g && g == b;
        for (size_t k = 0; k < 4; ++k) n.multiples &= px[i + k] % 257 == 0;
        // Its 8-bit value in the steps of 1, 2 or 4 bits: 0 and 255, multiples of 85, of 17.
        const uint32_t v = r / 257u;
        const uint32_t depth = v == 0 || v == 255 ? 1 : v % 85 == 0 ? 2 : v % 17 == 0 ? 4 : 8;
        n.gray_depth = std::max(n.gray_depth, depth);
        if (n.many) continue;
        const uint64_t key = uint64_t(r) << 48 | uint64_t(g) << 32 | uint64_t(b) << 16 | a;
        size_t h = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 54);
        while (used[h] && slot[h] != key) h = (h + 1) % kSlots;
        if (!used[h]) {
            used[h] = true;
            slot[h] = key;
            n.many = ++colours > 256;
        }
    }
    return n;
}

// How a PNG was written: for a file (the smallest layout the pixels allow) or to a stream (the
// picture's own layout).
enum class Written { File, Stream };

// libspng reads the PNG whole; it must hold exactly `want`, a file in a layout the pixels allow.
void check_png(const std::vector<uint8_t> &png, const std::vector<uint16_t> &want, UINT w, UINT h,
               bool wide_source, Written written) {
    spng_ctx *ctx = spng_ctx_new(0);
    check(ctx != nullptr);
    check(spng_set_png_buffer(ctx, png.data(), png.size()) == 0);
    spng_ihdr ihdr = {};
    check(spng_get_ihdr(ctx, &ihdr) == 0);
    check(ihdr.width == w && ihdr.height == h && ihdr.interlace_method == 0);
    size_t size = 0;
    check(spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0);
    check(size == want.size() * 2);
    std::vector<uint16_t> got(want.size());
    check(spng_decode_image(ctx, got.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0);
    check(got == want);
    if (written == Written::Stream) {
        spng_ctx_free(ctx);
        return;
    }

    const Needs n = needs_of(want);
    const uint8_t ct = ihdr.color_type;
    spng_trns trns = {};
    const bool has_trns = spng_get_trns(ctx, &trns) == 0;
    if (n.opaque)
        check(ct != SPNG_COLOR_TYPE_GRAYSCALE_ALPHA && ct != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA &&
              !has_trns);
    if (n.gray) check(ct != SPNG_COLOR_TYPE_TRUECOLOR && ct != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    if (n.many) check(ct != SPNG_COLOR_TYPE_INDEXED);
    if (!wide_source || n.multiples) check(ihdr.bit_depth <= 8);
    // Gray at the smallest depth whose steps hold every value.
    if (ct == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8)
        check(ihdr.bit_depth == n.gray_depth);
    if (ct == SPNG_COLOR_TYPE_INDEXED) {
        // The palette holds the colours used, at the smallest depth that indexes them.
        spng_plte plte = {};
        check(spng_get_plte(ctx, &plte) == 0 && plte.n_entries >= 1);
        const uint32_t depth = plte.n_entries <= 2    ? 1
                               : plte.n_entries <= 4  ? 2
                               : plte.n_entries <= 16 ? 4
                                                      : 8;
        check(ihdr.bit_depth == depth);
    }
    spng_ctx_free(ctx);
}

// The picture the input describes, into `mem` (rows of `stride` bytes in format f).
HARNESS void draw_picture(const uint8_t *data, size_t size, PixelFormat f, UINT w, UINT h,
                          int stride, std::vector<uint8_t> &mem) {
    const uint8_t mode = data[3];
    const uint32_t few = 1u + data[4] + (mode & 0x40 ? 256u : 0u);
    const uint32_t level_step = kLevelSteps[data[5] & 3];
    Bytes in = {data + kHeader, size - kHeader, (data[5] & 4) != 0};
    const bool smooth = (data[5] & 8) != 0;

    const uint32_t content = mode & 3, alpha = (mode >> 2) & 3;
    const bool multiples = (mode & 0x10) != 0 || !is_16_bit(f), off_rule = (mode & 0x20) != 0;
    if (content == 0) {
        for (uint8_t &b : mem) b = in.next();
    } else {
        const bool gray = content >= 2, listed = content != 2;
        auto draw = [&](Pixel &p) {
            for (uint16_t &c : p.c) c = in.next16();
            if (gray) p.c[0] = p.c[1] = p.c[2];
        };
        std::vector<Pixel> colours(listed ? few : 0);
        for (Pixel &p : colours) draw(p);
        const size_t pixels = size_t(w) * h, odd = pixels > 1 ? in.next32() % pixels : 0;
        Pixel last = {};
        for (size_t i = 0; i < pixels; ++i) {
            Pixel p;
            if (listed) {  // the first pixels show every colour, the rest pick any
                p = colours[i < colours.size() ? i : in.next16() % colours.size()];
            } else {
                draw(p);
                if (smooth) {
                    // At most 8 steps of 8 bits away from the pixel before, as in a photo.
                    for (size_t k = 0; k < 4; ++k)
                        p.c[k] = static_cast<uint16_t>(last.c[k] +
                                                       static_cast<int16_t>(p.c[k]) / 4096 * 256);
                    if (gray) p.c[0] = p.c[1] = p.c[2];
                }
                last = p;
            }
            if (multiples)
                for (uint16_t &c : p.c) c = static_cast<uint16_t>((c >> 8) * 257);
            if (level_step)
                for (int k = 0; k < 3; ++k) {
                    const uint32_t v = ((p.c[k] >> 8) + level_step / 2) / level_step * level_step;
                    p.c[k] = static_cast<uint16_t>(v * 257);
                }
            if (alpha == 1 || alpha == 2) p.c[3] = 65535;
            if (alpha == 2 && i == odd) p.c[3] = multiples ? 254 * 257 : 65534;
            if (alpha == 3) p.c[3] = p.c[3] & 0x8000 ? 65535 : 0;
            if (off_rule && i == odd) {
                // One step of the samples the format keeps: a 16-bit one leaves 8 bits too.
                const uint16_t step = is_16_bit(f) ? 1 : 257;
                p.c[1] = static_cast<uint16_t>(p.c[1] + step);
                if (listed) p.c[2] = static_cast<uint16_t>(p.c[2] ^ (step << 7));
            }
            store(f, p, mem.data() + (i / w) * size_t(stride), static_cast<uint32_t>(i % w));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeader || size > (1u << 16)) return 0;
    ULONG_PTR token = 0;
    GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
    check(GdiplusStartup(&token, &input, nullptr) == Ok);
    static const CLSID png = png_encoder();

    const PixelFormat f = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
    const UINT w = (1u + data[1]) * (data[3] & 0x80 ? 4u : 1u), h = 1u + data[2];
    const int stride = static_cast<int>((uint64_t(w) * GetPixelFormatSize(f) + 31) / 32 * 4);
    std::vector<uint8_t> mem(size_t(stride) * h);
    draw_picture(data, size, f, w, h, stride, mem);

    GpBitmap *bitmap = nullptr;
    check(GdipCreateBitmapFromScan0(INT(w), INT(h), stride, f, mem.data(), &bitmap) == Ok);
    const std::vector<uint16_t> want = reference(bitmap, f, mem.data(), stride, w, h);
    int status = -1;
    std::vector<uint8_t> png_bytes(size_t(w) * h * 8 * 2 + 4096);
    const size_t n =
        vt_diag_encode_for_file(bitmap, &png, png_bytes.data(), png_bytes.size(), &status);
    check(status == Ok && n > 0 && n <= png_bytes.size());
    png_bytes.resize(n);
    check_png(png_bytes, want, w, h, is_16_bit(f), Written::File);
    IStream *stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    check(stream != nullptr);
    check(GdipSaveImageToStream(bitmap, stream, &png, nullptr) == Ok);
    check_png(fuzz::contents(stream), want, w, h, is_16_bit(f), Written::Stream);
    stream->Release();
    GdipDisposeImage(bitmap);
    GdiplusShutdown(token);
    for (int kind = 0; vt_diag_live_kind_name(kind); ++kind) check(vt_diag_live_count(kind) == 0);
    return 0;
}
