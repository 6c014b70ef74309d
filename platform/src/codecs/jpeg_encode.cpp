// JPEG encoder through libjpeg-turbo: quality 75 with 4:2:0 chroma, alpha dropped. Pictures
// whose palette is all gray become grayscale files. Rows in libjpeg-turbo's BGR orders go in as
// they are; other formats are expanded a batch of rows at a time.
#include "codecs/codecs.h"
#include "codecs/jpeg_errors.h"
#include "support/owner.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace vt {
namespace {

constexpr int kQuality = 75;
constexpr uint32_t kMaxDimension = JPEG_MAX_DIMENSION;
constexpr uint32_t kRowBatch = 16;
constexpr size_t kFirstOutputBytes = size_t(64) << 10;
constexpr UINT16 kDotsPerInch = 96;

// Writes straight into the caller's vector. libjpeg's own memory destination publishes its
// buffer only when compression finishes, so a failure part-way would leak it.
struct Destination {
    jpeg_destination_mgr mgr;  // first member: libjpeg hands back a pointer to it
    std::vector<uint8_t> *out;
    size_t base;  // where this file starts in *out
};

// Grows *out to `size` bytes; false when the memory is not there. No exception may reach
// libjpeg's frames.
bool grow(std::vector<uint8_t> &out, size_t size) {
    try {
        out.resize(size);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
}

void init_destination(j_compress_ptr cinfo) {
    auto *d = reinterpret_cast<Destination *>(cinfo->dest);
    if (d->base > SIZE_MAX - kFirstOutputBytes || !grow(*d->out, d->base + kFirstOutputBytes))
        jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), OutOfMemory);
    d->mgr.next_output_byte = d->out->data() + d->base;
    d->mgr.free_in_buffer = kFirstOutputBytes;
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
    auto *d = reinterpret_cast<Destination *>(cinfo->dest);
    // libjpeg calls this only when the buffer is full, whatever free_in_buffer says.
    const size_t used = d->out->size();
    const size_t more = used - d->base;
    if (more > SIZE_MAX - used || !grow(*d->out, used + more))
        jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), OutOfMemory);
    d->mgr.next_output_byte = d->out->data() + used;
    d->mgr.free_in_buffer = more;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
    auto *d = reinterpret_cast<Destination *>(cinfo->dest);
    d->out->resize(d->out->size() - d->mgr.free_in_buffer);  // shrinking never throws
}

// One libjpeg compressor. It lives outside the function that calls setjmp, so a longjmp never
// skips a destructor, and stays where it is: libjpeg keeps pointers into it.
struct Compressor {
    jpeg_compress_struct cinfo{};
    JpegErrorState err{};
    Destination dest{};
    Owned<jpeg_compress_struct, jpeg_destroy_compress> destroy{&cinfo};

    Compressor() = default;
    Compressor(Compressor &&) = delete;
    Compressor &operator=(Compressor &&) = delete;
};

enum class Input {
    Bgr,       // 24bppRGB rows as they are
    Bgrx,      // straight or no alpha: 32-bit rows as they are, the fourth byte ignored
    Gray,      // expanded, then the blue byte of each pixel
    Expanded,  // expanded to straight BGRA, so premultiplied pixels keep their colour
};

bool gray_palette(const Surface &s) {
    for (ARGB e : s.palette) {
        const uint32_t r = (e >> 16) & 0xFFu, g = (e >> 8) & 0xFFu, b = e & 0xFFu;
        if (r != g || g != b) return false;
    }
    return true;
}

Input input_for(const Surface &s) {
    switch (s.format) {
    case PixelFormat24bppRGB: return Input::Bgr;
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB: return Input::Bgrx;
    case PixelFormat16bppGrayScale: return Input::Gray;
    default: break;
    }
    if (IsIndexedPixelFormat(s.format) && gray_palette(s)) return Input::Gray;
    return Input::Expanded;
}

// Everything that may longjmp; nothing here owns a resource.
Status compress(Compressor &c, const Surface &s, Input input, uint8_t *scratch,
                size_t scratch_row) {
    jpeg_compress_struct &cinfo = c.cinfo;
    if (setjmp(c.err.jump)) return c.err.status;
    jpeg_create_compress(&cinfo);
    cinfo.dest = &c.dest.mgr;
    cinfo.image_width = s.width;
    cinfo.image_height = s.height;
    switch (input) {
    case Input::Bgr:
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_EXT_BGR;
        break;
    case Input::Gray:
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        break;
    default:
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_EXT_BGRX;
        break;
    }
    jpeg_set_defaults(&cinfo);  // YCbCr with 2x2 luma sampling for colour: 4:2:0
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    cinfo.density_unit = 1;
    cinfo.X_density = kDotsPerInch;
    cinfo.Y_density = kDotsPerInch;
    jpeg_start_compress(&cinfo, TRUE);

    JSAMPROW rows[kRowBatch];
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint32_t y0 = cinfo.next_scanline;
        const uint32_t n = s.height - y0 < kRowBatch ? s.height - y0 : kRowBatch;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t y = y0 + i;
            if (input == Input::Bgr || input == Input::Bgrx) {
                rows[i] = s.row(y);  // libjpeg only reads its input rows
                continue;
            }
            uint8_t *row = scratch + i * scratch_row;
            row_to_bgra8(s, y, row);
            if (input == Input::Gray)
                for (uint32_t x = 0; x < s.width; ++x) row[x] = row[4 * x];
            rows[i] = row;
        }
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    return Ok;
}

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    if (const Status st = check_encodable(s); st != Ok) return st;
    if (s.width > kMaxDimension || s.height > kMaxDimension) return ValueOverflow;

    const Input input = input_for(s);
    const size_t scratch_row = size_t(s.width) * 4;
    std::vector<uint8_t> scratch;
    if (input == Input::Gray || input == Input::Expanded) {
        try {
            scratch.resize(scratch_row * kRowBatch);
        } catch (const std::bad_alloc &) {
            return OutOfMemory;
        }
    }

    auto c = std::unique_ptr<Compressor>(new (std::nothrow) Compressor);
    if (!c) return OutOfMemory;
    c->cinfo.err = jpeg_quiet_errors(c->err, ValueOverflow);
    c->err.status = GenericError;
    c->dest.mgr.init_destination = init_destination;
    c->dest.mgr.empty_output_buffer = empty_output_buffer;
    c->dest.mgr.term_destination = term_destination;
    c->dest.out = &out;
    c->dest.base = out.size();

    const Status st = compress(*c, s, input, scratch.data(), scratch_row);
    if (st != Ok) out.resize(c->dest.base);
    return st;
}

}  // namespace

extern const Encoder jpeg_encoder = {"image/jpeg", encode};

}  // namespace vt
