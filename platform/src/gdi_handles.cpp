// GDI bitmap and icon handles. A handle is a number that names an entry of one process-wide
// table, tagged with its kind: null, destroyed, wrong-kind and made-up handles are refused
// without ever being dereferenced. Entries share immutable pixels, so "copying" a bitmap into
// an icon or out of GetIconInfo costs a reference, never a pixel.
#include "gdi_handles.h"

#include "core.h"
#include "files.h"
#include "ico_container.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace vt {
namespace {

struct IconData {
    bool is_icon = true;
    DWORD hot_x = 0;
    DWORD hot_y = 0;
    GdiPixels mask;    // for a monochrome icon: AND rows on top of XOR rows, double height
    GdiPixels colour;  // null for a monochrome icon
};

enum class Kind : uint8_t { Bitmap, Icon };

struct Entry {
    Kind kind = Kind::Bitmap;
    GdiPixels bitmap;
    std::shared_ptr<const IconData> icon;
};

// Handles are spaced and offset so that small integers and typical pointers name nothing;
// serials are never reused, so a destroyed handle stays dead.
constexpr uintptr_t kHandleBase = uintptr_t(0x5A17) << 32;
constexpr unsigned kHandleShift = 4;

std::mutex g_mutex;
std::unordered_map<uintptr_t, Entry> g_table;
uint64_t g_serial = 0;

uintptr_t insert_locked(Entry &&entry) {
    const uintptr_t handle = kHandleBase + (uintptr_t(++g_serial) << kHandleShift);
    try {
        g_table.emplace(handle, std::move(entry));
    } catch (...) {
        return 0;
    }
    live_add(vt_live_gdi_handles, 1);
    return handle;
}

uintptr_t insert(Entry &&entry) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return insert_locked(std::move(entry));
}

bool erase(const void *handle, Kind kind) {
    Entry gone;  // its pixels are let go after the table is unlocked
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end() || it->second.kind != kind) return false;
    gone = std::move(it->second);
    g_table.erase(it);
    live_add(vt_live_gdi_handles, -1);
    return true;
}

std::shared_ptr<const IconData> find_icon(HICON handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end() || it->second.kind != Kind::Icon) return nullptr;
    return it->second.icon;
}

HBITMAP new_bitmap(GdiPixels pixels) {
    Entry entry;
    entry.kind = Kind::Bitmap;
    entry.bitmap = std::move(pixels);
    return reinterpret_cast<HBITMAP>(insert(std::move(entry)));
}

HICON new_icon(std::shared_ptr<const IconData> icon) {
    Entry entry;
    entry.kind = Kind::Icon;
    entry.icon = std::move(icon);
    return reinterpret_cast<HICON>(insert(std::move(entry)));
}

template <class T>
std::shared_ptr<T> make_shared_nothrow(T &&value) {
    try {
        return std::make_shared<T>(std::move(value));
    } catch (...) {
        return nullptr;
    }
}

// New indexed bitmaps start with a gray ramp, as new indexed GDI+ bitmaps do; for 1 bpp that
// is black and white, the monochrome bitmap's own colours.
bool set_gray_ramp(Surface &s) {
    try {
        s.palette = gray_ramp(1u << GetPixelFormatSize(s.format));
    } catch (...) {
        return false;
    }
    return true;
}

PixelFormat format_for_bit_count(UINT bit_count) {
    switch (bit_count) {
    case 1: return PixelFormat1bppIndexed;
    case 4: return PixelFormat4bppIndexed;
    case 8: return PixelFormat8bppIndexed;
    case 16: return PixelFormat16bppRGB555;
    case 24: return PixelFormat24bppRGB;
    case 32: return PixelFormat32bppRGB;
    default: return PixelFormatUndefined;
    }
}

inline bool bit_at(const uint8_t *row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1u; }
inline void set_bit(uint8_t *row, uint32_t x) {
    row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80u >> (x & 7)));
}

