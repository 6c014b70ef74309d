// PNG decoding with libspng: every colour type and depth, interlaced or not, tRNS applied; the
// image data of pictures that are not interlaced is decoded here, with libdeflate (see the fast
// path below). Checking a PNG means inflating and unfiltering all of it, so the load decodes at
// once.
#include "codecs/codecs.h"
#include "codecs/png_chunks.h"
#include "codecs/png_filters.h"
#include "support/bytes.h"
#include "support/switches.h"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vt {
namespace {

struct SpngCtx {
    spng_ctx *ctx = spng_ctx_new(0);
    ~SpngCtx() { spng_ctx_free(ctx); }
};

bool probe(ByteView b) { return b.size >= 8 && std::memcmp(b.data, kPngSignature, 8) == 0; }

// Whether every chunk up to the last IDAT lies whole inside the bytes, CRC included. libspng
// stops reading once the image data is inflated, so a file cut inside that CRC would pass.
bool image_chunks_complete(ByteView b) {
    size_t pos = 8;
    bool seen_idat = false;
    while (b.size - pos >= 8) {
        const uint64_t end = uint64_t(pos) + 12 + be32(b.data + pos);
        const bool idat = std::memcmp(b.data + pos + 4, "IDAT", 4) == 0;
        if (end > b.size) return !idat && seen_idat;
        if (std::memcmp(b.data + pos + 4, "IEND", 4) == 0) return seen_idat;
        seen_idat = seen_idat || idat;
        pos = size_t(end);
    }
    return seen_idat;
}

inline uint16_t host16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The sample of a packed row at x, for depths 1, 2, 4 and 8.
inline uint32_t packed_sample(const uint8_t *row, uint32_t x, uint32_t depth) {
    const uint32_t per_byte = 8 / depth;
    const uint32_t shift = 8 - depth * (x % per_byte + 1);
    return (row[x / per_byte] >> shift) & ((1u << depth) - 1);
}

PixelFormat indexed_format(uint32_t depth) {
    return depth == 1 ? PixelFormat1bppIndexed
                      : depth <= 4 ? PixelFormat4bppIndexed : PixelFormat8bppIndexed;
}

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
                for (uint32_t i = 0; i < plte.n_entries && i <= max_sample; ++i) {
                    const auto &e = plte.entries[i];
                    const uint8_t a = (has_trns && i < trns.n_type3_entries) ? trns.type3_alpha[i] : 255;
                    if (e.red == p[0] && e.green == p[1] && e.blue == p[2] && a == p[3]) {
                        sample = i;
                        break;
                    }
                }
            } else {
                sample = (uint32_t(p[0]) * max_sample + 127) / 255;
            }
            const uint32_t per_byte = 8 / depth;
            const uint32_t shift = 8 - depth * (x % per_byte + 1);
            row[x / per_byte] = static_cast<uint8_t>(row[x / per_byte] | (sample << shift));
        }
    }
    return Ok;
}

// ---------------------------------------------------------------------------------------------
// Fast path for pictures that are not interlaced. libspng inflates with zlib and undoes the row
// filters a byte at a time, which together took four fifths of a load. Here the image data is
// checked and decoded directly: the CRC of every IDAT chunk, the zlib stream with libdeflate
// (header, every block, the Adler-32 at its end), its exact length and every row's filter type.
// Every other chunk is still checked by libspng, on a stand-in PNG made of the original chunks
// around a one-pixel image of the same format (so the rules that tie chunks to the bit depth
// and colour type hold as they do for the original). Anything the fast path does not accept
// goes through the whole libspng path, which decides.

// Above this much image data the fast path's whole-picture buffer costs more memory than it
// saves time; the row-by-row path takes such pictures.
constexpr size_t kFastMaxRawBytes = size_t(64) << 20;
// libspng's limit on a chunk's length.
constexpr uint32_t kChunkSizeLimit = uint32_t(1) << 26;

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};
thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> thread_decompressor;

libdeflate_decompressor *decompressor_for_thread() {
    if (!thread_decompressor) thread_decompressor.reset(libdeflate_alloc_decompressor());
    return thread_decompressor.get();
}

uint32_t channels_of(uint32_t color_type) {
    switch (color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;
    }
}

