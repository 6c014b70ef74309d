// GDI bitmap and icon handles. A handle is a number that names an entry of one process-wide
// table, tagged with its kind: null, destroyed, wrong-kind and made-up handles are refused
// without ever being dereferenced. Entries share immutable pixels, so "copying" a bitmap into
// an icon or out of GetIconInfo costs a reference, never a pixel.
#include "gdi/handle_table.h"

#include "support/core.h"
#include "support/fork.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vt {
namespace {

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

ForkSafeMutex g_mutex;
std::unordered_map<uintptr_t, Entry> g_table;
uint64_t g_serial = 0;

// Throws std::bad_alloc, leaving the table as it was, when memory runs out.
uintptr_t insert_locked(Entry &&entry) {
    const uintptr_t handle = kHandleBase + (uintptr_t(++g_serial) << kHandleShift);
    g_table.emplace(handle, std::move(entry));
    live_add(vt_live_gdi_handles, 1);
    return handle;
}

void erase_locked(uintptr_t handle) {
    g_table.erase(handle);
    live_add(vt_live_gdi_handles, -1);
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

uint32_t icon_width(const IconData &icon) {
    return icon.colour ? icon.colour->width : icon.mask->width;
}
uint32_t icon_height(const IconData &icon) {
    return icon.colour ? icon.colour->height : icon.mask->height / 2;
}

}  // namespace

HICON register_icon(IconData &&icon, DWORD hot_x, DWORD hot_y) {
    if (icon.is_icon) {
        hot_x = icon_width(icon) / 2;
        hot_y = icon_height(icon) / 2;
    }
    icon.hot_x = hot_x;
    icon.hot_y = hot_y;
    return new_icon(std::make_shared<const IconData>(std::move(icon)));
}

std::shared_ptr<const IconData> find_icon(HICON handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_table.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_table.end() || it->second.kind != Kind::Icon) return nullptr;
    return it->second.icon;
}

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
    return win32_call("CreateBitmap", HBITMAP(nullptr), [&]() -> HBITMAP {
        const PixelFormat format = format_for_bit_count(nBitCount);
        if (nWidth < 1 || nHeight < 1 || nPlanes != 1 || format == PixelFormatUndefined)
            return nullptr;
        Surface s;
        if (s.allocate(uint32_t(nWidth), uint32_t(nHeight), format) != Ok) return nullptr;
        // New indexed bitmaps start with a gray ramp, as new indexed GDI+ bitmaps do; for 1 bpp
        // that is black and white, the monochrome bitmap's own colours.
        if (IsIndexedPixelFormat(format)) set_gray_ramp(s);
        if (lpBits) {
            // The caller's rows are WORD-aligned, as GDI takes them; ours are DWORD-aligned.
            const uint64_t bits = uint64_t(s.width) * nBitCount;
            const size_t used = static_cast<size_t>((bits + 7) / 8);
            const size_t source_stride = static_cast<size_t>((bits + 15) / 16 * 2);
            const auto *src = static_cast<const uint8_t *>(lpBits);
            for (uint32_t y = 0; y < s.height; ++y)
                std::memcpy(s.row(y), src + size_t(y) * source_stride, used);
        }
        return new_bitmap(std::make_shared<const Surface>(std::move(s)));
    });
}

VT_API BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    return win32_call("DeleteObject", FALSE,
                      [&] { return erase(ho, Kind::Bitmap) ? TRUE : FALSE; });
}

VT_API BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
    return win32_call("GetIconInfo", FALSE, [&] {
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
            if (icon->colour) {
                Entry c;
                c.bitmap = icon->colour;
                try {
                    colour = insert_locked(std::move(c));
                } catch (...) {
                    erase_locked(mask);
                    throw;
                }
            }
        }
        piconinfo->fIcon = icon->is_icon ? TRUE : FALSE;
        piconinfo->xHotspot = icon->hot_x;
        piconinfo->yHotspot = icon->hot_y;
        piconinfo->hbmMask = reinterpret_cast<HBITMAP>(mask);
        piconinfo->hbmColor = reinterpret_cast<HBITMAP>(colour);
        return TRUE;
    });
}

VT_API HICON WINAPI CreateIconIndirect(PICONINFO piconinfo) {
    return win32_call("CreateIconIndirect", HICON(nullptr), [&]() -> HICON {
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
    });
}

VT_API BOOL WINAPI DestroyIcon(HICON hIcon) {
    return win32_call("DestroyIcon", FALSE,
                      [&] { return erase(hIcon, Kind::Icon) ? TRUE : FALSE; });
}
