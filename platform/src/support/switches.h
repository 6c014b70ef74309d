// The one piece of the diagnostics that code below the API entry points may ask: whether a
// test has refused an internal step (a fast path), so that both roads can be compared.
#pragma once

namespace vt {

bool step_refused(const char *step);

}  // namespace vt
