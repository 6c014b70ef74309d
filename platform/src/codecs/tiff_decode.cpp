// TIFF through libtiff, from memory: the first page, strips or tiles, any compression libtiff
// offers. Gray, palette, RGB and CMYK samples of 1 to 16 bits, with or without alpha, are read
// here at their own depth; other photometric kinds (YCbCr, CIE L*a*b*, LogLuv, ...) and
// compressions whose codec decides the samples itself (old-style JPEG) go
// through libtiff's RGBA reader. The Orientation tag is not applied: rows come as stored. Every
// strip or tile is decoded at load, so a load that succeeds has read all of the page's data.
#include "codecs/codecs.h"
#include "support/bytes.h"
#include "support/owner.h"
#include "support/pixel_math.h"
#include "support/switches.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace vt {
namespace {

// libtiff's own allocations (directory arrays, strip buffers of its RGBA reader).
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t(1) << 30;
constexpr uint16_t kMaxSamples = 32;

struct Source {
    ByteView bytes;
    uint64_t pos = 0;
};

tmsize_t read_proc(thandle_t h, void *buf, tmsize_t size) {
    auto *s = static_cast<Source *>(h);
    if (size <= 0 || s->pos >= s->bytes.size) return 0;
    const uint64_t n = std::min<uint64_t>(uint64_t(size), s->bytes.size - s->pos);
    std::memcpy(buf, s->bytes.data + s->pos, size_t(n));
    s->pos += n;
    return tmsize_t(n);
}

tmsize_t write_proc(thandle_t, void *, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    auto *s = static_cast<Source *>(h);
    uint64_t base = 0;
    switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s->pos; break;
    case SEEK_END: base = s->bytes.size; break;
    default: return toff_t(-1);
    }
    // Offsets come as unsigned; a "negative" one wraps and is refused by the range check.
    if (off > UINT64_MAX - base) return toff_t(-1);
    const uint64_t to = base + off;
    if (to > (uint64_t(1) << 62)) return toff_t(-1);
    s->pos = to;
    return to;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source *>(h)->bytes.size; }
// The bytes are in memory already, so libtiff reads them in place. Its RGBA reader needs that
// too: from an unmapped file it refuses uncompressed tiles ("Invalid tile byte count").
int map_proc(thandle_t h, void **base, toff_t *size) {
    const ByteView bytes = static_cast<Source *>(h)->bytes;
    // libtiff only reads a mapped file (open without "w").
    *base = const_cast<uint8_t *>(bytes.data);
    *size = bytes.size;
    return 1;
}
void unmap_proc(thandle_t, void *, toff_t) {}

// What libtiff reported on one handle. Warnings while pixels are decoded mean guessed or
// padded data (a JPEG strip cut short, a fax page ending early) and fail the load.
struct Messages {
    bool decoding = false;
    bool broken_data = false;
    bool extra_samples_added = false;  // the directory gave no ExtraSamples for extra channels
};

// Every message goes to the handle's own handlers, so the process-wide ones are never reached.
int on_error(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Warnings while decoding that say nothing about the pixels: an LZW strip without its end code
// still held every row; the old-style JPEG codec calls itself deprecated at every setup, and
// takes the subsampling from the JPEG data when the tag disagrees (libjpeg's own warnings
// about that data still fail the load).
bool harmless_while_decoding(const char *fmt) {
    static const char *const kHarmless[] = {
        "not terminated with EOI code",
        "old-style JPEG compression",
        "assuming subsampling inside JPEG data is correct",
    };
    for (const char *h : kHarmless)
        if (std::strstr(fmt, h)) return true;
    return false;
}

int on_warning(TIFF *, void *user, const char *, const char *fmt, va_list) {
    auto *m = static_cast<Messages *>(user);
    if (!m || !fmt) return 1;
    if (std::strstr(fmt, "Defining non-color channels as ExtraSamples")) {
        m->extra_samples_added = true;
    } else if (m->decoding && !harmless_while_decoding(fmt)) {
        m->broken_data = true;
    }
    return 1;
}

// Compressions whose decoded strips hold the samples as the tags describe them, which the
// direct reader takes apart. Any other (old-style JPEG, whose codec takes the colour space and
// subsampling from the JPEG data rather than the tags, or a codec added later) goes to
// libtiff's RGBA reader.
bool decodes_to_stored_samples(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_JPEG:
    case COMPRESSION_NEXT:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_THUNDERSCAN:
    case COMPRESSION_PIXARLOG:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_JBIG:
    case COMPRESSION_LERC:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
    case COMPRESSION_WEBP: return true;
    default: return false;
    }
}

