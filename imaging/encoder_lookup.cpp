#include "session.h"

#include <cstdlib>
#include <cstring>

int FindEncoderByMimeType(const WCHAR *mimeType, CLSID *encoderClsid) {
    UINT count = 0;
    UINT size = 0;
    GdipGetImageEncodersSize(&count, &size);
    if (size == 0 || !mimeType) return -1;

    auto *encoders = static_cast<ImageCodecInfo *>(std::malloc(size));
    if (!encoders) return -1;
    // A failed fill leaves records unwritten; reading none of them is the only safe course.
    if (GdipGetImageEncoders(count, size, encoders) != Ok) count = 0;
    // Never read records beyond the block, whatever the count says.
    const UINT fits = static_cast<UINT>(size / sizeof(ImageCodecInfo));
    if (count > fits) count = fits;

    for (UINT j = 0; j < count; ++j) {
        const WCHAR *a = encoders[j].MimeType;
        const WCHAR *b = mimeType;
        if (!a) continue;
        while (*a == *b && *a) {
            ++a;
            ++b;
        }
        if (*a == *b) {
            std::memcpy(encoderClsid, &encoders[j].Clsid, sizeof(CLSID));
            std::free(encoders);
            return static_cast<int>(j);
        }
    }
    std::free(encoders);
    return -1;
}
