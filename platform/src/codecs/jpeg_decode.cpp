// JPEG through libjpeg-turbo, from memory. Loading decodes every scan at 1/8 scale so that all
// entropy-coded data is read and checked; full-size pixels come later from `decode`.
#include "codecs/codecs.h"
#include "codecs/jpeg_errors.h"
#include "support/owner.h"
#include "support/pixel_math.h"

#include <new>
#include <utility>

namespace vt {
namespace {

// Coefficient buffers for progressive and multi-scan files come from libjpeg's own pool: two
// bytes a sample for every component, up to four samples a pixel for CMYK, so a picture
// within the limits needs up to twice the decoded budget there, plus working memory.
constexpr long kMaxLibjpegMemory = long(2 * kMaxDecodedBytes + kDecodeWorkingBytes);
static_assert(uint64_t(kMaxLibjpegMemory) >= kMaxPixels * 4 * 2, "every picture within the limits");
// Typical progressive files have about ten scans, each covering the picture once or less;
// thousands only make decoding slow. The sample budget bounds scans times picture size: 64
// samples a pixel, a few full passes over the largest picture.
constexpr int kMaxScans = 1000;
constexpr uint64_t kMaxScanSamples = kMaxPixels << 6;
// Below this many pixels one full decode at load costs less than a check pass plus a decode.
constexpr uint64_t kDecodeAtLoadPixels = 256 * 256;
constexpr JDIMENSION kRowBatch = 16;

// Warnings about the image data mean libjpeg padded or guessed pixels: fail instead. Only
// stray bytes between markers and odd metadata are let through.
void on_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level >= 0) return;  // trace output
    switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC: cinfo->err->num_warnings++; return;
    default: jpeg_fail(cinfo, GenericError);
    }
}

struct ScanBudget {
    jpeg_progress_mgr mgr;  // first member: libjpeg hands back a pointer to it
    int counted_scan;
    uint64_t samples;
};

// Called before each step of input, so every scan is counted before its data is read.
void on_progress(j_common_ptr cinfo) {
    const auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto *budget = reinterpret_cast<ScanBudget *>(cinfo->progress);
    if (d->input_scan_number == budget->counted_scan) return;
    budget->counted_scan = d->input_scan_number;
    if (d->input_scan_number > kMaxScans) jpeg_fail(cinfo, GenericError);
    for (int i = 0; i < d->comps_in_scan; ++i) {
        const jpeg_component_info *c = d->cur_comp_info[i];
        budget->samples += uint64_t(c->width_in_blocks) * c->height_in_blocks * DCTSIZE2;
    }
    if (budget->samples > kMaxScanSamples) jpeg_fail(cinfo, GenericError);
}

// One libjpeg decompressor. It lives outside the function that calls setjmp, so a longjmp
// never skips a destructor, and stays where it is: libjpeg keeps pointers into it.
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    JpegErrorState err{};
    ScanBudget progress{};
    // Safe at any stage: a zeroed or half-created struct has no memory manager to free.
    Owned<jpeg_decompress_struct, jpeg_destroy_decompress> destroy{&cinfo};

    Decompressor() = default;
    Decompressor(Decompressor &&) = delete;
    Decompressor &operator=(Decompressor &&) = delete;
};

// Load checks at 1/8 scale, or decodes in full when the picture is small; Full always decodes.
enum class Pass { Load, Full };

struct Header {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormatUndefined;
    bool decoded = false;
    Resolution resolution;
};

// libjpeg hands CMYK back as stored; files keep it inverted (255 = no ink) as Photoshop writes
// it, and Pillow reads every CMYK file that way, so the channels are taken as inverted ink.
void cmyk_row_to_bgr(const uint8_t *in, uint8_t *out, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
        const uint32_t black = 255u - in[3];
        out[0] = from_ink(255u - in[2], black);
        out[1] = from_ink(255u - in[1], black);
        out[2] = from_ink(255u - in[0], black);
    }
}

