// PNG decoding with libspng: every colour type and depth, interlaced or not, tRNS applied; the
// image data of pictures that are not interlaced is decoded here, with libdeflate (see the fast
// path below). Checking a PNG means inflating and unfiltering all of it, so the load decodes at
// once.
#include "codecs/codecs.h"
#include "codecs/png_chunks.h"
#include "codecs/png_filters.h"
#include "support/bytes.h"
#include "support/owner.h"
#include "support/switches.h"

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vt {
namespace {

// Move-only, so that a context can never be freed twice.
using SpngCtx = Owned<spng_ctx, spng_ctx_free>;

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
    return depth == 1   ? PixelFormat1bppIndexed
           : depth <= 4 ? PixelFormat4bppIndexed
                        : PixelFormat8bppIndexed;
}

void store_index(uint8_t *row, uint32_t x, PixelFormat format, uint32_t index) {
    switch (format) {
    case PixelFormat1bppIndexed:
        if (index) row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80u >> (x & 7)));
        break;
    case PixelFormat4bppIndexed:
        row[x >> 1] = static_cast<uint8_t>(row[x >> 1] | (index << ((x & 1) ? 0 : 4)));
        break;
    default: row[x] = static_cast<uint8_t>(index); break;
    }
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
        out.reserve(8 + 25 + (first_idat - after_ihdr) + 12 + sizeof idat +
                    (bytes.size - after_idat));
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

// Where the image data lies: the IDAT chunks in a row, each with a good CRC, after chunks that
// lie whole in the bytes. False for anything the fast paths do not accept.
struct ImageData {
    size_t first_idat = 0;
    size_t after_idat = 0;
    size_t data_size = 0;
    size_t chunks = 0;
    const uint8_t *single = nullptr;  // the data of the last chunk
};

bool find_image_data(ByteView bytes, ImageData &found) {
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
    found.first_idat = pos;
    while (chunk_fits(pos, len) && std::memcmp(p + pos + 4, "IDAT", 4) == 0) {
        if (libdeflate_crc32(0, p + pos + 4, 4 + size_t(len)) != be32(p + pos + 8 + len))
            return false;
        found.single = p + pos + 8;
        found.data_size += len;
        ++found.chunks;
        pos += 12 + size_t(len);
    }
    found.after_idat = pos;
    return true;
}

// Decodes the image data into `raw`: `height` rows, each a filter type and `row` bytes,
// unfiltered in place. Also finds where the image data starts and ends. False for anything it
// does not accept.
bool decode_image_data(ByteView bytes, const spng_ihdr &ihdr, size_t row, OwnedBytes &raw,
                       size_t &first_idat, size_t &after_idat) {
    const uint8_t *p = bytes.data;
    ImageData found;
    if (!find_image_data(bytes, found)) return false;
    first_idat = found.first_idat;
    after_idat = found.after_idat;
    const size_t data_size = found.data_size, chunks = found.chunks;
    const uint8_t *single = found.single;
    // Several IDAT chunks are joined.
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
    const size_t bpp =
        std::max<size_t>(1, (size_t(channels_of(ihdr.color_type)) * ihdr.bit_depth) / 8);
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

    PictureChunks() = default;
    explicit PictureChunks(spng_ctx *ctx) {
        has_trns = spng_get_trns(ctx, &trns) == 0;
        has_plte = spng_get_plte(ctx, &plte) == 0;
        spng_phys phys{};
        if (spng_get_phys(ctx, &phys) == 0)
            resolution = density(phys.ppu_x, phys.ppu_y, phys.unit_specifier == 1 ? 3 : 0);
    }
};

