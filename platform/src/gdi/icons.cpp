// Icons from .ico and .cur entries and files: the entry decoded, its AND mask made from its
// transparency, its colour bitmap kept in the entry's own depth where GDI would keep it.
#include "gdi/handle_table.h"

#include "codecs/codecs.h"
#include "codecs/ico_container.h"
#include "support/bytes.h"
#include "support/core.h"
#include "support/files.h"
#include "support/pixel_math.h"

#include <memory>
#include <string>
#include <vector>

namespace vt {
namespace {

// A DIB entry below 32 bpp decoded in its own depth and palette: the header's doubled height
// is halved so the decoder reads the XOR rows only and leaves the AND mask behind them.
Status decode_native_dib(ByteView dib, Surface &out) {
    if (dib.size < 12) return GenericError;
    std::vector<uint8_t> copy(dib.data, dib.data + dib.size);
    const uint32_t header = le32(copy.data());
    if (header == 12) {
        put_le16(copy.data() + 6, le16(copy.data() + 6) / 2u);
    } else {
        if (header < 16 || copy.size() < 16) return GenericError;
        const int32_t height = static_cast<int32_t>(le32(copy.data() + 8));
        put_le32(copy.data() + 8, static_cast<uint32_t>(height / 2));
    }
    LoadedImage loaded;
    const Status st = decode_dib(ByteView{copy.data(), copy.size()}, false, loaded);
    if (st != Ok) return st;
    if (!loaded.decoded) return GenericError;
    out = std::move(loaded.pixels);
    return Ok;
}

uint32_t dib_bit_count(ByteView dib) {
    if (dib.size < 16) return dib.size >= 12 && le32(dib.data) == 12 ? le16(dib.data + 10) : 0;
    return le32(dib.data) == 12 ? le16(dib.data + 10) : le16(dib.data + 14);
}

// The colour bitmap as GDI keeps it: 32-bit pixels keep their fourth byte under the plain
// 32-bit format; the lower depths stay as they are.
Status to_gdi_colour(Surface &&s, GdiPixels &out) {
    switch (s.format) {
    case PixelFormat32bppARGB:
    case PixelFormat32bppRGB: s.format = PixelFormat32bppRGB; break;
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed:
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat24bppRGB: break;
    default: {
        Surface argb;
        const Status st = convert_surface(s, PixelFormat32bppARGB, argb);
        if (st != Ok) return st;
        argb.format = PixelFormat32bppRGB;
        s = std::move(argb);
        break;
    }
    }
    out = std::make_shared<const Surface>(std::move(s));
    return Ok;
}

// One .ico or .cur entry as an icon's bitmaps. The AND mask is where the entry is fully
// transparent (for a DIB that is its own mask unless its alpha says more). A monochrome icon
// keeps AND over XOR in one double-height mask, the XOR bit set for light pixels.
Status icon_from_entry(ByteView entry, bool monochrome, IconData &icon) {
    LoadedImage loaded;
    Status st = decode_ico_entry(entry, loaded);
    if (st != Ok) return st;
    if (!loaded.decoded || loaded.width == 0 || loaded.height == 0) return GenericError;
    Surface argb;
    if (loaded.pixels.format == PixelFormat32bppARGB) {
        argb = std::move(loaded.pixels);
    } else {
        st = convert_surface(loaded.pixels, PixelFormat32bppARGB, argb);
        if (st != Ok) return st;
    }
    const uint32_t w = argb.width, h = argb.height;

    Surface mask;
    st = mask.allocate(w, monochrome ? h * 2 : h, PixelFormat1bppIndexed);
    if (st != Ok) return st;
    set_gray_ramp(mask);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *px = argb.row(y);
        uint8_t *and_row = mask.row(y);
        uint8_t *xor_row = monochrome ? mask.row(h + y) : nullptr;
        for (uint32_t x = 0; x < w; ++x, px += 4) {
            if (px[3] == 0) {
                or_packed_index(and_row, x, 1, 1);
            } else if (xor_row && uint32_t(px[0]) + px[1] + px[2] >= 3 * 128) {
                or_packed_index(xor_row, x, 1, 1);
            }
        }
    }
    icon.mask = std::make_shared<const Surface>(std::move(mask));
    if (monochrome) return Ok;

