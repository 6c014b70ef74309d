/* The platform API that the imaging services are written against, on systems without GDI+.
 * The diagnostics for tests are declared apart, in veltrane_platform/diagnostics.h. */
#ifndef VELTRANE_PLATFORM_H
#define VELTRANE_PLATFORM_H

#include "veltrane_platform/gdiplus_flat.h"
#include "veltrane_platform/objidl.h"
#include "veltrane_platform/user32.h"
#include "veltrane_platform/win32_types.h"

#endif
