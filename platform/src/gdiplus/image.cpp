/*
 * Turns encoded bytes or raw rows into image objects, answers queries on them, encodes them again
 * and disposes of them. Exported calls that take a handle resolve it with image_from first.
 * Loading picks a decoder and keeps the source, while ensure_pixels produces the full pixels when
 * they are first needed. A save to a file encodes through a byte source, so that output can flow
 * straight into the target. The decoded flag links these paths: once it is set, the pixels are in
 * place and the decoder is not asked again.
 */
#include "gdiplus/image.h"

#include "gdiplus/codec_registry.h"
#include "support/files.h"
#include "support/scratch.h"

#include <cstring>
#include <memory>

namespace vt {

// Drops the reference that load_image took; images made from a file or from scan lines hold no
// stream.
Image::~Image() {
    if (source_stream) source_stream->Release();
}

Image *image_from(const GpImage *handle) {
    // The static_cast below checks nothing at run time, so the registry has to confirm the handle
    // first.
    if (!is_registered(handle, ObjectKind::Image)) return nullptr;
    return static_cast<Image *>(const_cast<GpImage *>(handle));
}

// A failure leaves the decoded flag false, so a later call tries again from the kept source.
Status ensure_pixels(Image &image) {
    if (image.decoded) return Ok;
    if (image.loaded.decoded) {
        // This move happens at most once, because the decoded flag set below makes later calls
        // return early.
        image.pixels = std::move(image.loaded.pixels);
    } else {
        if (!image.decoder || !image.decoder->decode) return GenericError;
        Surface s;
        const Status st = image.decoder->decode(image.source, image.loaded, s);
        if (st != Ok) return st;
        // Width and height may already have been reported to callers, so a decode that yields
        // another size is refused rather than stored.
        if (s.width != image.width || s.height != image.height) return GenericError;
        image.pixels = std::move(s);
    }
    image.decoded = true;
    return Ok;
}

Status load_image(std::vector<uint8_t> &&bytes, IStream *stream, ByteView view, Image *&out) {
    const Decoder *decoder = find_decoder(view);
    if (!decoder) return UnknownImageFormat;
    LoadedImage loaded;
    const Status st = decoder->load(view, loaded);
    if (st != Ok) return st;
    if (loaded.width == 0 || loaded.height == 0) return GenericError;
    // Widening before the multiplication matters: 65536 x 65536 would wrap to 0 in 32 bits and
    // pass the limit.
    if (uint64_t(loaded.width) * loaded.height > kMaxPixels) return OutOfMemory;
    auto image = std::make_unique<Image>();
    image->width = loaded.width;
    image->height = loaded.height;
    image->format = loaded.format;
    image->decoder = decoder;
    image->source_bytes = std::move(bytes);
    // Empty bytes mean that the view points into memory the image does not own, which the stream
    // reference taken below keeps alive. Otherwise the view is rebuilt over the vector the image
    // now owns.
    image->source = image->source_bytes.empty()
                        ? view
                        : ByteView{image->source_bytes.data(), image->source_bytes.size()};
    image->loaded = std::move(loaded);
    image->loaded.source_kept = !image->source_bytes.empty();
    // The reference is taken only after the checks that can reject the image, so those early
    // returns have none to give back.
    if (stream) {
        stream->AddRef();
        image->source_stream = stream;
    }
    // Decoders that decoded while checking hand the pixels over now; the rest decode on use.
    if (image->loaded.decoded) ensure_pixels(*image);
    out = image.release();
    return Ok;
}

Status encode_image(Image &image, const CLSID *clsid, bool to_file, std::vector<uint8_t> &out,
                    ByteSink *sink) {
    const Encoder *encoder = find_encoder(clsid);
    if (!encoder) return FileNotFound;
    if (image.locked) return WrongState;
    const Status st = ensure_pixels(image);
    if (st != Ok) return st;
    // An encoder without encode_with gets neither the options nor the sink; its whole output lands
    // in `out`.
    if (!encoder->encode_with) return encoder->encode(image.pixels, out);
    EncodeOptions options;
    options.smallest_layout = to_file;
    options.resolution = image.loaded.resolution;
    options.sink = sink;
    return encoder->encode_with(image.pixels, options, out);
}

namespace {

// A save's bytes, made when the save has a place for them: an encoder that hands its bytes on
// as it makes them writes a big picture into the new file strip by strip.
class EncodedImage final : public ByteSource {
public:
    // Keeps a reference and a raw pointer, so the image and the CLSID must outlive this object.
    // Both users create it as a temporary within one call.
    EncodedImage(Image &image, const CLSID *clsid) : image_(image), clsid_(clsid) {}
    Status produce(ByteSink &sink) const override {
        EncodedScratch scratch;
        const Status st = encode_image(image_, clsid_, true, scratch.bytes(), &sink);
        // Empty scratch after a success means there is no remainder to pass on, as when the
        // encoder gave everything to the sink.
        if (st != Ok || scratch.bytes().empty()) return st;
        // The remainder must follow whatever the encoder already sent to the sink, so it is
        // written last.
        return sink.write(scratch.bytes().data(), scratch.bytes().size());
    }

private:
    Image &image_;
    const CLSID *clsid_;
};

}  // namespace

}  // namespace vt