// What each sample of a pixel becomes in the output.
enum class Role : uint8_t {
    Skip,
    Gray,
    Index,
    Red,
    Green,
    Blue,
    Alpha,
    Cyan,
    Magenta,
    Yellow,
    Black
};

// Ink (CMYK) samples are turned into RGB as each pixel's black sample comes (put_ink).
enum class Out : uint8_t {
    Gray1,
    Gray4,
    Gray8,
    Gray16,
    Index1,
    Index4,
    Index8,
    Color8,
    Color16,
    Ink
};

struct Plan {
    uint32_t width = 0, height = 0;
    uint32_t bps = 0;
    uint16_t spp = 0;
    bool separate = false;
    bool invert = false;      // min-is-white
    bool associated = false;  // alpha premultiplied in the file
    Out out = Out::Gray8;
    PixelFormat format = PixelFormatUndefined;
    uint32_t pixel_bytes = 0;  // Color8 / Color16 outputs
    Role roles[kMaxSamples] = {};
    std::vector<ARGB> palette;  // palette images, for Index* and palette lookups
};

// One sample of a decoded row: 8 and 16 bits come as bytes and host-order words, other
// depths as an MSB-first bit stream.
inline uint32_t sample_at(const uint8_t *row, size_t index, uint32_t bps) {
    if (bps == 8) return row[index];
    if (bps == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return v;
    }
    const size_t bit = index * bps;
    const uint8_t *p = row + bit / 8;
    const uint32_t skip = uint32_t(bit % 8);
    const uint32_t nbytes = (skip + bps + 7) / 8;
    uint32_t acc = 0;
    for (uint32_t i = 0; i < nbytes; ++i) acc = (acc << 8) | p[i];
    return (acc >> (nbytes * 8 - skip - bps)) & ((1u << bps) - 1);
}

// Bits an index takes in an output of one gray or index sample a pixel; 0 for the others.
uint32_t index_bits(Out out) {
    switch (out) {
    case Out::Gray1:
    case Out::Index1: return 1;
    case Out::Gray4:
    case Out::Index4: return 4;
    case Out::Gray8:
    case Out::Index8: return 8;
    default: return 0;
    }
}

// Ink amounts (0 = none) to RGB, the naive way every common reader does without a profile.
// Cyan, magenta and yellow wait in the pixel's three bytes; black, the last sample of a pixel
// in the file's order (and the last plane), turns them into blue, green and red in place.
void put_ink(uint8_t *px, uint32_t ink, uint8_t amount) {
    if (ink < 3) {
        px[ink] = amount;
        return;
    }
    const uint32_t nk = 255u - amount;
    const uint8_t c = px[0], m = px[1], y = px[2];
    px[0] = static_cast<uint8_t>(nk - mul_div255(y, nk));
    px[1] = static_cast<uint8_t>(nk - mul_div255(m, nk));
    px[2] = static_cast<uint8_t>(nk - mul_div255(c, nk));
}

