// TIFF encoder through libtiff, written to memory: 8-bit RGB, or RGBA with unassociated alpha
// when the picture has any, LZW with the horizontal predictor, strips of about 64 KiB.
#include "codecs/codecs.h"
#include "support/owner.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace vt {
namespace {

// This is a target for uncompressed strip data, not a limit, since a single row longer than this
// still makes a strip of its own.
constexpr size_t kStripBytes = size_t(64) << 10;
// Offsets in a classic TIFF are 32-bit.
constexpr uint64_t kMaxFileBytes = UINT32_MAX;
constexpr float kDotsPerInch = 96.0f;

// Every message goes to the handle's own handlers (libtiff 4.5 and later), which keep it quiet
// without touching the process-wide handlers that other code may rely on.
int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// The file as libtiff writes it: a window of the caller's vector, from `base` on.
struct MemoryFile {
    // The vector belongs to the caller and may already hold bytes before `base`. Positions are
    // kept as offsets, not pointers, because growing the vector can move its storage.
    std::vector<uint8_t> *out;
    size_t base;
    // Counted from `base`; a seek may leave it beyond size().
    uint64_t position = 0;
    // The callbacks can only report -1 to libtiff, so these two flags carry the actual cause back
    // to encode().
    bool out_of_memory = false;
    bool too_big = false;

    uint64_t size() const { return out->size() - base; }
};

tmsize_t read_proc(thandle_t h, void *buf, tmsize_t n) {
    auto *f = static_cast<MemoryFile *>(h);
    if (n < 0) return -1;
    const uint64_t size = f->size();
    // A position at or past the end reads as end of file, and the check also keeps the subtraction
    // below from wrapping.
    if (f->position >= size) return 0;
    const uint64_t avail = size - f->position;
    const size_t count = size_t(uint64_t(n) < avail ? uint64_t(n) : avail);
    std::memcpy(buf, f->out->data() + f->base + f->position, count);
    f->position += count;
    return tmsize_t(count);
}

tmsize_t write_proc(thandle_t h, void *buf, tmsize_t n) {
    auto *f = static_cast<MemoryFile *>(h);
    if (n < 0) return -1;
    // The sum cannot wrap: seek_proc and this function keep position within 32 bits, and n is a
    // non-negative signed value.
    const uint64_t end = f->position + uint64_t(n);
    if (end > kMaxFileBytes) {
        f->too_big = true;
        return -1;
    }
    // Exceptions are caught here because they must not unwind through libtiff's C code.
    try {
        // Grows only when the write passes the end, so going back to patch earlier bytes, such as
        // the directory offset in the header, keeps what follows them.
        if (end > f->size()) f->out->resize(f->base + size_t(end));
    } catch (const std::bad_alloc &) {
        f->out_of_memory = true;
        return -1;
    } catch (const std::length_error &) {
        f->out_of_memory = true;
        return -1;
    }
    std::memcpy(f->out->data() + f->base + f->position, buf, size_t(n));
    f->position = end;
    return n;
}

toff_t seek_proc(thandle_t h, toff_t offset, int whence) {
    auto *f = static_cast<MemoryFile *>(h);
    uint64_t from = 0;
    if (whence == SEEK_CUR)
        from = f->position;
    else if (whence == SEEK_END)
        from = f->size();
    else if (whence != SEEK_SET)
        return toff_t(-1);
    // Offsets are unsigned: a seek back from the current position or the end wraps around.
    const uint64_t target = from + offset;
    // From position 100, an offset of -20 arrives as 2^64 - 20 and the sum wraps to 80. A target
    // before the start wraps to a huge value and is refused here along with those over the limit.
    if (target > kMaxFileBytes) return toff_t(-1);
    f->position = target;  // a later write past the end fills the gap with zeros
    return target;
}

// Nothing to release, as the vector outlives the handle.
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<MemoryFile *>(h)->size(); }
// Zero means the file cannot be mapped, so libtiff goes through read_proc instead.
int map_proc(thandle_t, void **, toff_t *) { return 0; }
void unmap_proc(thandle_t, void *, toff_t) {}

// Decides from the format and palette alone, without scanning pixels: one palette entry that is
// not opaque is enough, even if no pixel uses it.
bool has_alpha(const Surface &s) {
    if (has_alpha_channel(s.format)) return true;
    if (!IsIndexedPixelFormat(s.format)) return false;
    for (ARGB e : s.palette)
        if ((e >> 24) != 0xFF) return true;
    return false;
}