// Calls use(format, convert) with the format the picture is held in and the conversion of
// decoded PNG samples (SPNG_FMT_PNG: 16-bit samples in host order) into it, where
// convert(in, out, count) turns `count` pixels.
template <class Use>
Status with_conversion(const PictureChunks &chunks, const spng_ihdr &ihdr, Use &&use) {
    const uint32_t depth = ihdr.bit_depth;
    const spng_trns &trns = chunks.trns;
    const bool has_trns = chunks.has_trns;
    const uint16_t key[3] = {trns.red, trns.green, trns.blue};
    auto keyed = [&](uint16_t r, uint16_t g, uint16_t b) {
        return r == key[0] && g == key[1] && b == key[2];
    };

    const uint32_t type = ihdr.color_type;
    if ((type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_INDEXED) && depth < 16) {
        const PixelFormat f = indexed_format(depth);
        return use(f, [&](const uint8_t *in, uint8_t *o, uint32_t n) {
            if (depth != 2) {
                // 1, 4 and 8 bits pack as the platform does.
                std::memcpy(o, in, (size_t(n) * depth + 7) / 8);
            } else {
                for (uint32_t x = 0; x < n; ++x) store_index(o, x, f, packed_sample(in, x, 2));
            }
        });
    }
    if (type == SPNG_COLOR_TYPE_GRAYSCALE && !has_trns) {
        return use(PixelFormat16bppGrayScale, [&](const uint8_t *in, uint8_t *o, uint32_t n) {
            for (uint32_t x = 0; x < n; ++x) put_le16(o + 2 * x, host16(in + 2 * x));
        });
    }
    if (depth == 8) {
        // 8-bit truecolour, gray with alpha, truecolour with alpha: B, G, R (, A).
        const bool alpha = has_trns || type != SPNG_COLOR_TYPE_TRUECOLOR;
        const uint32_t channels = type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA   ? 2
                                  : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                            : 3;
        const uint32_t bpp = alpha ? 4 : 3;
        if (type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
            return use(PixelFormat32bppARGB, [&](const uint8_t *in, uint8_t *o, uint32_t n) {
                swap_red_blue4(in, o, n);
            });
        }
        if (type == SPNG_COLOR_TYPE_TRUECOLOR && !alpha) {
            return use(PixelFormat24bppRGB, [&](const uint8_t *in, uint8_t *o, uint32_t n) {
                swap_red_blue3(in, o, n);
            });
        }
        return use(alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB, [&](const uint8_t *in,
                                                                           uint8_t *o, uint32_t n) {
            for (uint32_t x = 0; x < n; ++x, in += channels, o += bpp) {
                const uint8_t r = in[0], g = channels == 2 ? in[0] : in[1],
                              b = channels == 2 ? in[0] : in[2];
                o[0] = b;
                o[1] = g;
                o[2] = r;
                if (!alpha) continue;
                o[3] = channels == 2 ? in[1] : channels == 4 ? in[3] : (keyed(r, g, b) ? 0 : 255);
            }
        });
    }
    // 16-bit: gray with a key, gray with alpha, truecolour (keyed) and truecolour with alpha.
    const bool alpha = has_trns || (type != SPNG_COLOR_TYPE_TRUECOLOR);
    const uint32_t channels = type == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                              : type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                              : type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                                                        : 3;
    const uint32_t bpp = alpha ? 8 : 6;
    return use(alpha ? PixelFormat64bppARGB : PixelFormat48bppRGB,
               [&](const uint8_t *in, uint8_t *o, uint32_t n) {
                   for (uint32_t x = 0; x < n; ++x, in += 2 * channels, o += bpp) {
                       const bool gray = channels <= 2;
                       const uint16_t r = host16(in), g = gray ? r : host16(in + 2),
                                      b = gray ? r : host16(in + 4);
                       put_le16(o, b);
                       put_le16(o + 2, g);
                       put_le16(o + 4, r);
                       if (!alpha) continue;
                       uint16_t a = 0xFFFF;
                       if (channels == 2)
                           a = host16(in + 2);
                       else if (channels == 4)
                           a = host16(in + 6);
                       else if (channels == 1)
                           a = r == trns.gray ? 0 : 0xFFFF;
                       else
                           a = keyed(r, g, b) ? 0 : 0xFFFF;
                       put_le16(o + 6, a);
                   }
               });
}

PixelFormat held_format(const PictureChunks &chunks, const spng_ihdr &ihdr) {
    PixelFormat format = PixelFormatUndefined;
    with_conversion(chunks, ihdr, [&](PixelFormat f, auto &&) {
        format = f;
        return Ok;
    });
    return format;
}

// The palette of an indexed picture: the PNG's, with tRNS applied, or the gray ramp of its
// depth. GenericError for palette colour without a palette.
Status set_palette(const PictureChunks &chunks, const spng_ihdr &ihdr, Surface &s) {
    const uint32_t type = ihdr.color_type, depth = ihdr.bit_depth;
    if (!IsIndexedPixelFormat(s.format)) return Ok;
    const spng_trns &trns = chunks.trns;
    const bool has_trns = chunks.has_trns;
    if (type == SPNG_COLOR_TYPE_GRAYSCALE) {
        s.palette = gray_ramp(1u << depth);
        if (has_trns && trns.gray < s.palette.size()) s.palette[trns.gray] &= 0x00FFFFFFu;
        return Ok;
    }
    if (!chunks.has_plte) return GenericError;
    const spng_plte &plte = chunks.plte;
    s.palette.resize(plte.n_entries);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
        const uint32_t a = (has_trns && i < trns.n_type3_entries) ? trns.type3_alpha[i] : 255;
        s.palette[i] = (a << 24) | (uint32_t(plte.entries[i].red) << 16) |
                       (uint32_t(plte.entries[i].green) << 8) | plte.entries[i].blue;
    }
    return Ok;
}