// Writes `count` pixels of decoded samples into an output row from column x0. A contiguous
// row holds every sample of a pixel together (first_sample 0, per_pixel spp); a plane of a
// separated image holds one sample (first_sample the plane, per_pixel 1).
void put_run(const Plan &p, const uint8_t *src, uint32_t count, uint32_t per_pixel,
             uint32_t first_sample, uint8_t *out, uint32_t x0) {
    const uint32_t max = (1u << p.bps) - 1;
    // The common case of 8-bit interleaved RGB or RGBA, without a call a sample.
    if (p.bps == 8 && p.out == Out::Color8 && per_pixel == p.spp && p.roles[0] == Role::Red) {
        const bool alpha = p.pixel_bytes == 4;
        uint8_t *px = out + size_t(x0) * p.pixel_bytes;
        for (uint32_t i = 0; i < count; ++i, src += per_pixel, px += p.pixel_bytes) {
            px[0] = src[2];
            px[1] = src[1];
            px[2] = src[0];
            if (alpha) px[3] = src[3];
        }
        return;
    }
    // One gray or index sample a pixel at the output's own depth: the bytes are the pixels
    // (min-is-white flips every bit), so a picture of 2^28 pixels costs a copy, not 2^28 calls.
    const uint32_t out_bits = index_bits(p.out);
    if (per_pixel == 1 && out_bits == p.bps && p.roles[first_sample] == Role::Gray &&
        (uint64_t(x0) * p.bps) % 8 == 0) {
        const uint64_t bits = uint64_t(count) * p.bps;
        const size_t whole = size_t(bits / 8);
        uint8_t *d = out + size_t(uint64_t(x0) * p.bps / 8);
        const uint8_t flip = p.invert ? 0xFF : 0;
        for (size_t k = 0; k < whole; ++k) d[k] = static_cast<uint8_t>(src[k] ^ flip);
        if (bits % 8) {
            const auto keep = static_cast<uint8_t>(0xFF00u >> (bits % 8));
            d[whole] = static_cast<uint8_t>((d[whole] & ~keep) | ((src[whole] ^ flip) & keep));
        }
        return;
    }
    if (per_pixel == 1 && p.bps == 16 && p.out == Out::Gray16 &&
        p.roles[first_sample] == Role::Gray) {
        uint8_t *d = out + 2 * size_t(x0);
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t v;
            std::memcpy(&v, src + 2 * size_t(i), 2);
            put_le16(d + 2 * size_t(i), p.invert ? 65535u - v : v);
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = x0 + i;
        for (uint32_t j = 0; j < per_pixel; ++j) {
            const Role role = p.roles[first_sample + j];
            if (role == Role::Skip) continue;
            uint32_t v = sample_at(src, size_t(i) * per_pixel + j, p.bps);
            if (role == Role::Gray && p.invert) v = max - v;
            switch (p.out) {
            case Out::Gray1:
            case Out::Gray4:
            case Out::Index1:
            case Out::Index4:
            case Out::Index8: or_packed_index(out, x, index_bits(p.out), v); break;
            case Out::Gray8: out[x] = static_cast<uint8_t>(rescale(v, max, 255)); break;
            case Out::Gray16: put_le16(out + 2 * size_t(x), rescale(v, max, 65535)); break;
            case Out::Color8: {
                uint8_t *px = out + size_t(x) * p.pixel_bytes;
                if (role == Role::Index) {
                    put_le24(px, v < p.palette.size() ? p.palette[v] : 0xFF000000u);
                    break;
                }
                const auto v8 = static_cast<uint8_t>(rescale(v, max, 255));
                switch (role) {
                case Role::Gray: px[0] = px[1] = px[2] = v8; break;
                case Role::Red: px[2] = v8; break;
                case Role::Green: px[1] = v8; break;
                case Role::Blue: px[0] = v8; break;
                case Role::Alpha: px[3] = v8; break;
                default: break;
                }
                break;
            }
            case Out::Ink: {
                // 16-bit ink keeps its high byte.
                const uint8_t v8 = p.bps == 16 ? high_byte(v)
                                               : static_cast<uint8_t>(rescale(v, max, 255));
                put_ink(out + 3 * size_t(x), uint32_t(role) - uint32_t(Role::Cyan), v8);
                break;
            }
            case Out::Color16: {
                uint8_t *px = out + size_t(x) * p.pixel_bytes;
                const uint32_t v16 = rescale(v, max, 65535);
                switch (role) {
                case Role::Gray:
                    put_le16(px, v16);
                    put_le16(px + 2, v16);
                    put_le16(px + 4, v16);
                    break;
                case Role::Red: put_le16(px + 4, v16); break;
                case Role::Green: put_le16(px + 2, v16); break;
                case Role::Blue: put_le16(px, v16); break;
                case Role::Alpha: put_le16(px + 6, v16); break;
                default: break;
                }
                break;
            }
            }
        }
    }
}

