// GIF encoder: one GIF89a frame through giflib, written to memory. Pictures with at most 256
// colours (every indexed picture among them) keep their exact colours; others get a palette
// from libimagequant. GIF transparency is one palette index: pixels with alpha 0 go there and
// every other pixel is drawn opaque in its own colour.
#include "codecs/codecs.h"
#include "support/bytes.h"
#include "support/fork.h"
#include "support/owner.h"

#include <gif_lib.h>
#include <libimagequant.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

// libimagequant runs its loops with OpenMP when the library was built with it; these are
// null otherwise.
extern "C" int omp_get_max_threads(void) __attribute__((weak));
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace vt {
namespace {

constexpr uint32_t kMaxDimension = 0xFFFF;
constexpr uint32_t kMaxColours = 256;

inline bool transparent(const uint8_t *bgra) { return bgra[3] == 0; }
inline uint32_t rgb_of(const uint8_t *bgra) { return le24(bgra); }

// What the frame holds: one index a pixel and the colour table.
struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::unique_ptr<uint8_t[]> indices;
    uint32_t palette[kMaxColours] = {};  // 0xRRGGBB
    uint32_t colours = 0;                // entries in use, the transparent one included
    int transparent_index = -1;
};

// Distinct opaque colours, up to a limit, each with its palette index.
class ColourSet {
public:
    // False when this colour would be one past the limit.
    bool add(uint32_t rgb, uint32_t limit, uint32_t *palette, uint32_t &count) {
        size_t slot = hash(rgb);
        while (used_[slot]) {
            if (keys_[slot] == rgb) return true;
            slot = (slot + 1) & (kSlots - 1);
        }
        if (count == limit) return false;
        used_[slot] = true;
        keys_[slot] = rgb;
        index_[slot] = static_cast<uint8_t>(count);
        palette[count++] = rgb;
        return true;
    }
    uint8_t index(uint32_t rgb) const {
        size_t slot = hash(rgb);
        while (used_[slot] && keys_[slot] != rgb) slot = (slot + 1) & (kSlots - 1);
        return index_[slot];
    }

private:
    static constexpr size_t kSlots = 1024;  // at most a quarter full
    static size_t hash(uint32_t rgb) { return (rgb * 2654435761u) >> 22; }
    bool used_[kSlots] = {};
    uint32_t keys_[kSlots] = {};
    uint8_t index_[kSlots] = {};
};

struct Scan {
    bool has_transparent = false;
    bool few_colours = true;  // all opaque colours fit the table beside a transparent entry
};

// One pass over the picture: transparency, and whether the colours fit a table as they are.
Scan scan(const Surface &s, uint8_t *line, ColourSet &set, Frame &f) {
    Scan r;
    uint32_t count = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
        row_to_bgra8(s, y, line);
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint8_t *p = line + 4 * x;
            if (transparent(p)) {
                r.has_transparent = true;
            } else if (r.few_colours && !set.add(rgb_of(p), kMaxColours, f.palette, count)) {
                r.few_colours = false;
            }
        }
    }
    // The transparent entry needs a slot of its own.
    if (r.few_colours && r.has_transparent && count == kMaxColours) r.few_colours = false;
    f.colours = count;
    return r;
}

void index_exact(const Surface &s, uint8_t *line, const ColourSet &set, Frame &f) {
    for (uint32_t y = 0; y < s.height; ++y) {
        row_to_bgra8(s, y, line);
        uint8_t *dst = f.indices.get() + size_t(y) * s.width;
        for (uint32_t x = 0; x < s.width; ++x) {
            const uint8_t *p = line + 4 * x;
            dst[x] = transparent(p) ? static_cast<uint8_t>(f.transparent_index)
                                    : set.index(rgb_of(p));
        }
    }
}

Status liq_status(liq_error e) { return e == LIQ_OUT_OF_MEMORY ? OutOfMemory : GenericError; }