// One TIFF row from surface row y: RGB or RGBA bytes.
void convert_row(const Surface &s, uint32_t y, bool alpha, uint8_t *line, uint8_t *dst) {
    // `line` must hold width * 4 bytes even for RGB output, because the row passes through BGRA
    // first.
    row_to_bgra8(s, y, line);
    const uint32_t w = s.width;
    if (alpha)
        swap_red_blue4(line, dst, w);
    else
        swap_red_blue4to3(line, dst, w);
}

Status write_tiff(TIFF *tif, const Surface &s, bool alpha) {
    const uint16_t samples = alpha ? 4 : 3;
    const size_t row_bytes = size_t(s.width) * samples;
    // For an RGB picture 1000 pixels wide, a row is 3000 bytes and 65536 / 3000 gives 21 rows. The
    // width must not be zero here.
    size_t strip_rows = kStripBytes / row_bytes;
    if (strip_rows == 0) strip_rows = 1;
    if (strip_rows > s.height) strip_rows = s.height;
    const uint32_t rows_per_strip = static_cast<uint32_t>(strip_rows);
    // The chain stops at the first tag refused. Compression has to come before the predictor, a
    // tag libtiff accepts only once the LZW codec is in place.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, kDotsPerInch) &&
              TIFFSetField(tif, TIFFTAG_YRESOLUTION, kDotsPerInch) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (ok && alpha) {
        // Declares the fourth sample as alpha that is not premultiplied into the colours; without
        // it readers would not know its meaning.
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (!ok) return GenericError;

    const size_t strip_bytes = row_bytes * rows_per_strip;
    // One strip buffer is refilled for each strip, and the non-throwing new turns a failed
    // allocation into a status.
    std::unique_ptr<uint8_t[]> strip(new (std::nothrow) uint8_t[strip_bytes]);
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[size_t(s.width) * 4]);
    if (!strip || !line) return OutOfMemory;
    for (uint32_t y0 = 0, index = 0; y0 < s.height; y0 += rows_per_strip, ++index) {
        // The last strip may be shorter: 50 rows at 21 per strip are written as 21, 21 and 8.
        const uint32_t rows = s.height - y0 < rows_per_strip ? s.height - y0 : rows_per_strip;
        for (uint32_t r = 0; r < rows; ++r)
            convert_row(s, y0 + r, alpha, line.get(), strip.get() + r * row_bytes);
        if (TIFFWriteEncodedStrip(tif, index, strip.get(), tmsize_t(rows * row_bytes)) < 0)
            return GenericError;
    }
    // Writing the directory explicitly lets a failure be returned, which TIFFClose, having no
    // result, could not do.
    return TIFFWriteDirectory(tif) ? Ok : GenericError;
}

// Appends the file to `out`, leaving the bytes already there alone, and on failure cuts the vector
// back to its starting length.
Status encode(const Surface &s, std::vector<uint8_t> &out) {
    if (const Status st = check_encodable(s); st != Ok) return st;

    const Owned<TIFFOpenOptions, TIFFOpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return OutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);

    MemoryFile file{&out, out.size()};
    Status st = Ok;
    {
        // The inner scope closes the handle before the flags are read and the vector is trimmed,
        // since closing can still write through `file`. The "l" in the mode asks for little-endian
        // output.
        const Owned<TIFF, TIFFClose> tif(TIFFClientOpenExt("", "wl", &file, read_proc, write_proc,
                                                           seek_proc, close_proc, size_proc,
                                                           map_proc, unmap_proc, options.get()));
        if (!tif) {
            st = file.out_of_memory ? OutOfMemory : GenericError;
        } else {
            st = write_tiff(tif.get(), s, has_alpha(s));
        }
    }
    // The flags override the status from libtiff calls, which cannot tell a full file or a failed
    // allocation from other errors.
    if (file.too_big)
        st = ValueOverflow;
    else if (file.out_of_memory)
        st = OutOfMemory;
    if (st != Ok) out.resize(file.base);
    return st;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; `extern` makes it visible to
// other source files.
extern const Encoder tiff_encoder = {"image/tiff", encode};

}  // namespace vt