// Adam7: where each pass starts and how far apart its pixels are, across and down.
constexpr uint32_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

// Builds the picture from decoded scanlines without a whole decoded copy beside it.
// produce(place) decodes and calls place(pass, y, samples) for each scanline in the order
// stored, samples as libspng's SPNG_FMT_PNG has them (16-bit samples in host order): whole rows,
// or for an interlaced picture a pass's scanline, whose pixels go to their columns of row y.
template <class Produce>
Status build_picture(const PictureChunks &chunks, const spng_ihdr &ihdr, Produce &&produce,
                     LoadedImage &out) {
    Surface &s = out.pixels;
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    const Status st = with_conversion(chunks, ihdr, [&](PixelFormat format, auto &&convert) {
        Status done = s.allocate(w, h, format);
        if (done != Ok) return done;
        const uint32_t bits = static_cast<uint32_t>(GetPixelFormatSize(format));
        const size_t bytes = bits / 8;
        OwnedBytes converted;
        if (interlaced) {
            converted.reset(static_cast<uint8_t *>(std::malloc(size_t(w) * (bytes + 1))));
            if (!converted) return OutOfMemory;
        }
        return produce([&](int pass, uint32_t y, const uint8_t *in) {
            if (y >= h || pass < 0 || pass > 6) return GenericError;
            uint8_t *row = s.row(y);
            if (!interlaced) {
                convert(in, row, w);
                return Ok;
            }
            const uint32_t x0 = kPassX0[pass], dx = kPassDx[pass];
            if (x0 >= w) return Ok;
            const uint32_t count = (w - x0 + dx - 1) / dx;
            if (bits < 8) {
                for (uint32_t i = 0; i < count; ++i)
                    store_index(row, x0 + i * dx, format, packed_sample(in, i, depth));
                return Ok;
            }
            convert(in, converted.get(), count);
            for (uint32_t i = 0; i < count; ++i)
                std::memcpy(row + size_t(x0 + i * dx) * bytes, converted.get() + i * bytes, bytes);
            return Ok;
        });
    });
    return st == Ok ? set_palette(chunks, ihdr, s) : st;
}

// libspng's progressive decode, a scanline at a time (a pass's, for interlaced pictures), with
// the checks it makes as it goes; it holds a few rows of its own.
template <class Place>
Status each_scanline(spng_ctx *ctx, size_t scan_bytes, Place &&place) {
    OwnedBytes scan(static_cast<uint8_t *>(std::malloc(scan_bytes ? scan_bytes : 1)));
    if (!scan) return OutOfMemory;
    for (;;) {
        spng_row_info info{};
        if (spng_get_row_info(ctx, &info) != 0) return GenericError;
        // The last scanline reports the end of the image; any other report is a failure.
        const int r = spng_decode_scanline(ctx, scan.get(), scan_bytes);
        if (r != 0 && r != SPNG_EOI) return GenericError;
        const Status st = place(info.pass, info.row_num, scan.get());
        if (st != Ok) return st;
        if (r == SPNG_EOI) return Ok;
    }
}

// The streamed fast path: the image data checked and decoded as the whole-buffer fast path
// does (every IDAT chunk's CRC, the zlib stream's header, blocks and Adler-32, its exact length,
// every row's filter type), but inflated with zlib's streaming inflate into a window of rows,
// so that it holds a few hundred kilobytes whatever the picture. Rows go to place() as in
// build_picture; false for anything it does not accept.
constexpr size_t kStreamWindowBytes = size_t(256) << 10;

