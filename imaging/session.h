// The frame every service runs in: one start-up first, one shut-down last, and the encoder
// lookup by exact MIME type.
#pragma once

#include "platform_api.h"

namespace veltrane {

class GdiplusSession {
public:
    GdiplusSession() {
        GdiplusStartupInput input;
        input.GdiplusVersion = 1;
        input.DebugEventCallback = nullptr;
        input.SuppressBackgroundThread = FALSE;
        input.SuppressExternalCodecs = FALSE;
        // Not examined: a failed start-up shows at the first step that is.
        GdiplusStartup(&token_, &input, nullptr);
    }
    ~GdiplusSession() { GdiplusShutdown(token_); }
    GdiplusSession(const GdiplusSession &) = delete;
    GdiplusSession &operator=(const GdiplusSession &) = delete;

private:
    ULONG_PTR token_ = 0;
};

}  // namespace veltrane

// Position of the first encoder whose MIME type equals mimeType exactly, its CLSID copied
// into *encoderClsid; -1 when there is none.
int FindEncoderByMimeType(const WCHAR *mimeType, CLSID *encoderClsid);