// The stand-in: signature, a one-pixel IHDR of the same format, the original's chunks before
// its image data, one IDAT holding a one-pixel image, and everything after the original's
// image data as it is.
bool make_stand_in(ByteView bytes, const spng_ihdr &ihdr, size_t first_idat, size_t after_idat,
                   std::vector<uint8_t> &out) {
    const size_t after_ihdr = 8 + 12 + 13;
    if (first_idat < after_ihdr || after_idat > bytes.size) return false;
    const size_t pixel_bytes = (size_t(channels_of(ihdr.color_type)) * ihdr.bit_depth + 7) / 8;
    // One row: its filter type (none) and one zero pixel, as a zlib stream of one stored block.
    uint8_t row[1 + 8] = {};
    const size_t row_size = 1 + pixel_bytes;
    uint8_t idat[2 + 5 + sizeof row + 4];
    idat[0] = 0x78;
    idat[1] = 0x01;
    idat[2] = 0x01;  // final stored block
    put_le16(idat + 3, static_cast<uint32_t>(row_size));
    put_le16(idat + 5, static_cast<uint32_t>(~row_size & 0xFFFFu));
    std::memcpy(idat + 7, row, row_size);
    put_be32(idat + 7 + row_size, libdeflate_adler32(1, row, row_size));
    uint8_t header[13];
    put_be32(header, 1);
    put_be32(header + 4, 1);
    header[8] = ihdr.bit_depth;
    header[9] = ihdr.color_type;
    header[10] = ihdr.compression_method;
    header[11] = ihdr.filter_method;
    header[12] = 0;
    try {
        out.reserve(8 + 25 + (first_idat - after_ihdr) + 12 + sizeof idat + (bytes.size - after_idat));
        out.assign(bytes.data, bytes.data + 8);
        append_png_chunk(out, "IHDR", header, sizeof header);
        out.insert(out.end(), bytes.data + after_ihdr, bytes.data + first_idat);
        append_png_chunk(out, "IDAT", idat, 7 + row_size + 4);
        out.insert(out.end(), bytes.data + after_idat, bytes.data + bytes.size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Decodes the image data into `raw`: `height` rows, each a filter type and `row` bytes,
// unfiltered in place. Also finds where the image data starts and ends. False for anything it
// does not accept.
bool decode_image_data(ByteView bytes, const spng_ihdr &ihdr, size_t row, OwnedBytes &raw,
                       size_t &first_idat, size_t &after_idat) {
    const uint8_t *p = bytes.data;
    const size_t size = bytes.size;
    // The stand-in replaces the IHDR chunk, so its CRC is checked here (libspng has read its
    // fields). The other chunks up to the first IDAT go into the stand-in as they are.
    if (size < 33 || libdeflate_crc32(0, p + 12, 17) != be32(p + 29)) return false;
    size_t pos = 8;
    // Longer chunks are left to libspng, which holds them to its own limit.
    auto chunk_fits = [&](size_t at, uint32_t &len) {
        if (at > size || size - at < 12) return false;
        len = be32(p + at);
        return len <= kChunkSizeLimit && size - at - 12 >= len;
    };
    uint32_t len = 0;
    for (;;) {
        if (!chunk_fits(pos, len)) return false;
        if (std::memcmp(p + pos + 4, "IDAT", 4) == 0) break;
        pos += 12 + size_t(len);
    }
    first_idat = pos;
    // The IDAT chunks in a row, each with a good CRC; several are joined.
    size_t data_size = 0, chunks = 0;
    const uint8_t *single = nullptr;
    while (chunk_fits(pos, len) && std::memcmp(p + pos + 4, "IDAT", 4) == 0) {
        if (libdeflate_crc32(0, p + pos + 4, 4 + size_t(len)) != be32(p + pos + 8 + len))
            return false;
        single = p + pos + 8;
        data_size += len;
        ++chunks;
        pos += 12 + size_t(len);
    }
    after_idat = pos;
    OwnedBytes joined;
    const uint8_t *data = single;
    if (chunks > 1) {
        joined.reset(static_cast<uint8_t *>(std::malloc(data_size ? data_size : 1)));
        if (!joined) return false;
        size_t at = first_idat, filled = 0;
        while (at < after_idat) {
            const uint32_t n = be32(p + at);
            std::memcpy(joined.get() + filled, p + at + 8, n);
            filled += n;
            at += 12 + size_t(n);
        }
        data = joined.get();
    }
    size_t total = 0;
    if (mul_overflows(row + 1, ihdr.height, &total) || total > kFastMaxRawBytes) return false;
    raw.reset(static_cast<uint8_t *>(std::malloc(total)));
    libdeflate_decompressor *d = decompressor_for_thread();
    if (!raw || !d) return false;
    size_t in_used = 0, out_size = 0;
    // Bytes after the end of the zlib stream are left alone, as libspng leaves them.
    if (libdeflate_zlib_decompress_ex(d, data, data_size, raw.get(), total, &in_used, &out_size) !=
            LIBDEFLATE_SUCCESS ||
        out_size != total)
        return false;
    const size_t bpp = std::max<size_t>(1, (size_t(channels_of(ihdr.color_type)) * ihdr.bit_depth) / 8);
    uint8_t *prev = nullptr;
    for (uint32_t y = 0; y < ihdr.height; ++y) {
        uint8_t *line = raw.get() + size_t(y) * (row + 1);
        if (!unfilter_row(line[0], line + 1, prev, row, bpp)) return false;
        prev = line + 1;
    }
    // libspng gives 16-bit samples in host order.
    if (ihdr.bit_depth == 16) {
        for (uint32_t y = 0; y < ihdr.height; ++y) {
            uint8_t *line = raw.get() + size_t(y) * (row + 1) + 1;
            for (size_t i = 0; i + 1 < row; i += 2) {
                const uint16_t v = static_cast<uint16_t>((line[i] << 8) | line[i + 1]);
                std::memcpy(line + i, &v, 2);
            }
        }
    }
    return true;
}

// The chunks that shape the picture. They are read before the chunks after the image data:
// once libspng has reached the end of those (a missing IEND), it answers no more queries.
struct PictureChunks {
    bool has_trns = false;
    bool has_plte = false;
    spng_trns trns{};
    spng_plte plte{};
    Resolution resolution;

    explicit PictureChunks(spng_ctx *ctx) {
        has_trns = spng_get_trns(ctx, &trns) == 0;
        has_plte = spng_get_plte(ctx, &plte) == 0;
        spng_phys phys{};
        if (spng_get_phys(ctx, &phys) == 0)
            resolution = density(phys.ppu_x, phys.ppu_y, phys.unit_specifier == 1 ? 3 : 0);
    }
};

// Turns decoded rows into the picture. `next_row(y)` gives row y as libspng's SPNG_FMT_PNG has
// it (16-bit samples in host order), or null when decoding failed.
template <class NextRow>
Status build_picture(const PictureChunks &chunks, const spng_ihdr &ihdr, size_t raw_row,
                     NextRow &&next_row, LoadedImage &out) {
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    const spng_trns &trns = chunks.trns;
    const bool has_trns = chunks.has_trns;
    out.resolution = chunks.resolution;
    Surface &s = out.pixels;
    // Allocates the picture and turns each decoded PNG row into a row of it.
    auto fill = [&](PixelFormat format, auto &&convert_row) {
        const Status st = s.allocate(w, h, format);
        if (st != Ok) return st;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t *row = next_row(y);
            if (!row) return GenericError;
            convert_row(row, s.row(y));
        }
        return Ok;
    };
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
            if (has_trns && trns.gray < s.palette.size()) s.palette[trns.gray] &= 0x00FFFFFFu;
        } else {
            if (!chunks.has_plte) return GenericError;
            const spng_plte &plte = chunks.plte;
            s.palette.resize(plte.n_entries);
            for (uint32_t i = 0; i < plte.n_entries; ++i) {
                const uint32_t a = (has_trns && i < trns.n_type3_entries) ? trns.type3_alpha[i] : 255;
                s.palette[i] = (a << 24) | (uint32_t(plte.entries[i].red) << 16) |
                               (uint32_t(plte.entries[i].green) << 8) | plte.entries[i].blue;
            }
        }
    } else if (type == SPNG_COLOR_TYPE_GRAYSCALE && !has_trns) {
        st = fill(PixelFormat16bppGrayScale, [&](const uint8_t *in, uint8_t *o) {
            for (uint32_t x = 0; x < w; ++x) put_le16(o + 2 * x, host16(in + 2 * x));
        });
    } else if (depth == 8) {
        // 8-bit truecolour, gray with alpha, truecolour with alpha: B, G, R (, A).
        const bool alpha = has_trns || type != SPNG_COLOR_TYPE_TRUECOLOR;
        const uint32_t channels = type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                  : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 3;
        const uint32_t bpp = alpha ? 4 : 3;
        if (type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
            st = fill(PixelFormat32bppARGB, [&](const uint8_t *in, uint8_t *o) { swap_red_blue4(in, o, w); });
        } else if (type == SPNG_COLOR_TYPE_TRUECOLOR && !alpha) {
            st = fill(PixelFormat24bppRGB, [&](const uint8_t *in, uint8_t *o) { swap_red_blue3(in, o, w); });
        } else {
        st = fill(alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB,
                  [&](const uint8_t *in, uint8_t *o) {
                      for (uint32_t x = 0; x < w; ++x, in += channels, o += bpp) {
                          const uint8_t r = in[0], g = channels == 2 ? in[0] : in[1],
                                        b = channels == 2 ? in[0] : in[2];
                          o[0] = b;
                          o[1] = g;
                          o[2] = r;
                          if (!alpha) continue;
                          o[3] = channels == 2 ? in[1]
                                 : channels == 4 ? in[3] : (keyed(r, g, b) ? 0 : 255);
                      }
                  });
        }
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
                          put_le16(o, b);
                          put_le16(o + 2, g);
                          put_le16(o + 4, r);
                          if (!alpha) continue;
                          uint16_t a = 0xFFFF;
                          if (channels == 2) a = host16(in + 2);
                          else if (channels == 4) a = host16(in + 6);
                          else if (channels == 1) a = r == trns.gray ? 0 : 0xFFFF;
                          else a = keyed(r, g, b) ? 0 : 0xFFFF;
                          put_le16(o + 6, a);
                      }
                  });
    }
    return st;
}

