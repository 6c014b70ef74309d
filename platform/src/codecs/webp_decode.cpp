// WebP through libwebp: lossy, lossless, with or without alpha. An animation shows its first
// frame on a transparent canvas, as the frame is shown before any blending. Decoding checks
// every byte the picture needs, so the load decodes at once.
#include "codecs/codecs.h"
#include "support/owner.h"

#include "support/fork.h"

#include <webp/decode.h>
#include <webp/demux.h>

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

// Decodes one bitstream (a still image, or an animation frame) into a rectangle of `s`.
Status decode_into(const uint8_t *data, size_t size, bool alpha, Surface &s, uint32_t x,
                   uint32_t y, uint32_t w, uint32_t h) {
    ForkGate gate;  // libwebp locks its own set-up at every decode
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return GenericError;
    VP8StatusCode code = WebPGetFeatures(data, size, &config.input);
    if (code != VP8_STATUS_OK) return status_of(code);
    if (config.input.width != int(w) || config.input.height != int(h)) return GenericError;
    const size_t pixel = alpha ? 4 : 3;
    config.output.colorspace = alpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = s.row(y) + pixel * x;
    config.output.u.RGBA.stride = s.stride;
    config.output.u.RGBA.size = size_t(s.stride) * (h - 1) + pixel * w;
    code = WebPDecode(data, size, &config);
    WebPFreeDecBuffer(&config.output);
    return code == VP8_STATUS_OK ? Ok : status_of(code);
}

Status load_animation(ByteView bytes, LoadedImage &out) {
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
    const Owned<WebPIterator, WebPDemuxReleaseIterator> frame(&it);
    if (!it.complete || it.x_offset < 0 || it.y_offset < 0 || it.width <= 0 || it.height <= 0)
        return GenericError;
    const uint32_t fx = uint32_t(it.x_offset), fy = uint32_t(it.y_offset);
    const uint32_t fw = uint32_t(it.width), fh = uint32_t(it.height);
    if (fx > width || fw > width - fx || fy > height || fh > height - fy) return GenericError;

    const bool covers = fx == 0 && fy == 0 && fw == width && fh == height;
    const bool alpha = (flags & ALPHA_FLAG) || it.has_alpha || !covers;
    Surface &s = out.pixels;
    Status st = s.allocate(width, height, alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB);
    if (st != Ok) return st;
    st = decode_into(it.fragment.bytes, it.fragment.size, alpha, s, fx, fy, fw, fh);
    if (st != Ok) return st;
    return out.finish_decoded();
}

Status load(ByteView bytes, LoadedImage &out) {
    WebPBitstreamFeatures features;
    const VP8StatusCode code = WebPGetFeatures(bytes.data, bytes.size, &features);
    if (code != VP8_STATUS_OK) return status_of(code);
    if (features.has_animation) return load_animation(bytes, out);
    if (features.width <= 0 || features.height <= 0) return GenericError;
    const uint32_t width = uint32_t(features.width), height = uint32_t(features.height);
    if (uint64_t(width) * height > kMaxPixels) return OutOfMemory;

    const bool alpha = features.has_alpha != 0;
    Surface &s = out.pixels;
    Status st = s.allocate(width, height, alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB);
    if (st != Ok) return st;
    st = decode_into(bytes.data, bytes.size, alpha, s, 0, 0, width, height);
    if (st != Ok) return st;
    return out.finish_decoded();
}

}  // namespace

extern const Decoder webp_decoder = {"webp", probe, load, nullptr};

}  // namespace vt