    const bool png = png_decoder.probe(entry);
    if (!png && dib_bit_count(entry) < 32) {
        Surface native;
        st = decode_native_dib(entry, native);
        if (st != Ok) return st;
        if (native.width != w || native.height != h) return GenericError;
        return to_gdi_colour(std::move(native), icon.colour);
    }
    return to_gdi_colour(std::move(argb), icon.colour);
}

// The entry nearest the wanted size (ties: the larger entry, then the deeper one); with no
// wanted size, the largest and deepest.
const IcoEntry *best_entry(const std::vector<IcoEntry> &entries, INT cx, INT cy) {
    const IcoEntry *best = nullptr;
    auto better = [cx, cy](const IcoEntry &a, const IcoEntry &b) {
        if (cx > 0 && cy > 0) {
            auto distance = [cx, cy](const IcoEntry &e) {
                const int64_t dx = int64_t(e.width) - cx, dy = int64_t(e.height) - cy;
                return (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
            };
            if (distance(a) != distance(b)) return distance(a) < distance(b);
        }
        const uint64_t area_a = uint64_t(a.width) * a.height, area_b = uint64_t(b.width) * b.height;
        if (area_a != area_b) return area_a > area_b;
        return a.bit_count > b.bit_count;
    };
    for (const IcoEntry &e : entries)
        if (!best || better(e, *best)) best = &e;
    return best;
}

}  // namespace
}  // namespace vt

using namespace vt;

// The entry is taken at its own size: cxDesired and cyDesired do not scale it.
VT_API HICON WINAPI CreateIconFromResourceEx(BYTE *presbits, DWORD dwResSize, BOOL fIcon,
                                             DWORD dwVer, INT cxDesired, INT cyDesired,
                                             UINT Flags) {
    (void)cxDesired;
    (void)cyDesired;
    return win32_call("CreateIconFromResourceEx", HICON(nullptr), [&]() -> HICON {
        if (!presbits || dwVer != 0x00030000) return nullptr;
        ByteView entry{presbits, dwResSize};
        DWORD hot_x = 0, hot_y = 0;
        if (!fIcon) {
            // A cursor resource starts with its hot spot.
            if (entry.size < 4) return nullptr;
            hot_x = le16(entry.data);
            hot_y = le16(entry.data + 2);
            entry = ByteView{entry.data + 4, entry.size - 4};
        }
        IconData icon;
        icon.is_icon = fIcon != FALSE;
        if (icon_from_entry(entry, (Flags & LR_MONOCHROME) != 0, icon) != Ok) return nullptr;
        return register_icon(std::move(icon), hot_x, hot_y);
    });
}

// The entry of an .ico or .cur file that best fits cx by cy (0 for either: the largest), at
// its own size; a cursor keeps the hot spot its directory gives. NULL for anything unreadable.
VT_API HICON WINAPI vt_icon_load_file(const WCHAR *path, INT cx, INT cy) {
    return win32_call("vt_icon_load_file", HICON(nullptr), [&]() -> HICON {
        std::string name;
        if (!path || !path_to_bytes(path, name)) return nullptr;
        std::vector<uint8_t> bytes;
        if (read_file(name, bytes) != Ok) return nullptr;
        bool cursor = false;
        std::vector<IcoEntry> entries;
        if (read_ico_directory(ByteView{bytes.data(), bytes.size()}, cursor, entries) != Ok)
            return nullptr;
        const IcoEntry *entry = best_entry(entries, cx, cy);
        if (!entry) return nullptr;
        IconData icon;
        icon.is_icon = !cursor;
        if (icon_from_entry(entry->bytes, false, icon) != Ok) return nullptr;
        return register_icon(std::move(icon), entry->hotspot_x, entry->hotspot_y);
    });
}

// GetIconAsBytes is linked into the extension and allocates its buffer with new BYTE[]; the
// extension and this library share the process's one C++ runtime (one operator new[] and
// delete[]), so releasing it here matches the allocation.
VT_API void WINAPI vt_icon_bytes_free(void *bytes) { delete[] static_cast<BYTE *>(bytes); }
