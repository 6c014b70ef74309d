// BMP files and headerless DIBs: OS/2 1.x and 2.x headers, Windows headers up to V5, colour
// tables, bit fields, RLE4/RLE8, top-down and bottom-up rows.
#include "codecs/codecs.h"
#include "support/bytes.h"
#include "support/pixel_math.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {

enum : uint32_t {
    kBiRgb = 0,
    kBiRle8 = 1,
    kBiRle4 = 2,
    kBiBitfields = 3,
    kBiJpeg = 4,
    kBiPng = 5,
    kBiAlphaBitfields = 6,
    kBiCmyk = 11,
    kBiCmykRle4 = 13,
};

constexpr size_t kFileHeaderSize = 14;

struct Header {
    uint32_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;  // rows of the colour bitmap, without an icon's AND mask
    bool top_down = false;
    uint32_t bpp = 0;
    uint32_t compression = kBiRgb;
    uint32_t clr_used = 0;
    uint32_t size_image = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    bool bitfields = false;
    size_t masks_after = 0;  // mask bytes stored between the header and the colour table
    size_t entry_size = 4;   // OS/2 1.x colour tables hold 3-byte entries

    bool rle() const { return compression == kBiRle8 || compression == kBiRle4; }
    // Colour table entries the header declares (for deep images, an optional table).
    uint32_t table_entries() const {
        if (bpp <= 8) return clr_used != 0 ? clr_used : (uint32_t(1) << bpp);
        return clr_used;
    }
};

Status read_header(const uint8_t *p, size_t avail, bool has_and_mask, Header &h) {
    if (avail < 4) return GenericError;
    h.size = le32(p);
    if (h.size < 12 || h.size > avail) return GenericError;
    int64_t width = 0;
    int64_t height = 0;
    bool os2 = false;
    if (h.size == 12) {
        width = le16(p + 4);
        height = le16(p + 6);
        h.bpp = le16(p + 10);
        h.entry_size = 3;
    } else {
        if (h.size < 16) return GenericError;
        width = static_cast<int32_t>(le32(p + 4));
        height = static_cast<int32_t>(le32(p + 8));
        h.bpp = le16(p + 14);
        // OS/2 2.x headers may stop after any field; 40, 52 and 56 bytes are Windows lengths.
        os2 = h.size < 40 || (h.size > 40 && h.size <= 64 && h.size != 52 && h.size != 56);
        if (h.size >= 20) h.compression = le32(p + 16);
        if (h.size >= 24) h.size_image = le32(p + 20);
        if (h.size >= 36) h.clr_used = le32(p + 32);
    }
    switch (h.bpp) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: break;
    default: return GenericError;
    }
    // OS/2 uses 3 for Huffman 1D and 4 for RLE24; neither is supported.
    if (os2 && (h.compression == 3 || h.compression == 4)) return UnknownImageFormat;
    switch (h.compression) {
    case kBiRgb: break;
    case kBiRle8:
        if (h.bpp != 8) return GenericError;
        break;
    case kBiRle4:
        if (h.bpp != 4) return GenericError;
        break;
    case kBiBitfields:
    case kBiAlphaBitfields:
        if (h.bpp != 16 && h.bpp != 32) return GenericError;
        h.bitfields = true;
        break;
    case kBiJpeg:
    case kBiPng: return UnknownImageFormat;
    default:
        if (h.compression >= kBiCmyk && h.compression <= kBiCmykRle4) return UnknownImageFormat;
        return GenericError;
    }
    if (h.bitfields) {
        const size_t wanted = h.compression == kBiAlphaBitfields ? 4 : 3;
        const size_t in_header = h.size >= 56 ? 4 : h.size >= 52 ? 3 : 0;
        for (size_t i = 0; i < in_header; ++i) h.masks[i] = le32(p + 40 + 4 * i);
        if (in_header < wanted) {
            h.masks_after = (wanted - in_header) * 4;
            if (h.masks_after > avail - h.size) return GenericError;
            for (size_t i = in_header; i < wanted; ++i)
                h.masks[i] = le32(p + h.size + 4 * (i - in_header));
        }
    }
    if (width <= 0 || height == 0) return GenericError;
    h.top_down = height < 0;
    uint64_t rows = height < 0 ? uint64_t(-height) : uint64_t(height);
    if (has_and_mask) rows /= 2;
    if (rows == 0) return GenericError;
    // RLE streams are always bottom-up.
    if (h.rle() && h.top_down) return GenericError;
    if (uint64_t(width) * rows > kMaxPixels) return OutOfMemory;
    h.width = static_cast<uint32_t>(width);
    h.height = static_cast<uint32_t>(rows);
    return Ok;
}

