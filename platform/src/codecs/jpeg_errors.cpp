/*
 * Turns libjpeg's fatal errors into a stored Status and a longjmp, so the caller must have run
 * setjmp on the state's jump before libjpeg can fail.
 */
#include "codecs/jpeg_errors.h"

namespace vt {
namespace {

void on_error(j_common_ptr cinfo) {
    auto *state = reinterpret_cast<JpegErrorState *>(cinfo->err);
    switch (cinfo->err->msg_code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:  // the memory limit was reached
        // jpeg_fail never returns, so no case runs on into the next.
        jpeg_fail(cinfo, OutOfMemory);
    case JERR_IMAGE_TOO_BIG: jpeg_fail(cinfo, state->too_big);
    default: jpeg_fail(cinfo, GenericError);
    }
}

void on_message(j_common_ptr, int) {}
void on_output(j_common_ptr) {}

}  // namespace

void jpeg_fail(j_common_ptr cinfo, Status status) {
    auto *state = reinterpret_cast<JpegErrorState *>(cinfo->err);
    state->status = status;
    std::longjmp(state->jump, 1);
}

jpeg_error_mgr *jpeg_quiet_errors(JpegErrorState &state, Status too_big) {
    // jpeg_std_error fills in all the default handlers, so the replacements must come after it.
    jpeg_error_mgr *mgr = jpeg_std_error(&state.mgr);
    mgr->error_exit = on_error;
    mgr->emit_message = on_message;
    mgr->output_message = on_output;
    state.too_big = too_big;
    return mgr;
}

}  // namespace vt
