// Internal plumbing shared by every source of the platform library: live-object counts, the
// per-thread trace and injected faults, and the session gate. Nothing here is exported.
#pragma once

#include <veltrane_platform.h>
#include <veltrane_platform/diagnostics.h>

#include "support/switches.h"

#include <atomic>
#include <optional>

namespace vt {

void live_add(vt_live_kind kind, int64_t delta);

// Records the call in the thread's trace and returns the injected failure, if any.
std::optional<int32_t> enter_call(const char *operation);

bool session_open();

// Records what the calling thread's last text layout did, for vt_diag_last_layout; -1 and
// null forget it.
void note_layout(int unknown_glyphs, const char *family) noexcept;

// RAII counter for one live object of a kind.
template <vt_live_kind Kind>
struct LiveObject {
    LiveObject() { live_add(Kind, 1); }
    LiveObject(const LiveObject &) { live_add(Kind, 1); }
    LiveObject &operator=(const LiveObject &) = default;
    ~LiveObject() { live_add(Kind, -1); }
};

}  // namespace vt

// Every exported GDI+ call starts with this: trace, injected fault, then the session gate.
#define VT_GDIP_ENTER(name)                                    \
    do {                                                       \
        if (auto vt_fault_ = ::vt::enter_call(name))           \
            return static_cast<Status>(*vt_fault_);            \
        if (!::vt::session_open()) return GdiplusNotInitialized; \
    } while (0)
