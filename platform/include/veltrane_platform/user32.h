/* GDI bitmap and icon handles: the Win32 calls the services use, and those a Linux caller
 * needs to make such handles at all. */
#ifndef VELTRANE_PLATFORM_USER32_H
#define VELTRANE_PLATFORM_USER32_H

#include "win32_types.h"

typedef struct _ICONINFO {
    BOOL fIcon;
    DWORD xHotspot;
    DWORD yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
} ICONINFO;
typedef ICONINFO *PICONINFO;

#define LR_DEFAULTCOLOR 0x00000000
#define LR_MONOCHROME 0x00000001

VT_API BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo);
VT_API BOOL WINAPI DeleteObject(HGDIOBJ ho);
VT_API HBITMAP WINAPI CreateBitmap(INT nWidth, INT nHeight, UINT nPlanes, UINT nBitCount,
                                   const void *lpBits);
VT_API HICON WINAPI CreateIconIndirect(PICONINFO piconinfo);
VT_API HICON WINAPI CreateIconFromResourceEx(BYTE *presbits, DWORD dwResSize, BOOL fIcon,
                                             DWORD dwVer, INT cxDesired, INT cyDesired, UINT Flags);
VT_API BOOL WINAPI DestroyIcon(HICON hIcon);

/* Not a Win32 call: the entry of an .ico or .cur file that best fits cx by cy, as an icon
 * handle the caller destroys; NULL when the file holds no usable entry. */
VT_API HICON WINAPI vt_icon_load_file(const WCHAR *path, INT cx, INT cy);

/* Not a Win32 call: releases a buffer that GetIconAsBytes handed over; NULL does nothing. */
VT_API void WINAPI vt_icon_bytes_free(void *bytes);

#endif
