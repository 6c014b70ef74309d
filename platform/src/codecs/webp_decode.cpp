// WebP through libwebp: lossy, lossless, with or without alpha. An animation shows its first
// frame on a transparent canvas, as the frame is shown before any blending. Decoding checks
// every byte the picture needs, so the load decodes at once.
#include "codecs/codecs.h"
#include "support/owner.h"

#include "support/fork.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdlib>
#include <cstring>

namespace vt {
namespace {

Status status_of(VP8StatusCode code) {
    return code == VP8_STATUS_OUT_OF_MEMORY ? OutOfMemory : GenericError;
}

bool probe(ByteView b) {
    return b.size >= 12 && std::memcmp(b.data, "RIFF", 4) == 0 &&
           std::memcmp(b.data + 8, "WEBP", 4) == 0;
}

// libwebp decodes lossless data (a lossless picture, or the alpha of a lossy one) into ARGB
// pixels of its own for the whole picture before any row comes out: those count against the
// decoded budget beside the picture, and a check cannot do without them.
constexpr uint64_t kLosslessBytesPerPixel = 4;

Status check_budget(const WebPBitstreamFeatures &f, uint32_t w, uint32_t h, PixelFormat format) {
    HeldSize held;
    const Status st = held_size(w, h, format, held);
    if (st != Ok) return st;
    const bool lossless_data = f.format != 1 || f.has_alpha;
    const uint64_t own = lossless_data ? kLosslessBytesPerPixel * w * h : 0;
    return held.total + own <= kMaxDecodedBytes ? Ok : OutOfMemory;
}

// Decodes one bitstream (a still image, or an animation frame) into a rectangle of `s`; with a
// null `s` it is only checked: decoding ends at the bitstream's last row, so every byte is
// read, and only that row is kept, in a buffer of one row.
Status decode_into(const uint8_t *data, size_t size, bool alpha, Surface *s, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h) {
    ForkGate gate;  // libwebp locks its own set-up at every decode
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return GenericError;
    VP8StatusCode code = WebPGetFeatures(data, size, &config.input);
    if (code != VP8_STATUS_OK) return status_of(code);
    if (config.input.width != int(w) || config.input.height != int(h)) return GenericError;
    const size_t pixel = alpha ? 4 : 3;
    config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    OwnedBytes last_row;
    if (s) {
        config.output.u.RGBA.rgba = s->row(y) + pixel * x;
        config.output.u.RGBA.stride = s->stride;
        config.output.u.RGBA.size = size_t(s->stride) * (h - 1) + pixel * w;
    } else {
        last_row.reset(static_cast<uint8_t *>(std::malloc(pixel * w)));
        if (!last_row) return OutOfMemory;
        config.options.use_cropping = 1;
        config.options.crop_left = 0;
        config.options.crop_top = int(h - 1);
        config.options.crop_width = int(w);
        config.options.crop_height = 1;
        config.output.u.RGBA.rgba = last_row.get();
        config.output.u.RGBA.stride = int(pixel * w);
        config.output.u.RGBA.size = pixel * w;
    }
    code = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    return code == VP8_STATUS_OK ? Ok : status_of(code);
}

// One bitstream and the rectangle of the picture it covers.
struct Placed {
    const uint8_t *data;
    size_t size;
    uint32_t x, y, w, h;
};

// The picture, decoded when it is kept; a picture beyond kKeptAtLoadBytes is only checked
// unless `keep` is set.
Status read_picture(const WebPBitstreamFeatures &f, const Placed &p, uint32_t width,
                    uint32_t height, bool alpha, bool keep, LoadedImage &out) {
    const PixelFormat format = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    Status st = check_budget(f, width, height, format);
    if (st != Ok) return st;
    keep = keep || kept_at_load(width, height, format);
    Surface &s = out.pixels;
    if (keep) {
        st = s.allocate(width, height, format);
        if (st != Ok) return st;
    }
    st = decode_into(p.data, p.size, alpha, keep ? &s : nullptr, p.x, p.y, p.w, p.h);
    if (st != Ok) return st;
    if (keep) return out.finish_decoded();
    return out.finish_checked(width, height, format);
}

Status read_animation(ByteView bytes, bool keep, LoadedImage &out) {
    WebPData data{bytes.data, bytes.size};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // Partial parsing: only the first frame must be complete.
    const Owned<WebPDemuxer, WebPDemuxDelete> demux(WebPDemuxPartial(&data, &state));
    if (!demux || state < WEBP_DEMUX_PARSED_HEADER) return GenericError;
    const uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    if (width == 0 || height == 0) return GenericError;
    if (uint64_t(width) * height > kMaxPixels) return OutOfMemory;

    WebPIterator it{};
    if (!WebPDemuxGetFrame(demux.get(), 1, &it)) return GenericError;
    const Owned<WebPIterator, WebPDemuxReleaseIterator> iterator(&it);
    if (!it.complete || it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0)
        return GenericError;
    const uint32_t fx = uint32_t(it.x_offset), fy = uint32_t(it.y_offset);
    const uint32_t fw = uint32_t(it.width), fh = uint32_t(it.height);
    if (fx > width || fw > width - fx || fy > height || fh > height - fy) return GenericError;

    const bool covers = fx == 0 && fy == 0 && fw == width && fh == height;
    const bool alpha = (flags & ALPHA_FLAG) || it.has_alpha || !covers;
    WebPBitstreamFeatures frame;
    if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &frame) != VP8_STATUS_OK)
        return GenericError;
    const Placed placed{it.fragment.bytes, it.fragment.size, fx, fy, fw, fh};
    return read_picture(frame, placed, width, height, alpha, keep, out);
}

Status read_webp(ByteView bytes, bool keep, LoadedImage &out) {
    WebPBitstreamFeatures features;
    const VP8StatusCode code = WebPGetFeatures(bytes.data, bytes.size, &features);
    if (code != VP8_STATUS_OK) return status_of(code);
    if (features.has_animation) return read_animation(bytes, keep, out);
    if (features.width <= 0 || features.height <= 0) return GenericError;
    const uint32_t width = uint32_t(features.width), height = uint32_t(features.height);
    if (uint64_t(width) * height > kMaxPixels) return OutOfMemory;

    const Placed placed{bytes.data, bytes.size, 0, 0, width, height};
    return read_picture(features, placed, width, height, features.has_alpha != 0, keep, out);
}

}  // namespace

extern const Decoder webp_decoder = {"webp", probe, load_by_reading<read_webp>,
                                     decode_by_reading<read_webp>};

}  // namespace vt
