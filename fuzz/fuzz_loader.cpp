// Arbitrary bytes through the loader via a memory stream; on success the pixel queries, a read
// lock in 32bppARGB, and the PNG encoder to a stream, plus one other encoder picked by the
// input's bytes; what each encoder wrote must load again at the same size.
#include "fuzz_common.h"

#include <veltrane_platform.h>

#include <vector>

namespace {

using fuzz::check;

// Locking and encoding cost time in proportion to the picture; pictures past this many
// pixels are only loaded, so that each input stays quick. The other encoders (a GIF palette
// is quantized, a JPEG transformed) cost more a pixel and meet smaller pictures only.
constexpr uint64_t kMaxEncodedPixels = uint64_t(1) << 18;
constexpr uint64_t kMaxOtherEncodedPixels = uint64_t(1) << 14;

// The encoders' CLSIDs in the platform's order; the PNG encoder's is the last.
struct Encoders {
    std::vector<CLSID> others;
    CLSID png = {};

    Encoders() {
        for (const fuzz::Encoder &e : fuzz::encoders()) {
            if (e.png)
                png = e.clsid;
            else
                others.push_back(e.clsid);
        }
        check(!others.empty());
    }
};

IStream *stream_of(const uint8_t *data, size_t size) {
    IStream *s = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    check(s != nullptr);
    ULONG written = 0;
    check(s->Write(data, static_cast<ULONG>(size), &written) == S_OK && written == size);
    return s;
}

// Encodes the image; when the encoder takes it, its output loads again at the same size.
void round_trip(GpImage *image, const CLSID &encoder, UINT w, UINT h) {
    IStream *out = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &out);
    check(out != nullptr);
    if (GdipSaveImageToStream(image, out, &encoder, nullptr) == Ok) {
        const std::vector<uint8_t> encoded = fuzz::contents(out);
        IStream *again = stream_of(encoded.data(), encoded.size());
        GpImage *reloaded = nullptr;
        check(GdipLoadImageFromStream(again, &reloaded) == Ok);
        UINT w2 = 0, h2 = 0;
        GdipGetImageWidth(reloaded, &w2);
        GdipGetImageHeight(reloaded, &h2);
        check(w2 == w && h2 == h);
        GdipDisposeImage(reloaded);
        again->Release();
    }
    out->Release();
}

void read_lock(GpImage *image, UINT w, UINT h) {
    GpBitmap *bitmap = static_cast<GpBitmap *>(image);
    GpRect all = {0, 0, INT(w), INT(h)};
    BitmapData locked = {};
    if (GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &locked) != Ok)
        return;
    check(locked.Width == w && locked.Height == h);
    fuzz::read_every_byte(locked);
    check(GdipBitmapUnlockBits(bitmap, &locked) == Ok);
}

void exercise(GpImage *image, const Encoders &encoders, const uint8_t *data, size_t size) {
    UINT w = 0, h = 0;
    PixelFormat f = 0;
    check(GdipGetImageWidth(image, &w) == Ok && w > 0);
    check(GdipGetImageHeight(image, &h) == Ok && h > 0);
    check(GdipGetImagePixelFormat(image, &f) == Ok);
    const uint64_t pixels = uint64_t(w) * h;
    if (pixels > kMaxEncodedPixels) return;
    read_lock(image, w, h);
    round_trip(image, encoders.png, w, h);
    if (pixels > kMaxOtherEncodedPixels) return;
    uint32_t hash = 2166136261u;  // FNV-1a over the first bytes: stable for an input
    for (size_t i = 0; i < size && i < 64; ++i) hash = (hash ^ data[i]) * 16777619u;
    round_trip(image, encoders.others[hash % encoders.others.size()], w, h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    ULONG_PTR token = 0;
    GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
    check(GdiplusStartup(&token, &input, nullptr) == Ok);
    static const Encoders encoders;

    IStream *in = stream_of(data, size);
    GpImage *image = nullptr;
    const GpStatus st = GdipLoadImageFromStream(in, &image);
    in->Release();  // the image keeps its own reference
    if (st == Ok) {
        exercise(image, encoders, data, size);
        GdipDisposeImage(image);
    } else {
        check(image == nullptr);
        check(st == GenericError || st == OutOfMemory || st == UnknownImageFormat);
    }
    GdiplusShutdown(token);
    // Nothing outlives the input.
    for (int kind = 0; vt_diag_live_kind_name(kind); ++kind) check(vt_diag_live_count(kind) == 0);
    return 0;
}