// OpenMP's pool of threads is not fork-safe (a child inherits it without its threads and hangs
// in its next parallel loop), and libimagequant sizes per-thread scratch on the stack by the
// thread count. OpenMP keeps the count per thread, so the quantising thread works alone and
// gets its own count back afterwards; no other thread's count changes.
class AloneOnOpenMP {
public:
    AloneOnOpenMP() {
        if (!omp_get_max_threads || !omp_set_num_threads) return;
        before_ = omp_get_max_threads();
        omp_set_num_threads(1);
    }
    ~AloneOnOpenMP() {
        if (before_ > 0) omp_set_num_threads(before_);
    }
    AloneOnOpenMP(const AloneOnOpenMP &) = delete;
    AloneOnOpenMP &operator=(const AloneOnOpenMP &) = delete;

private:
    int before_ = 0;
};

// libimagequant sees only opaque pixels: a transparent one takes the colour of the opaque pixel
// before it, so it adds no colour of its own, and its index is replaced afterwards.
Status index_quantized(const Surface &s, uint8_t *line, bool has_transparent, Frame &f) {
    const size_t w = s.width, h = s.height;
    std::unique_ptr<uint8_t[]> rgba(new (std::nothrow) uint8_t[w * h * 4]);
    if (!rgba) return OutOfMemory;
    uint8_t previous[4] = {0, 0, 0, 255};
    bool seen_opaque = false;
    size_t first_opaque = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
        row_to_bgra8(s, y, line);
        uint8_t *dst = rgba.get() + size_t(y) * w * 4;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t *p = line + 4 * x;
            if (!transparent(p)) {
                previous[0] = p[2];
                previous[1] = p[1];
                previous[2] = p[0];
                if (!seen_opaque) first_opaque = size_t(y) * w + x;
                seen_opaque = true;
            }
            std::memcpy(dst + 4 * x, previous, 4);
        }
    }
    // Transparent pixels before the first opaque one copy it instead of black.
    for (size_t i = 0; i < first_opaque; ++i)
        std::memcpy(rgba.get() + 4 * i, rgba.get() + 4 * first_opaque, 4);

    // OpenMP's atomics take a lock of its own even for one thread: no fork in between.
    ForkGate gate;
    AloneOnOpenMP alone;
    const Owned<liq_attr, liq_attr_destroy> attr(liq_attr_create());
    if (!attr) return OutOfMemory;
    liq_error e =
        liq_set_max_colors(attr.get(), int(has_transparent ? kMaxColours - 1 : kMaxColours));
    if (e != LIQ_OK) return liq_status(e);
    const Owned<liq_image, liq_image_destroy> image(
        liq_image_create_rgba(attr.get(), rgba.get(), int(w), int(h), 0));
    if (!image) return OutOfMemory;
    liq_result *raw_result = nullptr;
    e = liq_image_quantize(image.get(), attr.get(), &raw_result);
    const Owned<liq_result, liq_result_destroy> result(raw_result);
    if (e != LIQ_OK || !result) return liq_status(e);
    e = liq_write_remapped_image(result.get(), image.get(), f.indices.get(), w * h);
    if (e != LIQ_OK) return liq_status(e);
    // The palette is final only after remapping.
    const liq_palette *pal = liq_get_palette(result.get());
    if (!pal || pal->count == 0 || pal->count > (has_transparent ? kMaxColours - 1 : kMaxColours))
        return GenericError;
    for (uint32_t i = 0; i < pal->count; ++i) {
        const liq_color c = pal->entries[i];
        f.palette[i] = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
    }
    f.colours = pal->count;
    if (!has_transparent) return Ok;
    f.transparent_index = int(f.colours);
    f.palette[f.colours++] = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
        row_to_bgra8(s, y, line);
        uint8_t *dst = f.indices.get() + size_t(y) * w;
        for (size_t x = 0; x < w; ++x)
            if (transparent(line + 4 * x)) dst[x] = static_cast<uint8_t>(f.transparent_index);
    }
    return Ok;
}

