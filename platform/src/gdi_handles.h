// GDI bitmap and icon handles: opaque values looked up in one typed table, never dereferenced.
// A bitmap's pixels are immutable once made, so copies of a handle share them.
#pragma once

#include "pixels.h"

#include <memory>

namespace vt {

// A GDI bitmap's pixels: 1, 4 or 8 bpp indexed with a palette, 16 bpp RGB555 or RGB565,
// 24 bpp RGB, or 32 bpp stored as PixelFormat32bppRGB with every fourth byte kept as given.
using GdiPixels = std::shared_ptr<const Surface>;

// The pixels behind a bitmap handle; null for anything that is not a live bitmap handle.
GdiPixels find_bitmap(HBITMAP handle);

}  // namespace vt
