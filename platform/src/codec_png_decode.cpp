// PNG decoding with libspng: every colour type and depth, interlaced or not, tRNS applied.
// Checking a PNG means inflating and unfiltering all of it, so the load decodes at once.
#include "pixels.h"

#include <spng.h>

#include <cstring>

namespace vt {
namespace {

// Turns a PNG held in memory into a surface in one of the platform's pixel formats. The probe
// matches the signature; the load checks the dimensions, has libspng unpack the picture into a raw
// buffer in PNG's own sample layout, and verifies the trailing chunks before it touches the
// output. Interlaced pictures with small samples detour through RGBA and are packed again, so the
// final conversion meets one layout. Gray and palette pictures of up to 8 bits stay indexed,
// 16-bit gray without a key stays gray, and the rest become rows in B, G, R order.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct SpngCtx {
    spng_ctx *ctx = spng_ctx_new(0);
    // Runs on every return path of the load; libspng accepts a null context here, so a failed
    // creation needs no special case.
    ~SpngCtx() { spng_ctx_free(ctx); }
};

bool probe(ByteView b) { return b.size >= 8 && std::memcmp(b.data, kSignature, 8) == 0; }

inline uint32_t be32(const uint8_t *p) {
    // Each shifted byte is widened first: promoted to int instead, a byte of 0x80 or more would
    // reach the sign bit when shifted by 24.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Whether every chunk up to the last IDAT lies whole inside the bytes, CRC included. libspng
// stops reading once the image data is inflated, so a file cut inside that CRC would pass.
bool image_chunks_complete(ByteView b) {
    // Starts behind the signature, so the input must hold at least 8 bytes; with fewer, the
    // unsigned b.size - pos would wrap.
    size_t pos = 8;
    bool seen_idat = false;
    while (b.size - pos >= 8) {
        // Length, type and CRC add 12 bytes to the data: a 13-byte IHDR at 8 ends at 33. The
        // 64-bit sum keeps a huge length from wrapping where size_t is narrower.
        const uint64_t end = uint64_t(pos) + 12 + be32(b.data + pos);
        const bool idat = std::memcmp(b.data + pos + 4, "IDAT", 4) == 0;
        // A cut chunk is tolerated only if it is not an IDAT and image data came before it; a cut
        // IDAT fails even when earlier ones were whole.
        if (end > b.size) return !idat && seen_idat;
        if (std::memcmp(b.data + pos + 4, "IEND", 4) == 0) return seen_idat;
        seen_idat = seen_idat || idat;
        pos = size_t(end);
    }
    return seen_idat;
}

// libspng delivers 16-bit samples in the host's byte order under SPNG_FMT_PNG. Copying avoids a
// misaligned read, and store_le16 then fixes the output order on any host.
inline uint16_t host16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The sample of a packed row at x, for depths 1, 2, 4 and 8.
inline uint32_t packed_sample(const uint8_t *row, uint32_t x, uint32_t depth) {
    const uint32_t per_byte = 8 / depth;
    // The leftmost pixel has the highest bits: at depth 2, x = 5 reads byte 1 with a shift of 8 -
    // 2 * 2 = 4.
    const uint32_t shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

// Depth 2 has no format of its own and widens to 4 bits, which is why the load repacks those rows
// instead of copying them.
PixelFormat indexed_format(uint32_t depth) {
    return depth == 1 ? PixelFormat1bppIndexed
                      : depth <= 4 ? PixelFormat4bppIndexed : PixelFormat8bppIndexed;
}

// At 1 and 4 bits the index is ORed in, so the row must start zeroed and each x be stored once. An
// even x takes the high nibble: indexes 2 and 3 give 0x23.
void store_index(uint8_t *row, uint32_t x, PixelFormat format, uint32_t index) {
    switch (format) {
    case PixelFormat1bppIndexed:
        if (index) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80u >> (x & 7)));
        break;
    case PixelFormat4bppIndexed:
        row[x >> 1] = static_cast<uint8_t>(row[x >> 1] | (index << ((x & 1) ? 0 : 4)));
        break;
    default:
        row[x] = static_cast<uint8_t>(index);
        break;
    }
}

// Interlaced images below 8 bits a sample: libspng places such rows only in expanded formats,
// so decode to RGBA8 and map every pixel back to its sample, which is exact.
Status decode_packed_interlaced(spng_ctx *ctx, const spng_ihdr &ihdr, uint8_t *raw,
                                size_t raw_size) {
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    size_t rgba_size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &rgba_size) != 0) return GenericError;
    OwnedBytes rgba(static_cast<uint8_t *>(std::malloc(rgba_size)));
    if (!rgba) return OutOfMemory;
    if (spng_decode_image(ctx, rgba.get(), rgba_size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        return GenericError;
    spng_trns trns{};
    const bool has_trns = spng_get_trns(ctx, &trns) == 0;
    // The loop below ORs samples into shared bytes, so leftover bits from malloc would corrupt
    // them.
    std::memset(raw, 0, raw_size);
    const size_t raw_row = raw_size / h;
    const uint32_t max_sample = (1u << depth) - 1;
    spng_plte plte;
    const bool indexed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    if (indexed && spng_get_plte(ctx, &plte) != 0) return GenericError;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t *row = raw + y * raw_row;
        const uint8_t *px = rgba.get() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t *p = px + 4 * size_t(x);
            uint32_t sample = 0;
            if (indexed) {
                // Finds the index by its expanded colour and alpha. Among identical entries the
                // lowest index wins, which still names the same colour; max_sample keeps the index
                // within the sample's bits.
                for (uint32_t i = 0; i < plte.n_entries && i <= max_sample; ++i) {
                    const auto &e = plte.entries[i];
                    const uint8_t a = (has_trns && i < trns.n_type3_entries) ? trns.type3_alpha[i] : 255;
                    if (e.red == p[0] && e.green == p[1] && e.blue == p[2] && a == p[3]) {
                        sample = i;
                        break;
                    }
                }
            } else {
                // Undoes the scaling to 8 bits with rounding: at depth 2, sample 1 was expanded to
                // 85, and (85 * 3 + 127) / 255 is 1 again.
                sample = (uint32_t(p[0]) * max_sample + 127) / 255;
            }
            const uint32_t per_byte = 8 / depth;
            // The same bit order that packed_sample reads, so the load need not know which path
            // filled the buffer.
            const uint32_t shift = 8 - depth * (x % per_byte + 1);
            row[x / per_byte] = static_cast<uint8_t>(row[x / per_byte] | (sample << shift));
        }
    }
    return Ok;
}

