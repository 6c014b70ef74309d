// GIF through giflib, from memory: the first frame, composed on the logical screen. Pixels
// outside the frame take the frame's transparent index, or index 0 when it has none, and the
// screen grows to hold a frame that reaches past it, as common viewers show a first frame.
#include "codecs/codecs.h"
#include "support/owner.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vt {
namespace {

struct Reader {
    ByteView bytes;
    size_t pos = 0;
};

int read_bytes(GifFileType *gif, GifByteType *buf, int wanted) {
    auto *r = static_cast<Reader *>(gif->UserData);
    if (wanted <= 0) return 0;
    const size_t n = std::min(size_t(wanted), r->bytes.size - r->pos);
    std::memcpy(buf, r->bytes.data + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

void close_gif(GifFileType *gif) {
    int error = 0;
    DGifCloseFile(gif, &error);
}

Status gif_status(const GifFileType *gif) {
    return gif && gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM ? OutOfMemory : GenericError;
}

bool probe(ByteView b) {
    return b.size >= 6 &&
           (std::memcmp(b.data, "GIF87a", 6) == 0 || std::memcmp(b.data, "GIF89a", 6) == 0);
}

// The transparent index of a graphic control extension, or -1; giflib hands the block with
// its length first.
int transparent_index(const GifByteType *ext) {
    if (!ext || ext[0] < 4) return -1;
    return (ext[1] & 1) ? ext[4] : -1;
}

// Reads extensions up to the first image descriptor, remembering the last transparency.
Status seek_first_image(GifFileType *gif, int &transparent) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK) return gif_status(gif);
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE: return DGifGetImageDesc(gif) == GIF_OK ? Ok : gif_status(gif);
        case EXTENSION_RECORD_TYPE: {
            int code = 0;
            GifByteType *ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return gif_status(gif);
            if (code == GRAPHICS_EXT_FUNC_CODE && ext) transparent = transparent_index(ext);
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return gif_status(gif);
            }
            break;
        }
        default:  // the trailer, or anything else, before any image
            return GenericError;
        }
    }
}

// Interlaced frames store every 8th row from 0, every 8th from 4, every 4th from 2, then
// every 2nd from 1. Calls line(y) for each row of the frame in the order stored, to have the
// buffer for that row; a null buffer fails.
template <class Line>
Status read_lines(GifFileType *gif, const GifImageDesc &frame, Line &&line) {
    static const uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const uint32_t fh = uint32_t(frame.Height);
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const uint32_t start = frame.Interlace ? kStart[pass] : 0;
        const uint32_t step = frame.Interlace ? kStep[pass] : 1;
        for (uint32_t y = start; y < fh; y += step) {
            if (DGifGetLine(gif, line(y), frame.Width) != GIF_OK) return gif_status(gif);
        }
    }
    return Ok;
}

// The frame is always decoded whole, which checks it; the picture is kept when `keep` is set
// or it is small (kKeptAtLoadBytes), and otherwise each line goes once decoded.
Status read_gif(ByteView bytes, bool keep, LoadedImage &out) {
    if (bytes.size > size_t(INT32_MAX)) return OutOfMemory;
    Reader reader{bytes, 0};
    int error = 0;
    const Owned<GifFileType, close_gif> h(DGifOpen(&reader, read_bytes, &error));
    if (!h) return error == D_GIF_ERR_NOT_ENOUGH_MEM ? OutOfMemory : GenericError;
    GifFileType *gif = h.get();

    int transparent = -1;
    Status st = seek_first_image(gif, transparent);
    if (st != Ok) return st;

    const GifImageDesc &frame = gif->Image;
    if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0)
        return GenericError;
    const uint32_t left = uint32_t(frame.Left), top = uint32_t(frame.Top);
    const uint32_t fw = uint32_t(frame.Width), fh = uint32_t(frame.Height);
    const uint32_t width = std::max(uint32_t(std::max(gif->SWidth, 0)), left + fw);
    const uint32_t height = std::max(uint32_t(std::max(gif->SHeight, 0)), top + fh);
    if (uint64_t(width) * height > kMaxPixels) return OutOfMemory;
    st = check_held_size(width, height, PixelFormat8bppIndexed);
    if (st != Ok) return st;
    if (!keep && !kept_at_load(width, height, PixelFormat8bppIndexed)) {
        OwnedBytes line(static_cast<uint8_t *>(std::malloc(fw)));
        if (!line) return OutOfMemory;
        st = read_lines(gif, frame, [&](uint32_t) { return line.get(); });
        if (st != Ok) return st;
        return out.finish_checked(width, height, PixelFormat8bppIndexed);
    }

    Surface &s = out.pixels;
    st = s.allocate(width, height, PixelFormat8bppIndexed);
    if (st != Ok) return st;

    const ColorMapObject *map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    try {
        if (map && map->ColorCount > 0 && map->Colors) {
            const size_t n = std::min<size_t>(size_t(map->ColorCount), 256);
            s.palette.assign(std::max<size_t>(n, size_t(transparent + 1)), 0xFF000000u);
            for (size_t i = 0; i < n; ++i) {
                const GifColorType &c = map->Colors[i];
                s.palette[i] = 0xFF000000u | (ARGB(c.Red) << 16) | (ARGB(c.Green) << 8) | c.Blue;
            }
        } else {
            s.palette = gray_ramp(256);  // no palette at all: the indices are gray levels
        }
    } catch (const std::bad_alloc &) {
        return OutOfMemory;
    }
    if (transparent >= 0) {
        s.palette[size_t(transparent)] &= 0x00FFFFFFu;
        for (uint32_t y = 0; y < height; ++y) std::memset(s.row(y), transparent, width);
    }

    st = read_lines(gif, frame, [&](uint32_t y) { return s.row(top + y) + left; });
    if (st != Ok) return st;
    return out.finish_decoded();
}

}  // namespace

extern const Decoder gif_decoder = {"gif", probe, load_by_reading<read_gif>,
                                    decode_by_reading<read_gif>};

}  // namespace vt