// The table padded with opaque black to every index the bit depth can hold, so that indices
// beyond a short table stay in bounds for every reader of the palette.
std::vector<ARGB> read_palette(const Header &h, const uint8_t *table, size_t count) {
    std::vector<ARGB> palette(size_t(1) << h.bpp, 0xFF000000u);
    count = std::min(count, palette.size());
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *e = table + i * h.entry_size;
        palette[i] = 0xFF000000u | le24(e);
    }
    return palette;
}

// One bit field widened or narrowed to 8 bits by repeating its bits, the way 5- and 6-bit
// channels widen elsewhere, whatever its width.
struct Field {
    uint32_t mask = 0;
    uint32_t shift = 0;
    uint32_t width = 0;

    explicit Field(uint32_t m) : mask(m) {
        if (mask != 0) {
            shift = static_cast<uint32_t>(__builtin_ctz(mask));
            width = 32 - static_cast<uint32_t>(__builtin_clz(mask >> shift));
        }
    }
    uint8_t get(uint32_t v, uint8_t absent) const {
        return mask == 0 ? absent : widen_to_8((v & mask) >> shift, width);
    }
};

struct Layout {
    PixelFormat format = PixelFormatUndefined;
    uint32_t masks[4] = {0, 0, 0, 0};
};

// The natural pixel format and the effective bit fields of a deep image. In an icon a 32-bit
// BI_RGB pixel carries alpha in its fourth byte.
Layout choose_layout(const Header &h, bool icon) {
    Layout l;
    switch (h.bpp) {
    case 1: l.format = PixelFormat1bppIndexed; return l;
    case 2:
    case 4: l.format = PixelFormat4bppIndexed; return l;
    case 8: l.format = PixelFormat8bppIndexed; return l;
    case 24: l.format = PixelFormat24bppRGB; return l;
    default: break;
    }
    const bool custom = h.bitfields && (h.masks[0] | h.masks[1] | h.masks[2]) != 0;
    if (h.bpp == 16) {
        if (custom) {
            for (int i = 0; i < 4; ++i) l.masks[i] = h.masks[i] & 0xFFFFu;
        } else {
            l.masks[0] = 0x7C00u;
            l.masks[1] = 0x03E0u;
            l.masks[2] = 0x001Fu;
            l.masks[3] = h.bitfields ? h.masks[3] & 0xFFFFu : 0;
        }
        const uint32_t *m = l.masks;
        if (m[3] == 0 && m[0] == 0x7C00u && m[1] == 0x03E0u && m[2] == 0x001Fu)
            l.format = PixelFormat16bppRGB555;
        else if (m[3] == 0 && m[0] == 0xF800u && m[1] == 0x07E0u && m[2] == 0x001Fu)
            l.format = PixelFormat16bppRGB565;
        else
            l.format = m[3] != 0 ? PixelFormat32bppARGB : PixelFormat24bppRGB;
        return l;
    }
    if (custom) {
        for (int i = 0; i < 4; ++i) l.masks[i] = h.masks[i];
    } else {
        l.masks[0] = 0x00FF0000u;
        l.masks[1] = 0x0000FF00u;
        l.masks[2] = 0x000000FFu;
        l.masks[3] = h.bitfields ? h.masks[3] : (icon ? 0xFF000000u : 0);
    }
    l.format = l.masks[3] != 0 ? PixelFormat32bppARGB : PixelFormat32bppRGB;
    return l;
}

// Bytes the uncompressed rows need: whole rows, except that the last may lack its padding.
bool uncompressed_size(const Header &h, uint32_t bpp, size_t *stride, size_t *needed,
                       size_t *full) {
    const uint64_t bits = uint64_t(h.width) * bpp;
    const uint64_t s = (bits + 31) / 32 * 4;
    const uint64_t total = s * h.height;  // below 2^62 by the pixel limit
    if (total > SIZE_MAX) return false;
    *stride = static_cast<size_t>(s);
    *full = static_cast<size_t>(total);
    *needed = static_cast<size_t>(s * (h.height - 1) + (bits + 7) / 8);
    return true;
}

