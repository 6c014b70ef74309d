/* The four imaging services and their result codes, with C linkage. */
#ifndef VELTRANE_H
#define VELTRANE_H

#ifdef _WIN32
#include <windows.h>
typedef wchar_t VT_WCHAR;
typedef unsigned long VT_COUNT32;
#else
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif
/* Off Windows text stays UTF-16 and counts stay 32 bits, as the services expect. */
typedef char16_t VT_WCHAR;
typedef uint32_t VT_COUNT32;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _GdiPlusError {
    BitmapLockBitsFailedError,
    BitmapUnlockBitsFailedError,
    GetEncoderFailedError,
    GetIconInfoFailedError,
    GraphicsDrawingFailedError,
    NoError,
    ReadStreamFailedError,
    SaveBitmapFailedError,
    SaveImageFailedError
} GdiPlusError;

GdiPlusError SaveBitmapAsPng(const VT_WCHAR *sourcePath, const VT_WCHAR *targetPath);

#ifdef __cplusplus
}
#endif

#endif