using namespace vt;

VT_API GpStatus WINAPI GdipLoadImageFromFile(GDIPCONST WCHAR *filename, GpImage **image) {
    return gdip_call("GdipLoadImageFromFile", [&] {
        if (!filename || !image) return InvalidParameter;
        std::string path;
        if (!path_to_bytes(filename, path)) return InvalidParameter;
        std::vector<uint8_t> bytes;
        Status st = read_file(path, bytes);
        if (st != Ok) return st;
        // Taken while `bytes` still holds the data. Passing the vector as an rvalue reference
        // moves nothing by itself, and the later move hands over the same heap buffer, so the view
        // stays valid throughout.
        const ByteView view{bytes.data(), bytes.size()};
        Image *loaded = nullptr;
        st = load_image(std::move(bytes), nullptr, view, loaded);
        if (st != Ok) return st;
        *image = loaded;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipSaveImageToFile(GpImage *image, GDIPCONST WCHAR *filename,
                                           GDIPCONST CLSID *clsidEncoder,
                                           GDIPCONST EncoderParameters *encoderParams) {
    (void)encoderParams;  // every encoder here runs with its defaults
    return gdip_call("GdipSaveImageToFile", [&] {
        Image *img = image_from(image);
        if (!img || !filename || !clsidEncoder) return InvalidParameter;
        std::string path;
        if (!path_to_bytes(filename, path)) return InvalidParameter;
        // What fails before a byte is made fails before the target is looked at.
        if (!find_encoder(clsidEncoder)) return FileNotFound;
        if (img->locked) return WrongState;
        const Status st = ensure_pixels(*img);
        if (st != Ok) return st;
        // encode_image repeats the checks above when the bytes are produced, but by then
        // ensure_pixels returns at once.
        return replace_file(path, EncodedImage(*img, clsidEncoder));
    });
}

VT_API GpStatus WINAPI GdipDisposeImage(GpImage *image) {
    return gdip_call("GdipDisposeImage", [&] {
        Image *img = image_from(image);
        if (!img) return InvalidParameter;
        delete img;
        return Ok;
    });
}

// Answers from the size recorded at creation, so asking does not trigger a decode; height and
// format work the same way.
VT_API GpStatus WINAPI GdipGetImageWidth(GpImage *image, UINT *width) {
    return gdip_call("GdipGetImageWidth", [&] {
        Image *img = image_from(image);
        if (!img || !width) return InvalidParameter;
        *width = img->width;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipGetImageHeight(GpImage *image, UINT *height) {
    return gdip_call("GdipGetImageHeight", [&] {
        Image *img = image_from(image);
        if (!img || !height) return InvalidParameter;
        *height = img->height;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipGetImagePixelFormat(GpImage *image, PixelFormat *format) {
    return gdip_call("GdipGetImagePixelFormat", [&] {
        Image *img = image_from(image);
        if (!img || !format) return InvalidParameter;
        *format = img->format;
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipCreateBitmapFromScan0(INT width, INT height, INT stride,
                                                 PixelFormat format, BYTE *scan0,
                                                 GpBitmap **bitmap) {
    return gdip_call("GdipCreateBitmapFromScan0", [&] {
        if (!bitmap || width < 1 || height < 1 || !is_known_format(format)) return InvalidParameter;
        if (uint64_t(width) * uint64_t(height) > kMaxPixels) return OutOfMemory;
        const size_t row_bytes = stride_for(uint32_t(width), format);
        if (row_bytes == 0) return OutOfMemory;
        Surface s;
        if (scan0) {
            // Memory the caller owns is used in place; rows must hold a whole row of the format.
            const int64_t magnitude = stride < 0 ? -int64_t(stride) : int64_t(stride);
            // Negative strides are accepted: -32 has magnitude 32 and remainder 0, while -30
            // leaves -2 and is refused. The magnitude is computed in 64 bits so that negating the
            // smallest INT cannot overflow.
            if (magnitude < int64_t(row_bytes) || (stride % 4) != 0) return InvalidParameter;
            s.width = uint32_t(width);
            s.height = uint32_t(height);
            s.format = format;
            s.stride = stride;
            // No copy is made, so the caller must keep this memory valid for as long as the image
            // uses it.
            s.scan0 = scan0;
        } else {
            const Status st = s.allocate(uint32_t(width), uint32_t(height), format);
            if (st != Ok) return st;
        }
        // A new indexed bitmap starts with the platform's default gray ramp palette.
        if (IsIndexedPixelFormat(format)) set_gray_ramp(s);
        auto image = std::make_unique<Image>();
        image->width = s.width;
        image->height = s.height;
        image->format = format;
        image->pixels = std::move(s);
        // There is no decoder behind this image; the flag makes ensure_pixels return before it
        // looks for one.
        image->decoded = true;
        *bitmap = image.release();
        return Ok;
    });
}

// Returns the full encoded size even when it exceeds the capacity, so a null `out` with capacity 0
// just measures. On failure it returns 0, though earlier chunks may already have been copied.
VT_API size_t vt_diag_encode_for_file(void *image, const CLSID *clsid_encoder, uint8_t *out,
                                      size_t capacity, int *status) {
    size_t size = 0;
    const GpStatus st = gdip_call("vt_diag_encode_for_file", [&] {
        Image *img = image_from(static_cast<GpImage *>(image));
        if (!img || !clsid_encoder || (!out && capacity)) return InvalidParameter;
        // Into the caller's memory as a save writes into its file.
        struct Into final : ByteSink {
            uint8_t *out;
            size_t capacity, size = 0;
            Into(uint8_t *out, size_t capacity) : out(out), capacity(capacity) {}
            Status write(const uint8_t *data, size_t n) override {
                // A chunk is copied whole or not at all. With capacity 100 and two writes of 60,
                // the first is copied, the second exceeds the 40 left, and the size becomes 120.
                // Testing size against capacity first keeps the subtraction from wrapping on later
                // writes.
                if (n && size <= capacity && n <= capacity - size) std::memcpy(out + size, data, n);
                // Counting saturates at SIZE_MAX instead of wrapping to a small size that would
                // look as if it fitted.
                size = n <= SIZE_MAX - size ? size + n : SIZE_MAX;
                return Ok;
            }
        } into(out, capacity);
        const Status encoded = EncodedImage(*img, clsid_encoder).produce(into);
        if (encoded != Ok) return encoded;
        size = into.size;
        return Ok;
    });
    if (status) *status = st;
    return st == Ok ? size : 0;
}