Status make_frame(const Surface &s, Frame &f) {
    const size_t w = s.width, h = s.height;
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[w * 4]);
    f.indices.reset(new (std::nothrow) uint8_t[w * h]);
    auto set = std::unique_ptr<ColourSet>(new (std::nothrow) ColourSet);
    if (!line || !f.indices || !set) return OutOfMemory;
    f.width = s.width;
    f.height = s.height;
    const Scan r = scan(s, line.get(), *set, f);
    if (!r.few_colours) return index_quantized(s, line.get(), r.has_transparent, f);
    if (r.has_transparent) {
        f.transparent_index = int(f.colours);
        f.palette[f.colours++] = 0;
    }
    index_exact(s, line.get(), *set, f);
    return Ok;
}

// giflib hands every piece of the file to this callback.
struct Sink {
    std::vector<uint8_t> *out;
    bool out_of_memory = false;
};

int write_bytes(GifFileType *gif, const GifByteType *data, int length) {
    auto *sink = static_cast<Sink *>(gif->UserData);
    if (sink->out_of_memory || length < 0) return 0;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc &) {
        sink->out_of_memory = true;
        return 0;
    } catch (const std::length_error &) {
        sink->out_of_memory = true;
        return 0;
    }
    return length;
}

void close_gif(GifFileType *gif) {
    int error = 0;
    EGifCloseFile(gif, &error);
}

Status write_frame(const Frame &f, std::vector<uint8_t> &out) {
    // giflib's tables are powers of two, at least two entries.
    int bits = 1;
    while ((1u << bits) < f.colours) ++bits;
    GifColorType colours[kMaxColours] = {};
    for (uint32_t i = 0; i < f.colours; ++i) {
        colours[i].Red = static_cast<GifByteType>(f.palette[i] >> 16);
        colours[i].Green = static_cast<GifByteType>(f.palette[i] >> 8);
        colours[i].Blue = static_cast<GifByteType>(f.palette[i]);
    }
    const Owned<ColorMapObject, GifFreeMapObject> map(GifMakeMapObject(1 << bits, colours));
    std::unique_ptr<uint8_t[]> line(new (std::nothrow) uint8_t[f.width]);
    if (!map || !line) return OutOfMemory;

    Sink sink{&out};
    int error = 0;
    Owned<GifFileType, close_gif> gif(EGifOpen(&sink, write_bytes, &error));
    if (!gif) return error == E_GIF_ERR_NOT_ENOUGH_MEM ? OutOfMemory : GenericError;
    EGifSetGifVersion(gif.get(), true);
    const int background = f.transparent_index >= 0 ? f.transparent_index : 0;
    bool ok = EGifPutScreenDesc(gif.get(), int(f.width), int(f.height), 8, background, map.get()) ==
              GIF_OK;
    if (ok && f.transparent_index >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.UserInputFlag = false;
        gcb.DelayTime = 0;
        gcb.TransparentColor = f.transparent_index;
        GifByteType extension[4];
        const size_t n = EGifGCBToExtension(&gcb, extension);
        ok = EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, int(n), extension) == GIF_OK;
    }
    ok = ok &&
         EGifPutImageDesc(gif.get(), 0, 0, int(f.width), int(f.height), false, nullptr) == GIF_OK;
    for (uint32_t y = 0; ok && y < f.height; ++y) {
        // giflib masks the line it is given in place.
        std::memcpy(line.get(), f.indices.get() + size_t(y) * f.width, f.width);
        ok = EGifPutLine(gif.get(), line.get(), int(f.width)) == GIF_OK;
    }
    const int status = EGifCloseFile(gif.release(), &error);  // writes the trailer
    if (sink.out_of_memory) return OutOfMemory;
    if (!ok || status != GIF_OK) return GenericError;
    return Ok;
}

Status encode(const Surface &s, std::vector<uint8_t> &out) {
    if (const Status st = check_encodable(s); st != Ok) return st;
    // The file's dimensions are 16-bit fields.
    if (s.width > kMaxDimension || s.height > kMaxDimension) return ValueOverflow;

    auto frame = std::unique_ptr<Frame>(new (std::nothrow) Frame);
    if (!frame) return OutOfMemory;
    Status st = make_frame(s, *frame);
    if (st != Ok) return st;
    const size_t base = out.size();
    st = write_frame(*frame, out);
    if (st != Ok) out.resize(base);
    return st;
}

}  // namespace

extern const Encoder gif_encoder = {"image/gif", encode};

}  // namespace vt
