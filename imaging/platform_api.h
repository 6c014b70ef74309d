// The one place that picks the platform: the system's GDI+ on Windows, our own library
// elsewhere. Everything in imaging/ is written against the names this brings in.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <objidl.h>
#include <gdiplus.h>
using namespace Gdiplus;
using namespace Gdiplus::DllExports;
#define VT_WIDE(s) L##s
#else
#include <veltrane_platform.h>
#define VT_WIDE(s) u##s
#endif

#include "veltrane.h"