// Runs one decode. Only trivially destructible locals live here: libjpeg's failures longjmp
// back to the setjmp below. `pixels` is filled when header.decoded comes back true.
Status run_pass(Decompressor &d, ByteView bytes, Pass pass, Header &header, Surface &pixels) {
    j_decompress_ptr cinfo = &d.cinfo;
    cinfo->err = jpeg_quiet_errors(d.err, OutOfMemory);
    d.err.mgr.emit_message = on_message;
    d.err.status = GenericError;
    if (setjmp(d.err.jump)) return d.err.status;

    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = kMaxLibjpegMemory;
    d.progress.mgr.progress_monitor = on_progress;
    cinfo->progress = &d.progress.mgr;
    jpeg_mem_src(cinfo, bytes.data, static_cast<unsigned long>(bytes.size));
    jpeg_read_header(cinfo, TRUE);

    if (cinfo->saw_JFIF_marker)
        header.resolution = density(cinfo->X_density, cinfo->Y_density, cinfo->density_unit);
    header.width = cinfo->image_width;
    header.height = cinfo->image_height;
    if (uint64_t(header.width) * uint64_t(header.height) > kMaxPixels) return OutOfMemory;

    bool cmyk = false;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo->out_color_space = JCS_GRAYSCALE;
        header.format = PixelFormat8bppIndexed;
        break;
    case JCS_YCbCr:
    case JCS_RGB:
        cinfo->out_color_space = JCS_EXT_BGR;
        header.format = PixelFormat24bppRGB;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        header.format = PixelFormat24bppRGB;
        cmyk = true;
        break;
    default: return GenericError;
    }

    header.decoded = pass == Pass::Full ||
                     uint64_t(header.width) * uint64_t(header.height) <= kDecodeAtLoadPixels;
    const bool full = header.decoded;
    if (!full) {
        cinfo->scale_num = 1;
        cinfo->scale_denom = 8;
        cinfo->dct_method = JDCT_IFAST;
        cinfo->do_fancy_upsampling = FALSE;
        cinfo->do_block_smoothing = FALSE;
    } else {
        cinfo->dct_method = JDCT_ISLOW;
        const Status status = pixels.allocate(header.width, header.height, header.format);
        if (status != Ok) return status;
    }

    jpeg_start_decompress(cinfo);
    if (full && (cinfo->output_width != header.width || cinfo->output_height != header.height))
        return GenericError;

    const JDIMENSION scratch_width = cinfo->output_width * JDIMENSION(cinfo->output_components);
    JSAMPARRAY scratch = nullptr;
    if (!full || cmyk)
        scratch = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                              scratch_width, kRowBatch);

    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION y = cinfo->output_scanline;
        if (!full) {
            jpeg_read_scanlines(cinfo, scratch, kRowBatch);
        } else if (cmyk) {
            const JDIMENSION got = jpeg_read_scanlines(cinfo, scratch, kRowBatch);
            for (JDIMENSION i = 0; i < got; ++i)
                cmyk_row_to_bgr(scratch[i], pixels.row(y + i), header.width);
        } else {
            JSAMPROW rows[kRowBatch];
            JDIMENSION count = cinfo->output_height - y;
            if (count > kRowBatch) count = kRowBatch;
            for (JDIMENSION i = 0; i < count; ++i) rows[i] = pixels.row(y + i);
            jpeg_read_scanlines(cinfo, rows, count);
        }
        if (cinfo->output_scanline == y) return GenericError;  // no progress: never spin
    }
    jpeg_finish_decompress(cinfo);
    return Ok;
}

// One decode into `out`, which is left untouched on failure.
Status run(ByteView bytes, Pass pass, Header &header, Surface &out) {
    Surface pixels;
    Status status;
    {
        Decompressor d;
        status = run_pass(d, bytes, pass, header, pixels);
    }
    if (status == Ok && header.decoded && header.format == PixelFormat8bppIndexed)
        set_gray_ramp(pixels);
    if (status == Ok && header.decoded) out = std::move(pixels);
    return status;
}

bool jpeg_probe(ByteView bytes) {
    return bytes.size >= 3 && bytes.data[0] == 0xFF && bytes.data[1] == 0xD8 &&
           bytes.data[2] == 0xFF;
}

Status jpeg_load(ByteView bytes, LoadedImage &out) {
    Header header;
    const Status status = run(bytes, Pass::Load, header, out.pixels);
    if (status != Ok) return status;
    out.width = header.width;
    out.height = header.height;
    out.format = header.format;
    out.decoded = header.decoded;
    out.resolution = header.resolution;
    return Ok;
}

Status jpeg_decode(ByteView bytes, const LoadedImage &info, Surface &out) {
    Header header;
    Surface pixels;
    const Status status = run(bytes, Pass::Full, header, pixels);
    if (status != Ok) return status;
    if (header.width != info.width || header.height != info.height || header.format != info.format)
        return GenericError;
    out = std::move(pixels);
    return Ok;
}

}  // namespace

extern const Decoder jpeg_decoder = {"jpeg", jpeg_probe, jpeg_load, jpeg_decode};

}  // namespace vt