void unpremultiply_surface(Surface &s) {
    for (uint32_t y = 0; y < s.height; ++y) {
        uint8_t *px = s.row(y);
        if (s.format == PixelFormat32bppARGB) {
            for (uint32_t x = 0; x < s.width; ++x, px += 4) {
                const uint32_t a = px[3];
                if (a == 255) continue;
                for (int k = 0; k < 3; ++k) px[k] = static_cast<uint8_t>(unpremultiply(px[k], a));
            }
        } else if (s.format == PixelFormat64bppARGB) {
            for (uint32_t x = 0; x < s.width; ++x, px += 8) {
                const uint32_t a = le16(px + 6);
                if (a == 65535) continue;
                for (int k = 0; k < 3; ++k)
                    put_le16(px + 2 * k, unpremultiply(le16(px + 2 * k), a, 65535));
            }
        }
    }
}

// The colour map as ARGB. Maps whose entries all fit in 8 bits were written unscaled by old
// writers; the rest hold 16-bit values.
Status read_colormap(TIFF *tif, uint32_t bps, std::vector<ARGB> &palette) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return GenericError;
    const size_t n = size_t(1) << bps;
    bool eight_bit = true;
    for (size_t i = 0; i < n && eight_bit; ++i)
        if (r[i] > 255 || g[i] > 255 || b[i] > 255) eight_bit = false;
    const int shift = eight_bit ? 0 : 8;
    try {
        palette.resize(n);
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    }
    for (size_t i = 0; i < n; ++i)
        palette[i] = 0xFF000000u | (ARGB(r[i] >> shift) << 16) | (ARGB(g[i] >> shift) << 8) |
                     ARGB(b[i] >> shift);
    return Ok;
}

// A plan for the samples this file reads directly; UnknownImageFormat sends it to the RGBA
// reader instead.
Status make_plan(TIFF *tif, const Messages &messages, Plan &p) {
    uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
             sample_format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return GenericError;
    if (!decodes_to_stored_samples(compression)) return UnknownImageFormat;
    if (spp == 0 || spp > kMaxSamples) return UnknownImageFormat;
    if (bps == 0 || bps > 16 || sample_format != SAMPLEFORMAT_UINT) return UnknownImageFormat;

    uint16_t colour = 0;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: colour = 1; break;
    case PHOTOMETRIC_PALETTE:
        if (bps > 8) return UnknownImageFormat;
        colour = 1;
        break;
    case PHOTOMETRIC_RGB: colour = 3; break;
    case PHOTOMETRIC_SEPARATED: {
        uint16_t inkset = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
        if (inkset != INKSET_CMYK) return UnknownImageFormat;
        colour = 4;
        break;
    }
    case PHOTOMETRIC_YCBCR:
        // libjpeg turns JPEG-compressed YCbCr into RGB; other YCbCr goes to the RGBA reader.
        if (compression != COMPRESSION_JPEG || planar != PLANARCONFIG_CONTIG || bps != 8)
            return UnknownImageFormat;
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return GenericError;
        colour = 3;
        break;
    default: return UnknownImageFormat;
    }
    if (spp < colour) return GenericError;

    uint16_t extra_count = 0;
    uint16_t *extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    bool alpha = false;
    if (spp > colour) {
        const uint16_t kind = (extra && extra_count > 0) ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
        if (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA) {
            alpha = true;
            p.associated = kind == EXTRASAMPLE_ASSOCALPHA;
        } else if (messages.extra_samples_added && photometric == PHOTOMETRIC_RGB && spp == 4) {
            // RGB with a fourth sample and no ExtraSamples: read as straight alpha, as
            // common readers do.
            alpha = true;
        }
    }

    p.bps = bps;
    p.spp = spp;
    p.separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    p.invert = photometric == PHOTOMETRIC_MINISWHITE;
    const bool deep = bps > 8;
    std::fill(std::begin(p.roles), std::end(p.roles), Role::Skip);
    if (alpha) p.roles[colour] = Role::Alpha;

    if (photometric == PHOTOMETRIC_PALETTE) {
        const Status st = read_colormap(tif, bps, p.palette);
        if (st != Ok) return st;
        if (alpha) {
            p.roles[0] = Role::Index;
            p.out = Out::Color8;
            p.format = PixelFormat32bppARGB;
            p.pixel_bytes = 4;
        } else {
            p.roles[0] = Role::Gray;  // the index itself
            p.out = bps == 1 ? Out::Index1 : bps <= 4 ? Out::Index4 : Out::Index8;
            p.format = bps == 1   ? PixelFormat1bppIndexed
                       : bps <= 4 ? PixelFormat4bppIndexed
                                  : PixelFormat8bppIndexed;
        }
        p.invert = false;
        return Ok;
    }
    if (colour == 1) {
        p.roles[0] = Role::Gray;
        if (alpha) {
            p.out = deep ? Out::Color16 : Out::Color8;
            p.format = deep ? PixelFormat64bppARGB : PixelFormat32bppARGB;
            p.pixel_bytes = deep ? 8 : 4;
            return Ok;
        }
        if (deep) {
            p.out = Out::Gray16;
            p.format = PixelFormat16bppGrayScale;
            return Ok;
        }
        switch (bps) {
        case 1:
            p.out = Out::Gray1;
            p.format = PixelFormat1bppIndexed;
            p.palette = gray_ramp(2);
            return Ok;
        case 4:
            p.out = Out::Gray4;
            p.format = PixelFormat4bppIndexed;
            p.palette = gray_ramp(16);
            return Ok;
        default:
            p.out = Out::Gray8;
            p.format = PixelFormat8bppIndexed;
            p.palette = gray_ramp(256);
            return Ok;
        }
    }
    if (colour == 4) {
        if (alpha) return UnknownImageFormat;
        for (int k = 0; k < 4; ++k) p.roles[k] = Role(uint32_t(Role::Cyan) + uint32_t(k));
        p.out = Out::Ink;
        p.format = PixelFormat24bppRGB;
        return Ok;
    }
    p.roles[0] = Role::Red;
    p.roles[1] = Role::Green;
    p.roles[2] = Role::Blue;
    p.out = deep ? Out::Color16 : Out::Color8;
    p.format = deep ? (alpha ? PixelFormat64bppARGB : PixelFormat48bppRGB)
                    : (alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB);
    p.pixel_bytes = (alpha ? 4u : 3u) * (deep ? 2u : 1u);
    return Ok;
}

