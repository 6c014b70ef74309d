// Internal plumbing shared by every source of the platform library: live-object counts, the
// per-thread trace and injected faults, the session gate, and the boundary of every exported
// function. Nothing here is exported.
#pragma once

#include <veltrane_platform.h>
#include <veltrane_platform/diagnostics.h>

#include "support/switches.h"

#include <atomic>
#include <optional>

namespace vt {

void live_add(vt_live_kind kind, int64_t delta);

// Records the call in the thread's trace and returns the injected failure, if any. Never
// throws: a trace line that finds no memory is dropped.
std::optional<int32_t> enter_call(const char *operation) noexcept;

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

// The one rule at every exported function: no C++ exception leaves the library. The only
// exceptions thrown below are allocation failures (std::bad_alloc, std::length_error), so any
// exception becomes `on_failure`: OutOfMemory for a Status, FALSE, NULL or E_OUTOFMEMORY for
// Win32 and OLE calls.
template <class R, class Body>
R guarded(R on_failure, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

// The same for calls that return nothing: what ran out of memory is left undone.
template <class Body>
void guarded(Body &&body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// An exported GDI+ call: traced, an injected fault returned, refused without a session.
template <class Body>
Status gdip_call(const char *name, Body &&body) noexcept {
    return guarded(OutOfMemory, [&]() -> Status {
        if (auto fault = enter_call(name)) return static_cast<Status>(*fault);
        if (!session_open()) return GdiplusNotInitialized;
        return body();
    });
}

// An exported Win32 call: traced; an injected fault fails it as running out of memory does.
template <class R, class Body>
R win32_call(const char *name, R on_failure, Body &&body) noexcept {
    return guarded(on_failure, [&]() -> R {
        if (enter_call(name)) return on_failure;
        return body();
    });
}

// A COM method: traced; an injected fault returns its HRESULT.
template <class Body>
HRESULT com_call(const char *name, Body &&body) noexcept {
    return guarded(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (auto fault = enter_call(name)) return *fault;
        return body();
    });
}

}  // namespace vt