void configure(spng_ctx *ctx) {
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_chunk_limits(ctx, kChunkSizeLimit, size_t(1) << 27);
}

// The chunks after the image data hold its last checksum; a missing IEND alone is accepted,
// but the last IDAT chunk of the original bytes must be there whole, its CRC included.
bool tail_is_good(spng_ctx *ctx, ByteView original) {
    const int tail = spng_decode_chunks(ctx);
    if (tail == 0) return true;
    return (tail == SPNG_EOF || tail == SPNG_IO_EOF) && image_chunks_complete(original);
}

Status load_fast(ByteView bytes, const spng_ihdr &ihdr, LoadedImage &out) {
    const size_t row =
        (size_t(ihdr.width) * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
    OwnedBytes raw;
    size_t first_idat = 0, after_idat = 0;
    if (!decode_image_data(bytes, ihdr, row, raw, first_idat, after_idat)) return GenericError;
    std::vector<uint8_t> stand_in;
    if (!make_stand_in(bytes, ihdr, first_idat, after_idat, stand_in)) return GenericError;
    SpngCtx c;
    if (!c.ctx) return OutOfMemory;
    configure(c.ctx);
    spng_ihdr one;
    uint8_t pixel[8];
    size_t pixel_size = 0;
    if (spng_set_png_buffer(c.ctx, stand_in.data(), stand_in.size()) != 0 ||
        spng_get_ihdr(c.ctx, &one) != 0 ||
        spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &pixel_size) != 0 || pixel_size > sizeof pixel)
        return GenericError;
    const PictureChunks chunks(c.ctx);
    if (spng_decode_image(c.ctx, pixel, pixel_size, SPNG_FMT_PNG, 0) != 0 ||
        !tail_is_good(c.ctx, bytes))
        return GenericError;
    const uint8_t *rows = raw.get();
    return build_picture(chunks, ihdr, row,
                         [&](uint32_t y) { return rows + size_t(y) * (row + 1) + 1; }, out);
}

