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

/* The result codes, in their declared order; the success value NoError is 5. The enumeration
 * is a signed 32-bit int, as on Windows, also where C would make it unsigned. */
#ifdef __cplusplus
typedef enum _GdiPlusError : int {
#else
typedef enum _GdiPlusError {
#endif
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

GdiPlusError CreateAvatarFromInitials(const VT_WCHAR *outputPath, const VT_WCHAR *initials,
                                      const VT_WCHAR *fontFamily, int fontSize, int avatarSize,
                                      int *rgb);
/* Encodes the icon with the encoder of that MIME type into a new buffer that the caller owns
 * and that nothing here frees; its length goes to *outLength unless that is null. */
GdiPlusError GetIconAsBytes(const VT_WCHAR *mimeType, void *icon, void **outBytes,
                            VT_COUNT32 *outLength);
GdiPlusError SaveBitmapAsPng(const VT_WCHAR *sourcePath, const VT_WCHAR *targetPath);
int ValidateImage(void *data, VT_COUNT32 length);

#ifdef __cplusplus
}
#endif

#endif