// Every strip or tile lies inside the file: a cut file fails before the pixels are allocated.
uint32_t strile_count(TIFF *tif) {
    return TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
}

// An old-style JPEG page may keep its whole stream at JPEGInterchangeFormat and list no strips:
// libtiff's codec then reads the stream from there, within the file, and libjpeg checks it.
bool stream_at_interchange_format(TIFF *tif) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    uint64_t at = 0;
    return compression == COMPRESSION_OJPEG && TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &at) &&
           at != 0;
}

// libtiff fills the offsets and counts that a short or ignored tag lacks with zeros, and reads
// an uncompressed strip at its offset whatever its count: such strips are refused here.
Status check_striles(TIFF *tif, ByteView bytes, uint32_t expected) {
    const uint32_t n = strile_count(tif);
    if (n < expected) return GenericError;
    const bool stream_elsewhere = stream_at_interchange_format(tif);
    for (uint32_t i = 0; i < expected; ++i) {
        int offset_err = 0, count_err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &offset_err);
        const uint64_t count = TIFFGetStrileByteCountWithErr(tif, i, &count_err);
        const bool listed = !offset_err && !count_err && (offset != 0 || count != 0);
        if (!listed && stream_elsewhere) continue;
        if (offset_err || offset == 0 || offset >= bytes.size) return GenericError;
        if (count_err || count == 0 || count > bytes.size - offset) return GenericError;
    }
    return Ok;
}

// Strips and tiles are decoded whole into scratch of at most this many bytes; a longer strip is
// read a row at a time (libtiff decodes it in order), a larger tile is refused.
constexpr uint64_t kMaxStripBytes = kDecodeWorkingBytes / 2;

