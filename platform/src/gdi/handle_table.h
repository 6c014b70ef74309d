// GDI bitmap and icon handles: opaque values looked up in one typed table, never dereferenced.
// A bitmap's pixels are immutable once made, so copies of a handle share them.
#pragma once

#include "support/surface.h"

#include <memory>

namespace vt {

// A GDI bitmap's pixels: 1, 4 or 8 bpp indexed with a palette, 16 bpp RGB555 or RGB565,
// 24 bpp RGB, or 32 bpp stored as PixelFormat32bppRGB with every fourth byte kept as given.
using GdiPixels = std::shared_ptr<const Surface>;

// The pixels behind a bitmap handle; null for anything that is not a live bitmap handle.
GdiPixels find_bitmap(HBITMAP handle);

struct IconData {
    bool is_icon = true;
    DWORD hot_x = 0;
    DWORD hot_y = 0;
    GdiPixels mask;    // for a monochrome icon: AND rows on top of XOR rows, double height
    GdiPixels colour;  // null for a monochrome icon
};

// The icon behind a handle; null for anything that is not a live icon handle.
std::shared_ptr<const IconData> find_icon(HICON handle);

// A new icon handle for the bitmaps; an icon (not a cursor) gets its hot spot in the middle.
HICON register_icon(IconData &&icon, DWORD hot_x, DWORD hot_y);

}  // namespace vt