void decode_row(const Header &h, const Layout &l, const uint8_t *src, uint8_t *dst) {
    const uint32_t w = h.width;
    switch (h.bpp) {
    case 1: {
        const size_t n = (size_t(w) + 7) / 8;
        std::memcpy(dst, src, n);
        if (w & 7) dst[n - 1] = static_cast<uint8_t>(dst[n - 1] & (0xFF00u >> (w & 7)));
        return;
    }
    case 2:
        for (uint32_t x = 0; x < w; ++x) or_packed_index(dst, x, 4, packed_index(src, x, 2));
        return;
    case 4: {
        const size_t n = (size_t(w) + 1) / 2;
        std::memcpy(dst, src, n);
        if (w & 1) dst[n - 1] = static_cast<uint8_t>(dst[n - 1] & 0xF0u);
        return;
    }
    case 8: std::memcpy(dst, src, w); return;
    case 24: std::memcpy(dst, src, size_t(w) * 3); return;
    default: break;
    }
    if (l.format == PixelFormat16bppRGB555 || l.format == PixelFormat16bppRGB565) {
        const uint32_t keep = l.format == PixelFormat16bppRGB555 ? 0x7FFFu : 0xFFFFu;
        for (uint32_t x = 0; x < w; ++x) put_le16(dst + 2 * x, le16(src + 2 * x) & keep);
        return;
    }
    const uint32_t *m = l.masks;
    if (h.bpp == 32 && m[0] == 0x00FF0000u && m[1] == 0x0000FF00u && m[2] == 0x000000FFu &&
        (m[3] == 0 || m[3] == 0xFF000000u)) {
        if (m[3] != 0) {
            std::memcpy(dst, src, size_t(w) * 4);
        } else {
            for (uint32_t x = 0; x < w; ++x) {
                std::memcpy(dst + 4 * x, src + 4 * x, 3);
                dst[4 * x + 3] = 0xFF;
            }
        }
        return;
    }
    const Field r(m[0]), g(m[1]), b(m[2]), a(m[3]);
    const size_t out_bytes = l.format == PixelFormat24bppRGB ? 3 : 4;
    const size_t in_bytes = h.bpp / 8;
    for (uint32_t x = 0; x < w; ++x) {
        const uint8_t *s = src + in_bytes * x;
        const uint32_t v = in_bytes == 2 ? le16(s) : le32(s);
        uint8_t *d = dst + out_bytes * x;
        d[0] = b.get(v, 0);
        d[1] = g.get(v, 0);
        d[2] = r.get(v, 0);
        if (out_bytes == 4) d[3] = a.get(v, 0xFF);
    }
}

