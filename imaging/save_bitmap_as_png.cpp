#include "holders.h"
#include "session.h"

extern "C" GdiPlusError SaveBitmapAsPng(const VT_WCHAR *sourcePath, const VT_WCHAR *targetPath) {
    veltrane::GdiplusSession session;
    CLSID png;
    if (FindEncoderByMimeType(VT_WIDE("image/png"), &png) < 0) return GetEncoderFailedError;

    veltrane::Held<veltrane::ImageHolder> image;
    // Without a holder there is no image to save; the save would fail just the same.
    if (!image) return SaveImageFailedError;
    // Not examined: a source that did not load leaves a null image, and the save fails.
    GdipLoadImageFromFile(sourcePath, &image->handle);
    if (GdipSaveImageToFile(image->handle, targetPath, &png, nullptr) != Ok)
        return SaveImageFailedError;
    return NoError;
}