// Decodes every strip or tile, into the picture `out` or, when it is null, only to check it.
Status read_direct(TIFF *tif, ByteView bytes, Messages &messages, Plan &p, Surface *out) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    uint32_t tw = p.width, th = p.height;
    if (tiled) {
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th))
            return GenericError;
    } else {
        uint32_t rps = p.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        th = std::min(std::max(rps, 1u), p.height);
    }
    if (tw == 0 || th == 0) return GenericError;

    const uint32_t planes = p.separate ? p.spp : 1;
    const uint64_t across = (uint64_t(p.width) + tw - 1) / tw;
    const uint64_t down = (uint64_t(p.height) + th - 1) / th;
    const uint64_t expected = across * down * planes;
    if (expected > UINT32_MAX) return GenericError;
    Status st = check_striles(tif, bytes, uint32_t(expected));
    if (st != Ok) return st;

    const tmsize_t strile_size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    const tmsize_t row_size = tiled ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif);
    if (strile_size <= 0 || row_size <= 0) return GenericError;
    const bool by_rows = uint64_t(strile_size) > kMaxStripBytes ||
                         (!tiled && step_refused("TIFF strips decoded whole"));
    if (by_rows && (tiled || uint64_t(row_size) > kMaxStripBytes)) return OutOfMemory;
    // The decoded row must hold a row's samples at the file's depth.
    const uint64_t per_row = (uint64_t(tw) * (p.separate ? 1 : p.spp) * p.bps + 7) / 8;
    if (uint64_t(row_size) < per_row) return GenericError;

    if (out) {
        st = out->allocate(p.width, p.height, p.format);
        if (st != Ok) return st;
        out->palette = p.palette;
    }
    const tmsize_t scratch_size = by_rows ? row_size : strile_size;
    OwnedBytes scratch(static_cast<uint8_t *>(std::malloc(size_t(scratch_size))));
    if (!scratch) return OutOfMemory;

    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool uncompressed = compression == COMPRESSION_NONE;
    const uint32_t per_pixel = p.separate ? 1 : p.spp;
    messages.decoding = true;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        const uint32_t first_sample = p.separate ? plane : 0;
        for (uint32_t y0 = 0; y0 < p.height; y0 += th) {
            const uint32_t rows = std::min(th, p.height - y0);
            if (by_rows) {
                const uint32_t strip = TIFFComputeStrip(tif, y0, uint16_t(plane));
                // libtiff reads uncompressed data at its full size however few bytes it has.
                if (uncompressed && TIFFGetStrileByteCount(tif, strip) < uint64_t(row_size) * rows)
                    return GenericError;
                for (uint32_t r = 0; r < rows; ++r) {
                    if (TIFFReadScanline(tif, scratch.get(), y0 + r, uint16_t(plane)) < 0 ||
                        messages.broken_data)
                        return GenericError;
                    if (out)
                        put_run(p, scratch.get(), p.width, per_pixel, first_sample,
                                out->row(y0 + r), 0);
                }
                continue;
            }
            for (uint32_t x0 = 0; x0 < p.width; x0 += tw) {
                const uint32_t cols = std::min(tw, p.width - x0);
                const uint32_t strile = tiled ? TIFFComputeTile(tif, x0, y0, 0, uint16_t(plane))
                                              : TIFFComputeStrip(tif, y0, uint16_t(plane));
                const tmsize_t got =
                    tiled ? TIFFReadEncodedTile(tif, strile, scratch.get(), scratch_size)
                          : TIFFReadEncodedStrip(tif, strile, scratch.get(), scratch_size);
                const uint32_t covered = tiled ? th : rows;
                const uint64_t needed = uint64_t(row_size) * (covered - 1) + per_row;
                if (got < 0 || uint64_t(got) < needed) return GenericError;
                if (uncompressed && TIFFGetStrileByteCount(tif, strile) < needed)
                    return GenericError;
                if (messages.broken_data) return GenericError;
                if (!out) continue;
                for (uint32_t r = 0; r < rows; ++r)
                    put_run(p, scratch.get() + size_t(r) * size_t(row_size), cols, per_pixel,
                            first_sample, out->row(y0 + r), x0);
            }
        }
    }
    if (out && p.associated) unpremultiply_surface(*out);
    return Ok;
}