uint32_t icon_width(const IconData &icon) {
    return icon.colour ? icon.colour->width : icon.mask->width;
}
uint32_t icon_height(const IconData &icon) {
    return icon.colour ? icon.colour->height : icon.mask->height / 2;
}

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline void put_le16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A DIB entry below 32 bpp decoded in its own depth and palette: the header's doubled height
// is halved so the decoder reads the XOR rows only and leaves the AND mask behind them.
Status decode_native_dib(ByteView dib, Surface &out) {
    if (dib.size < 12) return GenericError;
    std::vector<uint8_t> copy;
    try {
        copy.assign(dib.data, dib.data + dib.size);
    } catch (...) {
        return OutOfMemory;
    }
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
    case PixelFormat32bppRGB:
        s.format = PixelFormat32bppRGB;
        break;
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed:
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat24bppRGB:
        break;
    default: {
        Surface argb;
        const Status st = convert_surface(s, PixelFormat32bppARGB, argb);
        if (st != Ok) return st;
        argb.format = PixelFormat32bppRGB;
        s = std::move(argb);
        break;
    }
    }
    out = make_shared_nothrow(std::move(s));
    return out ? Ok : OutOfMemory;
}

// One .ico or .cur entry as an icon's bitmaps. The AND mask is where the entry is fully
// transparent (for a DIB that is its own mask unless its alpha says more). A monochrome icon
// keeps AND over XOR in one double-height mask, the XOR bit set for light pixels.
Status icon_from_entry_unguarded(ByteView entry, bool monochrome, IconData &icon) {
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
    if (!set_gray_ramp(mask)) return OutOfMemory;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *px = argb.row(y);
        uint8_t *and_row = mask.row(y);
        uint8_t *xor_row = monochrome ? mask.row(h + y) : nullptr;
        for (uint32_t x = 0; x < w; ++x, px += 4) {
            if (px[3] == 0) {
                set_bit(and_row, x);
            } else if (xor_row && uint32_t(px[0]) + px[1] + px[2] >= 3 * 128) {
                set_bit(xor_row, x);
            }
        }
    }
    icon.mask = make_shared_nothrow(std::move(mask));
    if (!icon.mask) return OutOfMemory;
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

Status icon_from_entry(ByteView entry, bool monochrome, IconData &icon) {
    try {
        return icon_from_entry_unguarded(entry, monochrome, icon);
    } catch (...) {
        return OutOfMemory;
    }
}

HICON register_icon(IconData &&icon, DWORD hot_x, DWORD hot_y) {
    if (icon.is_icon) {
        hot_x = icon_width(icon) / 2;
        hot_y = icon_height(icon) / 2;
    }
    icon.hot_x = hot_x;
    icon.hot_y = hot_y;
    auto shared = make_shared_nothrow(std::move(icon));
    if (!shared) return nullptr;
    return new_icon(std::move(shared));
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

GdiPixels find_bitmap(HBITMAP handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end() || it->second.kind != Kind::Bitmap) return nullptr;
    return it->second.bitmap;
}

}  // namespace vt

using namespace vt;

VT_API HBITMAP WINAPI CreateBitmap(INT nWidth, INT nHeight, UINT nPlanes, UINT nBitCount,
                                   const void *lpBits) {
    if (enter_call("CreateBitmap")) return nullptr;
    const PixelFormat format = format_for_bit_count(nBitCount);
    if (nWidth < 1 || nHeight < 1 || nPlanes != 1 || format == PixelFormatUndefined)
        return nullptr;
    Surface s;
    if (s.allocate(uint32_t(nWidth), uint32_t(nHeight), format) != Ok) return nullptr;
    if (IsIndexedPixelFormat(format) && !set_gray_ramp(s)) return nullptr;
    if (lpBits) {
        // The caller's rows are WORD-aligned, as GDI takes them; ours are DWORD-aligned.
        const uint64_t bits = uint64_t(s.width) * nBitCount;
        const size_t used = static_cast<size_t>((bits + 7) / 8);
        const size_t source_stride = static_cast<size_t>((bits + 15) / 16 * 2);
        const auto *src = static_cast<const uint8_t *>(lpBits);
        for (uint32_t y = 0; y < s.height; ++y)
            std::memcpy(s.row(y), src + size_t(y) * source_stride, used);
    }
    auto pixels = make_shared_nothrow(std::move(s));
    return pixels ? new_bitmap(std::move(pixels)) : nullptr;
}

