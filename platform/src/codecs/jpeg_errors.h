// libjpeg's errors as Status values, shared by the JPEG decoder and encoder: the handlers
// longjmp back to the caller's setjmp and never exit the process or print.
#pragma once

#include "codecs/codec.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
// jpeglib.h must come first: jerror.h relies on its types.
#include <jerror.h>

namespace vt {

struct JpegErrorState {
    jpeg_error_mgr mgr;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    Status status;
    Status too_big;  // the status for a picture past libjpeg's own size limit
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo, Status status);

// Quiet handlers: errors fail with a status, messages are dropped. Returns the manager for
// cinfo->err; a caller may replace emit_message afterwards.
jpeg_error_mgr *jpeg_quiet_errors(JpegErrorState &state, Status too_big);

}  // namespace vt