// libtiff's RGBA reader: 8-bit premultiplied ABGR words in the file's row order, a band of
// strips (or a row of tiles) at a time, each turned into rows of the picture `out` at once;
// with `out` null the bands are only checked. The reader decodes each strip or tile it needs
// whole, so those are held to kMaxStripBytes, and each band to as much again.
Status read_rgba(TIFF *tif, ByteView bytes, Messages &messages, uint32_t width, uint32_t height,
                 bool keep, Surface &out, PixelFormat &format) {
    char emsg[1024] = {0};
    if (!TIFFRGBAImageOK(tif, emsg)) return UnknownImageFormat;
    Status st = check_striles(tif, bytes, strile_count(tif));
    if (st != Ok) return st;
    const bool tiled = TIFFIsTiled(tif) != 0;
    uint32_t band = height;
    if (tiled ? !TIFFGetField(tif, TIFFTAG_TILELENGTH, &band)
              : !TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band))
        return GenericError;
    band = std::min(std::max(band, 1u), height);
    const tmsize_t strile_size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    if (strile_size <= 0) return GenericError;
    if (uint64_t(strile_size) > kMaxStripBytes || uint64_t(width) * band * 4 > kMaxStripBytes)
        return OutOfMemory;

    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) return GenericError;
    const Owned<TIFFRGBAImage, TIFFRGBAImageEnd> reader(&img);
    // The file's own orientation: rows come as stored, never flipped.
    img.req_orientation = img.orientation;
    const bool alpha = img.alpha != 0;
    format = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    st = check_held_size(width, height, format);
    if (st != Ok) return st;
    if (keep || kept_at_load(width, height, format)) {
        st = out.allocate(width, height, format);
        if (st != Ok) return st;
    }

    Surface raster;
    st = raster.allocate(width, band, PixelFormat32bppARGB);
    if (st != Ok) return st;
    messages.decoding = true;
    for (uint32_t y0 = 0; y0 < height; y0 += band) {
        const uint32_t rows = std::min(band, height - y0);
        img.row_offset = int(y0);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, reinterpret_cast<uint32_t *>(raster.scan0), width, rows))
            return GenericError;
        if (messages.broken_data) return GenericError;
        if (!out.scan0) continue;
        for (uint32_t r = 0; r < rows; ++r) {
            uint8_t *px = raster.row(r);
            for (uint32_t x = 0; x < width; ++x, px += 4) std::swap(px[0], px[2]);
        }
        if (alpha) {
            // The last band may be short: only its rows are turned back.
            raster.height = rows;
            unpremultiply_surface(raster);
            raster.height = band;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t *in = raster.row(r);
            uint8_t *o = out.row(y0 + r);
            if (alpha) {
                std::memcpy(o, in, size_t(width) * 4);
                continue;
            }
            for (uint32_t x = 0; x < width; ++x)
                std::memcpy(o + 3 * size_t(x), in + 4 * size_t(x), 3);
        }
    }
    return Ok;
}

bool probe(ByteView b) {
    if (b.size < 4) return false;
    const uint8_t *d = b.data;
    return (d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43));
}

// Checks every strip or tile of the first page; keeps the picture when `keep` is set or it is
// small (kKeptAtLoadBytes), and otherwise lets each strip go once checked.
Status read_tiff(ByteView bytes, bool keep, LoadedImage &out) {
    const Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return OutOfMemory;
    Messages messages;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAlloc);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &messages);

    Source source{bytes, 0};
    const Owned<TIFF, TIFFClose> h(TIFFClientOpenExt("memory", "r", &source, read_proc, write_proc,
                                                     seek_proc, close_proc, size_proc, map_proc,
                                                     unmap_proc, options.get()));
    if (!h) return GenericError;
    TIFF *tif = h.get();

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
        return GenericError;
    if (uint64_t(width) * height > kMaxPixels) return OutOfMemory;

    Plan plan;
    plan.width = width;
    plan.height = height;
    Status st = make_plan(tif, messages, plan);
    PixelFormat format = plan.format;
    if (st == Ok) {
        // Refused before any strip is read: a few kilobytes can claim gigabytes.
        st = check_held_size(width, height, format);
        if (st != Ok) return st;
        keep = keep || kept_at_load(width, height, format);
        st = read_direct(tif, bytes, messages, plan, keep ? &out.pixels : nullptr);
    } else if (st == UnknownImageFormat) {
        st = read_rgba(tif, bytes, messages, width, height, keep, out.pixels, format);
    }
    if (st != Ok) return st;
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        out.resolution = density(x, y,
                                 unit == RESUNIT_INCH         ? 1
                                 : unit == RESUNIT_CENTIMETER ? 2
                                                              : 0);
    }
    if (out.pixels.scan0) return out.finish_decoded();
    return out.finish_checked(width, height, format);
}

}  // namespace

extern const Decoder tiff_decoder = {"tiff", probe, load_by_reading<read_tiff>,
                                     decode_by_reading<read_tiff>};

}  // namespace vt