// RLE8 and RLE4 into a zeroed bottom-up 8bpp or 4bpp surface, or (s null) only run to check
// it. Writes are clipped to the bitmap; every step consumes input, so the loop ends on any
// stream. False when the data stops before an end-of-bitmap code and before the last row: the
// file was cut.
bool decode_rle(const Header &h, const uint8_t *p, size_t n, Surface *s) {
    const bool four = h.compression == kBiRle4;
    const uint32_t w = h.width;
    uint32_t x = 0;
    uint32_t r = 0;  // rows from the bottom
    auto put = [&](uint32_t index) {
        if (x >= w) return;
        if (!s) {
            ++x;
            return;
        }
        put_packed_index(s->row(h.height - 1 - r), x, four ? 4 : 8, index);
        ++x;
    };
    size_t i = 0;
    while (n - i >= 2 && r < h.height) {
        const uint32_t count = p[i];
        const uint32_t value = p[i + 1];
        i += 2;
        if (count != 0) {
            for (uint32_t k = 0; k < count && x < w; ++k)
                put(four ? ((k & 1) ? value & 15u : value >> 4) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++r;
        } else if (value == 1) {  // end of bitmap; pixels not reached stay index 0
            return true;
        } else if (value == 2) {  // delta
            if (n - i < 2) return false;
            x = std::min(w, x + p[i]);
            r += p[i + 1];
            i += 2;
        } else {  // absolute run, padded to a 16-bit boundary
            const size_t bytes = four ? (size_t(value) + 1) / 2 : value;
            const size_t have = std::min(bytes, n - i);
            for (uint32_t k = 0; k < value; ++k) {
                const size_t at = four ? k / 2 : k;
                if (at >= have) break;
                const uint32_t b = p[i + at];
                put(four ? ((k & 1) ? b & 15u : b >> 4) : b);
            }
            if (have < bytes) return false;
            i += std::min(n - i, bytes + (bytes & 1));
        }
    }
    return r >= h.height || (r + 1 == h.height && x >= w);
}

// An icon's AND mask, after the colour bits: rows padded to four bytes as the format has them
// (the last may lack its padding), or rows packed without padding when the entry ends exactly
// after them, as some writers (Pillow's among them) store them. Null when neither is there.
const uint8_t *find_and_mask(const Header &h, ByteView bits, size_t xor_bytes, size_t &stride) {
    if (xor_bytes > bits.size) return nullptr;
    const size_t rest = bits.size - xor_bytes;
    Header mask_header = h;
    mask_header.bpp = 1;
    size_t needed = 0, full = 0;
    if (!uncompressed_size(mask_header, 1, &stride, &needed, &full)) return nullptr;
    if (rest >= needed) return bits.data + xor_bytes;
    // Within the pixel limit, so the product cannot overflow.
    const size_t packed = (size_t(h.width) + 7) / 8;
    if (rest != packed * h.height) return nullptr;
    stride = packed;
    return bits.data + xor_bytes;
}

// Uncompressed 24-bit rows are already the platform's 24bppRGB rows: where the bytes are the
// image's own, its pixels are those rows in place (bottom-up ones with a negative stride), so
// that a big picture is not held twice, file and pixels.
bool view_of_bits(const Header &h, const Layout &layout, bool has_and_mask, bool source_kept,
                  ByteView bits, size_t stride, Surface &pixels) {
    if (!source_kept || has_and_mask || h.rle() || h.bpp != 24 ||
        layout.format != PixelFormat24bppRGB)
        return false;
    HeldSize held;
    if (held_size(h.width, h.height, layout.format, held) != Ok || held.row_bytes != stride ||
        stride > size_t(INT32_MAX))
        return false;
    pixels.width = h.width;
    pixels.height = h.height;
    pixels.format = layout.format;
    uint8_t *first = const_cast<uint8_t *>(bits.data);  // the image's own bytes
    if (h.top_down) {
        pixels.scan0 = first;
        pixels.stride = static_cast<int32_t>(stride);
    } else {
        pixels.scan0 = first + size_t(h.height - 1) * stride;
        pixels.stride = -static_cast<int32_t>(stride);
    }
    return true;
}

Status finish_view(LoadedImage &out, Surface &&pixels) {
    out.pixels = std::move(pixels);
    return out.finish_decoded();
}

// Decodes the bits of a parsed header. `bits` runs to the end of the data; `palette_count` is
// how many table entries at `table` are present. A bitmap without a mask beyond
// kKeptAtLoadBytes is only checked unless `keep` is set: uncompressed bits need only be there,
// an RLE stream is run without its pixels.
Status decode_pixels(const Header &h, const uint8_t *table, size_t palette_count, ByteView bits,
                     bool has_and_mask, bool keep, LoadedImage &out) {
    // Sizes are checked before anything is allocated, so a short file costs nothing.
    size_t xor_bytes = 0;
    size_t stride = 0;
    if (h.rle()) {
        xor_bytes = bits.size;
        if (has_and_mask) {
            // The AND mask follows the stream, so the stream needs its stated length.
            if (h.size_image == 0 || h.size_image > bits.size) return GenericError;
            xor_bytes = h.size_image;
        }
    } else {
        size_t needed = 0;
        if (!uncompressed_size(h, h.bpp, &stride, &needed, &xor_bytes)) return OutOfMemory;
        if (bits.size < needed) return GenericError;
    }
    const uint8_t *mask = nullptr;
    size_t mask_stride = 0;
    if (has_and_mask) {
        mask = find_and_mask(h, bits, xor_bytes, mask_stride);
        // A 32-bit entry may omit a mask that its alpha makes redundant; other depths need it.
        if (!mask && h.bpp != 32) return GenericError;
    }

    const Layout layout = choose_layout(h, has_and_mask);
    if (!has_and_mask && !keep && !kept_at_load(h.width, h.height, layout.format)) {
        const Status held = check_held_size(h.width, h.height, layout.format);
        if (held != Ok) return held;
        if (h.rle() && !decode_rle(h, bits.data, xor_bytes, nullptr)) return GenericError;
        return out.finish_checked(h.width, h.height, layout.format);
    }
    Surface pixels;
    if (view_of_bits(h, layout, has_and_mask, out.source_kept, bits, stride, pixels))
        return finish_view(out, std::move(pixels));
    Status st = pixels.allocate(h.width, h.height, layout.format);
    if (st != Ok) return st;
    if (h.bpp <= 8) pixels.palette = read_palette(h, table, palette_count);

    if (h.rle()) {
        if (!decode_rle(h, bits.data, xor_bytes, &pixels)) return GenericError;
    } else {
        for (uint32_t r = 0; r < h.height; ++r) {
            const uint32_t y = h.top_down ? r : h.height - 1 - r;
            decode_row(h, layout, bits.data + size_t(r) * stride, pixels.row(y));
        }
    }

    if (has_and_mask) {
        Surface argb;
        st = argb.allocate(h.width, h.height, PixelFormat32bppARGB);
        if (st != Ok) return st;
        bool any_alpha = false;
        for (uint32_t y = 0; y < h.height; ++y) {
            uint8_t *row = argb.row(y);
            row_to_bgra8(pixels, y, row);
            if (layout.format == PixelFormat32bppARGB && !any_alpha)
                for (uint32_t x = 0; x < h.width; ++x) any_alpha |= row[4 * x + 3] != 0;
        }
        if (layout.format != PixelFormat32bppARGB || !any_alpha) {
            for (uint32_t r = 0; r < h.height; ++r) {
                const uint32_t y = h.top_down ? r : h.height - 1 - r;
                uint8_t *row = argb.row(y);
                const uint8_t *m = mask ? mask + size_t(r) * mask_stride : nullptr;
                for (uint32_t x = 0; x < h.width; ++x) {
                    const bool clear = m && packed_index(m, x, 1);
                    row[4 * x + 3] = clear ? 0 : 0xFF;
                }
            }
        }
        pixels = std::move(argb);
    }

    out.pixels = std::move(pixels);
    return out.finish_decoded();
}

bool probe(ByteView bytes) {
    return bytes.size >= 2 && bytes.data[0] == 'B' && bytes.data[1] == 'M';
}

Status read_bmp(ByteView bytes, bool keep, LoadedImage &out) {
    if (!probe(bytes)) return UnknownImageFormat;
    if (bytes.size < kFileHeaderSize + 4) return GenericError;
    const uint8_t *dib = bytes.data + kFileHeaderSize;
    const size_t avail = bytes.size - kFileHeaderSize;
    Header h;
    Status st = read_header(dib, avail, false, h);
    if (st != Ok) return st;
    const size_t table_start = h.size + h.masks_after;
    const uint32_t off_bits = le32(bytes.data + 10);
    if (off_bits > bytes.size || off_bits < kFileHeaderSize ||
        off_bits - kFileHeaderSize < table_start)
        return GenericError;
    // The colour table ends where the bits start, whatever the header claims.
    const size_t room = (off_bits - kFileHeaderSize - table_start) / h.entry_size;
    const size_t count = h.bpp <= 8 ? std::min<size_t>(h.table_entries(), room) : 0;
    const ByteView bits{bytes.data + off_bits, bytes.size - off_bits};
    st = decode_pixels(h, dib + table_start, count, bits, false, keep, out);
    // Pixels per metre across and down, in every header but the OS/2 1.x one.
    if (st == Ok && h.size >= 32)
        out.resolution =
            density(static_cast<int32_t>(le32(dib + 24)), static_cast<int32_t>(le32(dib + 28)), 3);
    return st;
}

}  // namespace

Status decode_dib(ByteView dib, bool has_and_mask, LoadedImage &out) {
    if (dib.data == nullptr) return GenericError;
    Header h;
    Status st = read_header(dib.data, dib.size, has_and_mask, h);
    if (st != Ok) return st;
    const size_t table_start = h.size + h.masks_after;
    const uint64_t table_bytes = uint64_t(h.table_entries()) * h.entry_size;
    if (table_bytes > dib.size - table_start) return GenericError;
    const size_t bits_start = table_start + static_cast<size_t>(table_bytes);
    const ByteView bits{dib.data + bits_start, dib.size - bits_start};
    const size_t count = h.bpp <= 8 ? h.table_entries() : 0;
    return decode_pixels(h, dib.data + table_start, count, bits, has_and_mask, true, out);
}

const Decoder bmp_decoder = {"bmp", probe, load_by_reading<read_bmp>, decode_by_reading<read_bmp>};

}  // namespace vt