VT_API BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    if (enter_call("DeleteObject")) return FALSE;
    return erase(ho, Kind::Bitmap) ? TRUE : FALSE;
}

VT_API BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
    if (enter_call("GetIconInfo")) return FALSE;
    if (!piconinfo) return FALSE;
    const auto icon = find_icon(hIcon);
    if (!icon) return FALSE;
    // The caller gets new handles of its own, which it deletes; both or neither.
    uintptr_t mask = 0, colour = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Entry m;
        m.bitmap = icon->mask;
        mask = insert_locked(std::move(m));
        if (mask && icon->colour) {
            Entry c;
            c.bitmap = icon->colour;
            colour = insert_locked(std::move(c));
            if (!colour) {
                g_table.erase(mask);
                live_add(vt_live_gdi_handles, -1);
                mask = 0;
            }
        }
    }
    if (!mask) return FALSE;
    piconinfo->fIcon = icon->is_icon ? TRUE : FALSE;
    piconinfo->xHotspot = icon->hot_x;
    piconinfo->yHotspot = icon->hot_y;
    piconinfo->hbmMask = reinterpret_cast<HBITMAP>(mask);
    piconinfo->hbmColor = reinterpret_cast<HBITMAP>(colour);
    return TRUE;
}

VT_API HICON WINAPI CreateIconIndirect(PICONINFO piconinfo) {
    if (enter_call("CreateIconIndirect")) return nullptr;
    if (!piconinfo) return nullptr;
    IconData icon;
    icon.is_icon = piconinfo->fIcon != FALSE;
    icon.mask = find_bitmap(piconinfo->hbmMask);
    if (!icon.mask) return nullptr;
    if (piconinfo->hbmColor) {
        icon.colour = find_bitmap(piconinfo->hbmColor);
        if (!icon.colour) return nullptr;
        if (icon.mask->width != icon.colour->width || icon.mask->height != icon.colour->height)
            return nullptr;
    } else if (icon.mask->height < 2 || (icon.mask->height & 1u)) {
        // A monochrome icon's mask holds the AND and the XOR bitmap, one above the other.
        return nullptr;
    }
    return register_icon(std::move(icon), piconinfo->xHotspot, piconinfo->yHotspot);
}

// The entry is taken at its own size: cxDesired and cyDesired do not scale it.
VT_API HICON WINAPI CreateIconFromResourceEx(BYTE *presbits, DWORD dwResSize, BOOL fIcon,
                                             DWORD dwVer, INT cxDesired, INT cyDesired,
                                             UINT Flags) {
    (void)cxDesired;
    (void)cyDesired;
    if (enter_call("CreateIconFromResourceEx")) return nullptr;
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
}

VT_API BOOL WINAPI DestroyIcon(HICON hIcon) {
    if (enter_call("DestroyIcon")) return FALSE;
    return erase(hIcon, Kind::Icon) ? TRUE : FALSE;
}

namespace {

HICON load_icon_file(const WCHAR *path, INT cx, INT cy) {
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
}

}  // namespace

// The entry of an .ico or .cur file that best fits cx by cy (0 for either: the largest), at
// its own size; a cursor keeps the hot spot its directory gives. NULL for anything unreadable.
VT_API HICON WINAPI vt_icon_load_file(const WCHAR *path, INT cx, INT cy) {
    if (enter_call("vt_icon_load_file")) return nullptr;
    try {
        return load_icon_file(path, cx, cy);
    } catch (...) {  // memory for the path, the file or its directory
        return nullptr;
    }
}