Status load(ByteView bytes, LoadedImage &out) {
    SpngCtx c;
    if (!c.ctx) return OutOfMemory;
    configure(c.ctx);
    if (spng_set_png_buffer(c.ctx, bytes.data, bytes.size) != 0) return GenericError;

    spng_ihdr ihdr;
    if (spng_get_ihdr(c.ctx, &ihdr) != 0) return GenericError;
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    if (w == 0 || h == 0) return GenericError;
    if (uint64_t(w) * h > kMaxPixels) return OutOfMemory;

    if (ihdr.interlace_method == SPNG_INTERLACE_NONE && !step_refused("PNG image data fast path")) {
        LoadedImage fast;
        if (load_fast(bytes, ihdr, fast) == Ok) {
            out = std::move(fast);
            return out.finish_decoded();
        }
    }

    size_t raw_size = 0;
    if (spng_decoded_image_size(c.ctx, SPNG_FMT_PNG, &raw_size) != 0) return GenericError;
    const size_t raw_row = raw_size / h;
    const PictureChunks chunks(c.ctx);
    // Rows that are not interlaced are decoded one at a time into a buffer that stays in cache
    // and turned into the picture's row at once; interlaced pictures are decoded whole first.
    const bool progressive = ihdr.interlace_method == SPNG_INTERLACE_NONE;
    OwnedBytes raw(static_cast<uint8_t *>(std::malloc(progressive ? raw_row : raw_size ? raw_size : 1)));
    if (!raw) return OutOfMemory;
    if (progressive) {
        if (spng_decode_image(c.ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0)
            return GenericError;
    } else if (depth < 8) {
        const Status st = decode_packed_interlaced(c.ctx, ihdr, raw.get(), raw_size);
        if (st != Ok) return st;
    } else if (spng_decode_image(c.ctx, raw.get(), raw_size, SPNG_FMT_PNG, 0) != 0) {
        return GenericError;
    }
    const Status st = build_picture(chunks, ihdr, raw_row, [&](uint32_t y) -> const uint8_t * {
        if (!progressive) return raw.get() + size_t(y) * raw_row;
        // The last row reports the end of the image; any other report is a failure.
        const int r = spng_decode_row(c.ctx, raw.get(), raw_row);
        return r == 0 || (r == SPNG_EOI && y + 1 == h) ? raw.get() : nullptr;
    }, out);
    if (st != Ok) return st;
    if (!tail_is_good(c.ctx, bytes)) return GenericError;
    return out.finish_decoded();
}

}  // namespace

const Decoder png_decoder = {"png", probe, load, nullptr};

}  // namespace vt
