/* Windows base types with their Windows widths: text is UTF-16 in 16-bit units, counts are
 * 32 bits, handles are pointer-sized. */
#ifndef VELTRANE_PLATFORM_WIN32_TYPES_H
#define VELTRANE_PLATFORM_WIN32_TYPES_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
/* Lets C and C++ code share Windows-style declarations: exported functions get unmangled names and
   default visibility, and the calling-convention macros expand to nothing. Status codes are
   signed, so their sign alone separates success from failure. */
#define VT_EXTERN_C extern "C"
#else
#define VT_EXTERN_C
#endif

#define VT_EXPORT __attribute__((visibility("default")))
#define VT_API VT_EXTERN_C VT_EXPORT

#define WINAPI
#define GDIPAPI
#define STDMETHODCALLTYPE
#define GDIPCONST const

typedef char16_t WCHAR;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef uint32_t UINT32;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef float REAL;
typedef uintptr_t ULONG_PTR;
typedef uint32_t ARGB;
typedef int32_t HRESULT;
typedef uint16_t LANGID;

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define STG_E_INVALIDFUNCTION ((HRESULT)0x80030001)
#define STG_E_INVALIDPOINTER ((HRESULT)0x80030009)
#define STG_E_MEDIUMFULL ((HRESULT)0x80030070)
#define STG_E_INVALIDFLAG ((HRESULT)0x800300FF)
/* Tests the sign only, so S_FALSE (1) also counts as success, while E_FAIL becomes -2147467259 as
   a 32-bit signed value and fails. */
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID CLSID;
typedef GUID IID;
#ifdef __cplusplus
/* A reference in C++ and a pointer in C, so C callers pass the address of the GUID themselves. */
typedef const GUID &REFIID;
typedef const GUID &REFCLSID;
#else
typedef const GUID *REFIID;
typedef const GUID *REFCLSID;
#endif

/* Pointers to distinct incomplete structs, so the compiler rejects a bitmap where an icon is
   expected; HGDIOBJ is void * and takes either. */
typedef struct HBITMAP__ *HBITMAP;
typedef struct HICON__ *HICON;
typedef struct HPALETTE__ *HPALETTE;
typedef void *HGDIOBJ;
typedef HICON HCURSOR;
typedef void *HGLOBAL;

#endif