template <class Place>
bool stream_image_data(ByteView bytes, const spng_ihdr &ihdr, const ImageData &found,
                       Place &&place) {
    const uint8_t *p = bytes.data;
    const uint32_t w = ihdr.width, h = ihdr.height, depth = ihdr.bit_depth;
    const size_t bits_per_pixel = size_t(channels_of(ihdr.color_type)) * depth;
    const size_t bpp = std::max<size_t>(1, bits_per_pixel / 8);
    const size_t widest = 1 + (size_t(w) * bits_per_pixel + 7) / 8;
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    try {
        std::vector<uint8_t> window(std::max(kStreamWindowBytes, 2 * widest));
        std::vector<uint8_t> saved(widest), host(depth == 16 ? widest : 0);
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return false;
        const Owned<z_stream, inflateEnd> inflater(&z);
        size_t next_chunk = found.first_idat, have = 0, pos = 0;
        bool ended = false;
        // Inflates until the window holds `need` bytes from pos.
        // The next IDAT chunk's data as input; false when there is none.
        auto feed = [&] {
            if (next_chunk >= found.after_idat) return false;
            const uint32_t n = be32(p + next_chunk);
            z.next_in = const_cast<Bytef *>(p + next_chunk + 8);
            z.avail_in = n;
            next_chunk += 12 + size_t(n);
            return true;
        };
        auto fill = [&](size_t need) {
            while (have - pos < need) {
                if (ended) return false;
                if (z.avail_in == 0) {
                    if (!feed()) return false;
                    continue;
                }
                z.next_out = window.data() + have;
                z.avail_out = static_cast<uInt>(window.size() - have);
                const int r = inflate(&z, Z_NO_FLUSH);
                if (r == Z_STREAM_END)
                    ended = true;
                else if (r != Z_OK && r != Z_BUF_ERROR)
                    return false;
                have = window.size() - z.avail_out;
            }
            return true;
        };
        for (int pass = interlaced ? 0 : -1; pass < 7; ++pass) {
            const uint32_t x0 = pass < 0 ? 0 : kPassX0[pass], dx = pass < 0 ? 1 : kPassDx[pass];
            const uint32_t y0 = pass < 0 ? 0 : kPassY0[pass], dy = pass < 0 ? 1 : kPassDy[pass];
            if (x0 >= w || y0 >= h) continue;
            const size_t pixels = (w - x0 + dx - 1) / dx;
            const size_t row = (pixels * bits_per_pixel + 7) / 8;
            const uint8_t *prev = nullptr;
            for (uint32_t y = y0; y < h; y += dy) {
                if (window.size() - pos < row + 1) {
                    // The row above moves out of the window's way, then what is left of the
                    // data to the window's start.
                    if (prev && prev != saved.data()) {
                        std::memcpy(saved.data(), prev, row);
                        prev = saved.data();
                    }
                    std::memmove(window.data(), window.data() + pos, have - pos);
                    have -= pos;
                    pos = 0;
                }
                if (!fill(row + 1)) return false;
                uint8_t *line = window.data() + pos;
                if (!unfilter_row(line[0], line + 1, prev, row, bpp)) return false;
                const uint8_t *samples = line + 1;
                if (depth == 16) {
                    // libspng's order, host order; the row stays as stored for the next one.
                    for (size_t i = 0; i + 1 < row; i += 2) {
                        const uint16_t v = static_cast<uint16_t>((line[1 + i] << 8) | line[2 + i]);
                        std::memcpy(host.data() + i, &v, 2);
                    }
                    samples = host.data();
                }
                if (place(pass < 0 ? 0 : pass, y, samples) != Ok) return false;
                prev = line + 1;
                pos += row + 1;
            }
            if (!interlaced) break;
        }
        // The stream must end with the image data: no byte more.
        if (have != pos) return false;
        if (!ended) {
            uint8_t extra = 0;
            while (!ended) {
                if (z.avail_in == 0) {
                    if (!feed()) return false;
                    continue;
                }
                z.next_out = &extra;
                z.avail_out = 1;
                const int r = inflate(&z, Z_NO_FLUSH);
                if (z.avail_out == 0) return false;
                if (r == Z_STREAM_END)
                    ended = true;
                else if (r != Z_OK && r != Z_BUF_ERROR)
                    return false;
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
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

// Every chunk but the image data, checked by libspng on the stand-in.
bool check_stand_in(ByteView bytes, const spng_ihdr &ihdr, const ImageData &found) {
    std::vector<uint8_t> stand_in;
    if (!make_stand_in(bytes, ihdr, found.first_idat, found.after_idat, stand_in)) return false;
    const SpngCtx c(spng_ctx_new(0));
    if (!c.get()) return false;
    configure(c.get());
    spng_ihdr one;
    uint8_t pixel[8];
    size_t pixel_size = 0;
    if (spng_set_png_buffer(c.get(), stand_in.data(), stand_in.size()) != 0 ||
        spng_get_ihdr(c.get(), &one) != 0 ||
        spng_decoded_image_size(c.get(), SPNG_FMT_PNG, &pixel_size) != 0 ||
        pixel_size > sizeof pixel)
        return false;
    const PictureChunks chunks(c.get());
    return spng_decode_image(c.get(), pixel, pixel_size, SPNG_FMT_PNG, 0) == 0 &&
           tail_is_good(c.get(), bytes);
}

Status load_fast(ByteView bytes, const spng_ihdr &ihdr, const PictureChunks &chunks,
                 LoadedImage &out) {
    const size_t row = (size_t(ihdr.width) * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
    OwnedBytes raw;
    ImageData found;
    if (!decode_image_data(bytes, ihdr, row, raw, found.first_idat, found.after_idat) ||
        !check_stand_in(bytes, ihdr, found))
        return GenericError;
    const uint8_t *rows = raw.get();
    return build_picture(
        chunks, ihdr,
        [&](auto &&place) {
            for (uint32_t y = 0; y < ihdr.height; ++y) {
                const Status st = place(0, y, rows + size_t(y) * (row + 1) + 1);
                if (st != Ok) return st;
            }
            return Ok;
        },
        out);
}

// The streamed fast path into the picture, or (out null) only checking.
Status load_streamed(ByteView bytes, const spng_ihdr &ihdr, const PictureChunks &chunks,
                     LoadedImage *out) {
    ImageData found;
    if (!find_image_data(bytes, found) || !check_stand_in(bytes, ihdr, found)) return GenericError;
    auto nowhere = [](int, uint32_t, const uint8_t *) { return Ok; };
    if (!out) return stream_image_data(bytes, ihdr, found, nowhere) ? Ok : GenericError;
    return build_picture(
        chunks, ihdr,
        [&](auto &&place) {
            return stream_image_data(bytes, ihdr, found, place) ? Ok : GenericError;
        },
        *out);
}

// Checks the whole picture, as a load must; decodes it too when `keep` is set or the picture
// is small (kKeptAtLoadBytes), and otherwise lets each row go once checked.
Status read_png(ByteView bytes, bool keep, LoadedImage &out) {
    const SpngCtx c(spng_ctx_new(0));
    if (!c.get()) return OutOfMemory;
    configure(c.get());
    if (spng_set_png_buffer(c.get(), bytes.data, bytes.size) != 0) return GenericError;

    spng_ihdr ihdr;
    if (spng_get_ihdr(c.get(), &ihdr) != 0) return GenericError;
    const uint32_t w = ihdr.width, h = ihdr.height;
    if (w == 0 || h == 0) return GenericError;
    if (uint64_t(w) * h > kMaxPixels) return OutOfMemory;
    const PictureChunks chunks(c.get());
    const PixelFormat format = held_format(chunks, ihdr);
    // Refused before any image data is read: a few kilobytes can claim gigabytes.
    Status st = check_held_size(w, h, format);
    if (st != Ok) return st;
    keep = keep || kept_at_load(w, h, format);
    // Palette colour without a palette fails whether the picture is kept or not.
    Surface palette_only;
    palette_only.format = format;
    st = set_palette(chunks, ihdr, palette_only);
    if (st != Ok) return st;
    out.resolution = chunks.resolution;

    // Fast paths first: the whole image data at once for a small picture that is kept, else
    // streamed. What they do not accept goes through libspng, which decides.
    if (!step_refused("PNG image data fast path")) {
        const size_t row = (size_t(w) * channels_of(ihdr.color_type) * ihdr.bit_depth + 7) / 8;
        const bool whole = keep && ihdr.interlace_method == SPNG_INTERLACE_NONE &&
                           uint64_t(row + 1) * h <= kFastMaxRawBytes &&
                           !step_refused("PNG image data in one piece");
        LoadedImage fast;
        st = whole ? load_fast(bytes, ihdr, chunks, fast)
                   : load_streamed(bytes, ihdr, chunks, keep ? &fast : nullptr);
        if (st == Ok && keep) {
            out = std::move(fast);
            out.resolution = chunks.resolution;
            return out.finish_decoded();
        }
        if (st == Ok) return out.finish_checked(w, h, format);
    }

    size_t raw_size = 0;
    if (spng_decoded_image_size(c.get(), SPNG_FMT_PNG, &raw_size) != 0) return GenericError;
    const size_t raw_row = raw_size / h;
    if (spng_decode_image(c.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) != 0)
        return GenericError;
    auto nowhere = [](int, uint32_t, const uint8_t *) { return Ok; };
    st = keep ? build_picture(
                    chunks, ihdr,
                    [&](auto &&place) { return each_scanline(c.get(), raw_row, place); }, out)
              : each_scanline(c.get(), raw_row, nowhere);
    if (st != Ok) return st;
    if (!tail_is_good(c.get(), bytes)) return GenericError;
    if (keep) return out.finish_decoded();
    return out.finish_checked(w, h, format);
}

}  // namespace

const Decoder png_decoder = {"png", probe, load_by_reading<read_png>, decode_by_reading<read_png>};

}  // namespace vt
