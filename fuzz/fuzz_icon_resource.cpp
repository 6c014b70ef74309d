// Arbitrary bytes as one icon or cursor resource. The first byte picks the kind: bit 0 set for
// an icon, clear for a cursor (whose resource starts with its hot spot); bit 1 asks for a
// monochrome icon. On success the icon's bitmaps are read back the way GetIconAsBytes reads
// them: through GetIconInfo, GdipCreateBitmapFromHBITMAP and a 32bppARGB lock.
#include "fuzz_common.h"

#include <veltrane_platform.h>

namespace {

using fuzz::check;

constexpr uint64_t kMaxReadPixels = uint64_t(1) << 18;

// Every pixel of the bitmap through a read lock; returns its size.
void read_bitmap(HBITMAP handle, UINT &w, UINT &h) {
    w = h = 0;
    GpBitmap *bitmap = nullptr;
    check(GdipCreateBitmapFromHBITMAP(handle, nullptr, &bitmap) == Ok);
    check(GdipGetImageWidth(bitmap, &w) == Ok && w > 0);
    check(GdipGetImageHeight(bitmap, &h) == Ok && h > 0);
    PixelFormat f = 0;
    check(GdipGetImagePixelFormat(bitmap, &f) == Ok);
    if (uint64_t(w) * h <= kMaxReadPixels) {
        GpRect all = {0, 0, INT(w), INT(h)};
        BitmapData locked = {};
        check(GdipBitmapLockBits(bitmap, &all, ImageLockModeRead, PixelFormat32bppARGB, &locked) ==
              Ok);
        check(locked.Width == w && locked.Height == h);
        fuzz::read_every_byte(locked);
        check(GdipBitmapUnlockBits(bitmap, &locked) == Ok);
    }
    GdipDisposeImage(bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const BOOL is_icon = (data[0] & 1) ? TRUE : FALSE;
    const UINT flags = (data[0] & 2) ? LR_MONOCHROME : LR_DEFAULTCOLOR;
    HICON icon = CreateIconFromResourceEx(const_cast<BYTE *>(data + 1),
                                          static_cast<DWORD>(size - 1), is_icon, 0x00030000, 0, 0,
                                          flags);
    if (icon) {
        ICONINFO info = {};
        check(GetIconInfo(icon, &info) == TRUE);
        check(info.hbmMask != nullptr);
        check((info.hbmColor == nullptr) == (flags == LR_MONOCHROME));
        ULONG_PTR token = 0;
        GdiplusStartupInput input = {1, nullptr, FALSE, FALSE};
        check(GdiplusStartup(&token, &input, nullptr) == Ok);
        UINT mask_w = 0, mask_h = 0, w = 0, h = 0;
        read_bitmap(info.hbmMask, mask_w, mask_h);
        if (info.hbmColor) {
            read_bitmap(info.hbmColor, w, h);
            check(mask_w == w && mask_h == h);
        } else {
            check(mask_h % 2 == 0);  // AND rows over XOR rows
        }
        GdiplusShutdown(token);
        check(DeleteObject(info.hbmMask) == TRUE);
        if (info.hbmColor) check(DeleteObject(info.hbmColor) == TRUE);
        check(DestroyIcon(icon) == TRUE);
    }
    for (int kind = 0; vt_diag_live_kind_name(kind); ++kind) check(vt_diag_live_count(kind) == 0);
    return 0;
}
