/*
 * Answers two questions from constant tables: which decoder recognises some bytes, and which
 * encoder a CLSID names. The encoder table also feeds the two exported listing calls: a caller
 * asks for the count and size, allocates one block, then passes both numbers back to have it
 * filled. One filter, listed(), governs sizing, filling and CLSID lookup alike, so they agree as
 * long as its answer stays the same between calls.
 */
#include "gdiplus/codec_registry.h"

#include "codecs/codecs.h"

#include "support/core.h"

#include <cstring>

namespace vt {
namespace {

struct EncoderEntry {
    CLSID clsid;
    GUID format_id;
    const char16_t *codec_name;
    const char16_t *description;
    const char16_t *extensions;
    const char16_t *mime_type;
    // The same text as mime_type in narrow characters, the form encoder_hidden takes.
    const char *mime_ascii;
    const Encoder *encoder;  // null while the format has no encoder in this build
};

// The platform's own CLSIDs and format GUIDs, in the platform's order.
const EncoderEntry kEncoders[] = {
    {{0x557cf400, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     {0xb96b3cab, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     u"Built-in BMP Codec",
     u"BMP",
     u"*.BMP;*.DIB;*.RLE",
     u"image/bmp",
     "image/bmp",
     &bmp_encoder},
    {{0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     {0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     u"Built-in JPEG Codec",
     u"JPEG",
     u"*.JPG;*.JPEG;*.JPE;*.JFIF",
     u"image/jpeg",
     "image/jpeg",
     &jpeg_encoder},
    {{0x557cf402, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     {0xb96b3cb0, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     u"Built-in GIF Codec",
     u"GIF",
     u"*.GIF",
     u"image/gif",
     "image/gif",
     &gif_encoder},
    {{0x557cf405, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     {0xb96b3cb1, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     u"Built-in TIFF Codec",
     u"TIFF",
     u"*.TIF;*.TIFF",
     u"image/tiff",
     "image/tiff",
     &tiff_encoder},
    {{0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     {0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}},
     u"Built-in PNG Codec",
     u"PNG",
     u"*.PNG",
     u"image/png",
     "image/png",
     &png_encoder},
};

// Order matters: find_decoder returns the first decoder whose probe accepts the bytes.
const Decoder *const kDecoders[] = {&png_decoder,  &jpeg_decoder, &bmp_decoder, &gif_decoder,
                                    &tiff_decoder, &webp_decoder, &ico_decoder};

const char16_t kDllName[] = u"";

// Counts the terminating null too, so u"BMP" gives 4. The pointer must not be null.
size_t units(const char16_t *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n + 1;
}

bool listed(const EncoderEntry &e) { return e.encoder && !encoder_hidden(e.mime_ascii); }

// Must cover exactly the strings fill_list places, or its copies would overrun the caller's block.
// Each unit is two bytes: u"image/png" takes 10 units, 20 bytes.
size_t strings_bytes(const EncoderEntry &e) {
    return 2 * (units(e.codec_name) + units(kDllName) + units(e.description) + units(e.extensions) +
                units(e.mime_type));
}

void list_size(UINT &count, UINT &size) {
    size_t c = 0, s = 0;
    for (const auto &e : kEncoders) {
        if (!listed(e)) continue;
        ++c;
        s += sizeof(ImageCodecInfo) + strings_bytes(e);
    }
    count = static_cast<UINT>(c);
    size = static_cast<UINT>(s);
}

// Records first, then every string they point at, all in the caller's block.
void fill_list(ImageCodecInfo *encoders, UINT count) {
    // Strings start right after the last record, so count must equal the number of listed entries;
    // a smaller one would let strings overwrite records.
    auto *strings = reinterpret_cast<unsigned char *>(encoders + count);
    // Copies one string with its terminator, moves the cursor past it and returns the copy's
    // address. The records therefore point into the caller's block and stay valid only as long as
    // it does.
    auto place = [&strings](const char16_t *s) {
        const size_t n = 2 * units(s);
        std::memcpy(strings, s, n);
        auto *placed = reinterpret_cast<const WCHAR *>(strings);
        strings += n;
        return placed;
    };
    // Advances only for listed entries, so a skipped one leaves no gap between records.
    UINT i = 0;
    for (const auto &e : kEncoders) {
        if (!listed(e)) continue;
        ImageCodecInfo &info = encoders[i++];
        info.Clsid = e.clsid;
        info.FormatID = e.format_id;
        info.CodecName = place(e.codec_name);
        info.DllName = place(kDllName);
        info.FormatDescription = place(e.description);
        info.FilenameExtension = place(e.extensions);
        info.MimeType = place(e.mime_type);
        info.Flags = ImageCodecFlagsEncoder | ImageCodecFlagsDecoder |
                     ImageCodecFlagsSupportBitmap | ImageCodecFlagsBuiltin;
        info.Version = 1;
        info.SigCount = 0;
        info.SigSize = 0;
        // Null patterns go with the zero counts above and need no room in the size.
        info.SigPattern = nullptr;
        info.SigMask = nullptr;
    }
}

}  // namespace

const Decoder *find_decoder(ByteView bytes) {
    for (const Decoder *d : kDecoders)
        if (d->probe(bytes)) return d;
    return nullptr;
}

// An encoder that is hidden or absent gives null, just like an unknown CLSID.
const Encoder *find_encoder(const CLSID *clsid) {
    if (!clsid) return nullptr;
    for (const auto &e : kEncoders)
        if (listed(e) && std::memcmp(&e.clsid, clsid, sizeof(CLSID)) == 0) return e.encoder;
    return nullptr;
}

}  // namespace vt

using namespace vt;

VT_API GpStatus WINAPI GdipGetImageEncodersSize(UINT *numEncoders, UINT *size) {
    return gdip_call("GdipGetImageEncodersSize", [&] {
        if (!numEncoders || !size) return InvalidParameter;
        list_size(*numEncoders, *size);
        return Ok;
    });
}

VT_API GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo *encoders) {
    return gdip_call("GdipGetImageEncoders", [&] {
        if (!encoders) return InvalidParameter;
        UINT count = 0, needed = 0;
        list_size(count, needed);
        // Both numbers must match exactly; even a larger block is refused, before anything is
        // written to it.
        if (numEncoders != count || size != needed) return GenericError;
        fill_list(encoders, count);
        return Ok;
    });
}