Status load(ByteView bytes, LoadedImage &out) {
    SpngCtx c;
    if (!c.ctx) return OutOfMemory;
    // A bad CRC in a critical chunk fails the load, while an ancillary chunk such as tRNS is
    // dropped and the picture still loads.
    spng_set_crc_action(c.ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_chunk_limits(c.ctx, size_t(1) << 26, size_t(1) << 27);
    // libspng keeps the pointer and makes no copy, so the bytes must stay alive as long as the
    // context.
    if (spng_set_png_buffer(c.ctx, bytes.data, bytes.size) != 0) return GenericError;

    spng_ihdr ihdr;
    if (spng_get_ihdr(c.ctx, &ihdr) != 0) return GenericError;
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    // A zero height must stop here, because raw_size is divided by h further on.
    if (w == 0 || h == 0) return GenericError;
    // Widened before multiplying: in 32 bits, 65536 by 65536 would come out as 0 and pass. The
    // check precedes the pixel allocations.
    if (uint64_t(w) * h > kMaxPixels) return OutOfMemory;

    size_t raw_size = 0;
    if (spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &raw_size) != 0) return GenericError;
    OwnedBytes raw(static_cast<uint8_t *>(std::malloc(raw_size ? raw_size : 1)));
    if (!raw) return OutOfMemory;
    const bool packed_interlaced = depth < 8 && ihdr.interlace_method != SPNG_INTERLACE_NONE;
    if (packed_interlaced) {
        const Status st = decode_packed_interlaced(c.ctx, ihdr, raw.get(), raw_size);
        if (st != Ok) return st;
    } else if (spng_decode_image(c.ctx, raw.get(), raw_size, SPNG_FMT_PNG, 0) != 0) {
        return GenericError;
    }
    // The chunks after the image data hold its last checksum; a missing IEND alone is accepted,
    // but the last IDAT chunk must be there whole, its CRC included.
    const int tail = spng_decode_chunks(c.ctx);
    if (tail != 0 && tail != SPNG_EOF && tail != SPNG_IO_EOF) return GenericError;
    if (tail != 0 && !image_chunks_complete(bytes)) return GenericError;

    spng_trns trns{};
    const bool has_trns = spng_get_trns(c.ctx, &trns) == 0;
    const size_t raw_row = raw_size / h;

    const uint8_t *rows = raw.get();
    Surface &s = out.pixels;
    // Allocates the picture and turns each decoded PNG row into a row of it.
    auto fill = [&](PixelFormat format, auto &&convert_row) {
        const Status st = s.allocate(w, h, format);
        if (st != Ok) return st;
        for (uint32_t y = 0; y < h; ++y) convert_row(rows + y * raw_row, s.row(y));
        return Ok;
    };
    // All zeros without a tRNS chunk, which would match black, so the key may be consulted only
    // where has_trns holds.
    const uint16_t key[3] = {trns.red, trns.green, trns.blue};
    auto keyed = [&](uint16_t r, uint16_t g, uint16_t b) {
        return r == key[0] && g == key[1] && b == key[2];
    };

    Status st = GenericError;
    const uint32_t type = ihdr.color_type;
    if ((type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_INDEXED) && depth < 16) {
        const PixelFormat f = indexed_format(depth);
        st = fill(f, [&](const uint8_t *in, uint8_t *o) {
            if (depth != 2) {
                std::memcpy(o, in, raw_row);  // 1, 4 and 8 bits pack as the platform does
            } else {
                for (uint32_t x = 0; x < w; ++x) store_index(o, x, f, packed_sample(in, x, 2));
            }
        });
        if (st != Ok) return st;
        if (type == SPNG_COLOR_TYPE_GRAYSCALE) {
            s.palette = gray_ramp(1u << depth);
            // Transparency goes into the palette: at depth 2, a key of 2 clears the alpha of entry
            // 2 and no pixel changes. The bound keeps a key beyond the ramp from writing outside
            // it.
            if (has_trns && trns.gray < s.palette.size()) s.palette[trns.gray] &= 0x00FFFFFFu;
        } else {
            spng_plte plte;
            if (spng_get_plte(c.ctx, &plte) != 0) return GenericError;
            // Keeps the file's own entry count, which may be smaller than the depth allows.
            s.palette.resize(plte.n_entries);
            for (uint32_t i = 0; i < plte.n_entries; ++i) {
                const uint32_t a = (has_trns && i < trns.n_type3_entries) ? trns.type3_alpha[i] : 255;
                s.palette[i] = (a << 24) | (uint32_t(plte.entries[i].red) << 16) |
                               (uint32_t(plte.entries[i].green) << 8) | plte.entries[i].blue;
            }
        }
    } else if (type == SPNG_COLOR_TYPE_GRAYSCALE && !has_trns) {
        // With a key, 16-bit gray needs an alpha channel and goes to the last branch instead.
        st = fill(PixelFormat16bppGrayScale, [&](const uint8_t *in, uint8_t *o) {
            for (uint32_t x = 0; x < w; ++x) store_le16(o + 2 * x, host16(in + 2 * x));
        });
    } else if (depth == 8) {
        // 8-bit truecolour, gray with alpha, truecolour with alpha: B, G, R (, A).
        const bool alpha = has_trns || type != SPNG_COLOR_TYPE_TRUECOLOR;
        const uint32_t channels = type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                  : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
        const uint32_t bpp = alpha ? 4 : 3;
        st = fill(alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB,
                  [&](const uint8_t *in, uint8_t *o) {
                      for (uint32_t x = 0; x < w; ++x, in += channels, o += bpp) {
                          const uint8_t r = in[0], g = channels == 2 ? in[0] : in[1],
                                        b = channels == 2 ? in[0] : in[2];
                          o[0] = b;
                          o[1] = g;
                          o[2] = r;
                          if (!alpha) continue;
                          // Three channels reach this line only when tRNS is present, because
                          // truecolour without it has left the loop body already.
                          o[3] = channels == 2 ? in[1]
                                 : channels == 4 ? in[3] : (keyed(r, g, b) ? 0 : 255);
                      }
                  });
    } else {
        // 16-bit: gray with a key, gray with alpha, truecolour (keyed) and truecolour with alpha.
        const bool alpha = has_trns || (type != SPNG_COLOR_TYPE_TRUECOLOR);
        const uint32_t channels = type == SPNG_COLOR_TYPE_GRAYSCALE ? 1
                                  : type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                  : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
        const uint32_t bpp = alpha ? 8 : 6;
        st = fill(alpha ? PixelFormat64bppARGB : PixelFormat48bppRGB,
                  [&](const uint8_t *in, uint8_t *o) {
                      for (uint32_t x = 0; x < w; ++x, in += 2 * channels, o += bpp) {
                          const bool gray = channels <= 2;
                          const uint16_t r = host16(in), g = gray ? r : host16(in + 2),
                                         b = gray ? r : host16(in + 4);
                          store_le16(o, b);
                          store_le16(o + 2, g);
                          store_le16(o + 4, r);
                          if (!alpha) continue;
                          uint16_t a = 0xFFFF;
                          // Keys are compared at the full 16 bits, so a sample of 0x1235 stays
                          // opaque under a key of 0x1234.
                          if (channels == 2) a = host16(in + 2);
                          else if (channels == 4) a = host16(in + 6);
                          else if (channels == 1) a = r == trns.gray ? 0 : 0xFFFF;
                          else a = keyed(r, g, b) ? 0 : 0xFFFF;
                          store_le16(o + 6, a);
                      }
                  });
    }
    // Covers the branches that only fill rows; the indexed one has already returned on failure,
    // before building its palette.
    if (st != Ok) return st;
    return out.finish_decoded();
}

}  // namespace

const Decoder png_decoder = {"png", probe, load, nullptr};

}  // namespace vt
