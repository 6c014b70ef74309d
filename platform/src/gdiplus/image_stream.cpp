// Images from and to streams. A load reads the stream from its first byte, whatever its
// position, and the image holds a reference to the stream until it is disposed; the memory of
// our own streams is viewed in place rather than copied.
#include "gdiplus/image.h"
#include "ole/memory_stream.h"
#include "support/scratch.h"

namespace vt {
namespace {

// No encoded image is read beyond this many bytes from a stream of some other kind.
constexpr uint64_t kMaxStreamImageBytes = uint64_t(1) << 32;
constexpr ULONG kReadChunk = ULONG(1) << 16;

Status read_whole_stream(IStream *stream, std::vector<uint8_t> &bytes) {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return GenericError;
    for (;;) {
        if (bytes.size() >= kMaxStreamImageBytes) return OutOfMemory;
        const size_t at = bytes.size();
        bytes.resize(at + kReadChunk);
        ULONG got = 0;
        const HRESULT hr = stream->Read(bytes.data() + at, kReadChunk, &got);
        if (FAILED(hr)) return GenericError;
        bytes.resize(at + (got < kReadChunk ? got : kReadChunk));
        if (got == 0) return Ok;
    }
}

Status load_from_stream(IStream *stream, GpImage **image) {
    Image *loaded = nullptr;
    ByteView view;
    Status st = Ok;
    if (view_stream_bytes(stream, view)) {
        st = load_image(std::vector<uint8_t>(), stream, view, loaded);
    } else {
        std::vector<uint8_t> bytes;
        st = read_whole_stream(stream, bytes);
        if (st != Ok) return st;
        view = ByteView{bytes.data(), bytes.size()};
        st = load_image(std::move(bytes), stream, view, loaded);
    }
    if (st != Ok) return st;
    *image = loaded;
    return Ok;
}

Status save_to_stream(Image &image, IStream *stream, const CLSID *clsid) {
    EncodedScratch scratch;
    std::vector<uint8_t> &out = scratch.bytes();
    const Status st = encode_image(image, clsid, false, out);
    if (st != Ok) return st;
    // Everything is encoded before the first write, so a failed encode writes nothing.
    size_t done = 0;
    while (done < out.size()) {
        const size_t left = out.size() - done;
        const ULONG n = static_cast<ULONG>(left < (size_t(1) << 30) ? left : (size_t(1) << 30));
        ULONG written = 0;
        if (FAILED(stream->Write(out.data() + done, n, &written)) || written != n)
            return Win32Error;
        done += n;
    }
    return Ok;
}

}  // namespace
}  // namespace vt

using namespace vt;

VT_API GpStatus WINAPI GdipLoadImageFromStream(IStream *stream, GpImage **image) {
    return gdip_call("GdipLoadImageFromStream", [&] {
        if (!stream || !image) return InvalidParameter;
        return load_from_stream(stream, image);
    });
}

VT_API GpStatus WINAPI GdipSaveImageToStream(GpImage *image, IStream *stream,
                                             GDIPCONST CLSID *clsidEncoder,
                                             GDIPCONST EncoderParameters *encoderParams) {
    (void)encoderParams;  // every encoder here runs with its defaults
    return gdip_call("GdipSaveImageToStream", [&] {
        Image *img = image_from(image);
        if (!img || !stream || !clsidEncoder) return InvalidParameter;
        return save_to_stream(*img, stream, clsidEncoder);
    });
}
