// Live-object counts, the per-thread call trace and injected faults.
#include "support/core.h"
#include "support/fork.h"
#include "support/scratch.h"

#include "deflate/picture_deflater.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vt {
namespace {

// One counter per kind for the whole process, not per thread, so an object created on one thread
// and destroyed on another still balances to zero.
std::atomic<int64_t> g_live[vt_live_kind_count];

// `remaining` counts the matching calls still to fail. `status` goes back to the caller of
// enter_call: gdip_call returns it as a Status and com_call as an HRESULT, while win32_call
// ignores it and returns its own failure value.
struct Fault {
    std::string operation;
    int remaining;
    int32_t status;
};

struct ThreadDiagnostics {
    bool tracing = false;
    std::string trace;
    std::vector<Fault> faults;
    int unknown_glyphs = -1;
    std::string layout_family;
};

// A trace, fault or layout note belongs to the thread that set it, so none of them needs a lock.
// Only the hidden encoders below are shared between threads.
thread_local ThreadDiagnostics t_diag;

ForkSafeMutex g_hidden_mutex;
std::set<std::string> g_hidden_encoders;
// True while the set has entries. It is written with the mutex held, right after the set changes,
// so that lookups can skip the lock in the usual case of nothing hidden.
std::atomic<bool> g_any_hidden{false};

}  // namespace

void live_add(vt_live_kind kind, int64_t delta) {
    // Relaxed is enough: the sum must be exact, but no other data is published through it.
    g_live[kind].fetch_add(delta, std::memory_order_relaxed);
}

namespace {

// Uses up one count of the matching fault. With `remaining` at 2, the first call leaves 1, the
// second reaches 0 and erases the entry, and the third finds nothing and runs normally. The status
// is copied first because the erase invalidates `it`.
std::optional<int32_t> take_fault(ThreadDiagnostics &d, const char *operation) {
    for (auto it = d.faults.begin(); it != d.faults.end(); ++it) {
        if (it->operation != operation) continue;
        const int32_t status = it->status;
        if (--it->remaining <= 0) d.faults.erase(it);
        return status;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int32_t> enter_call(const char *operation) noexcept {
    ThreadDiagnostics &d = t_diag;
    if (d.tracing) {
        const size_t before = d.trace.size();
        try {
            d.trace += operation;
            d.trace += '\n';
        } catch (...) {
            // Cuts off a name that was added without its newline, so the trace holds whole lines
            // only. Shrinking allocates nothing, and the fault lookup below still runs.
            d.trace.resize(before);
        }
    }
    return take_fault(d, operation);
}

void note_layout(int unknown_glyphs, const char *family) noexcept {
    ThreadDiagnostics &d = t_diag;
    d.unknown_glyphs = unknown_glyphs;
    try {
        d.layout_family = family ? family : "";
    } catch (...) {  // the text is drawn all the same; only its report is lost
        d.layout_family.clear();
    }
}

bool step_refused(const char *step) {
    ThreadDiagnostics &d = t_diag;
    // Steps share the fault list with exported calls but are not traced. Only the presence of a
    // fault matters here; its status is dropped, and one count is used up.
    return !d.faults.empty() && take_fault(d, step).has_value();
}

bool encoder_hidden(const char *mime_type) {
    if (!g_any_hidden.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(g_hidden_mutex);
    return g_hidden_encoders.count(mime_type) != 0;
}

}  // namespace vt

using namespace vt;

VT_API int64_t vt_diag_live_count(int kind) {
    return guarded(int64_t(-1), [&]() -> int64_t {
        // A kind outside the table gives -1.
        if (kind < 0 || kind >= vt_live_kind_count) return -1;
        return g_live[kind].load(std::memory_order_relaxed);
    });
}

VT_API const char *vt_diag_live_kind_name(int kind) {
#define VT_KIND_NAME(name) #name,
    // Indexed by kind, so the list must keep the order of the vt_live_kind values.
    static const char *const names[] = {VT_LIVE_KIND_LIST(VT_KIND_NAME)};
#undef VT_KIND_NAME
    return guarded(static_cast<const char *>(nullptr), [&]() -> const char * {
        if (kind < 0 || kind >= vt_live_kind_count) return nullptr;
        return names[kind];
    });
}

VT_API const char *vt_diag_status_name(int status) {
    return guarded(static_cast<const char *>(nullptr), [&]() -> const char * {
        switch (status) {
// The formatter would join the #undef to the list's line.
// clang-format off
#define VT_STATUS_NAME(name, value) \
    case value:                     \
        return #name;
            VT_STATUS_LIST(VT_STATUS_NAME)
#undef VT_STATUS_NAME
            // clang-format on
        default: return nullptr;
        }
    });
}

VT_API void vt_diag_trace_enable(int on) {
    guarded([&] {
        t_diag.tracing = on != 0;
        // Cleared when switching off as well as on, so the text has to be read before tracing is
        // turned off.
        t_diag.trace.clear();
    });
}

namespace {

// Copies at most cap - 1 bytes and a NUL; returns the whole text's length.
size_t copy_text(const std::string &text, char *buf, size_t cap) {
    if (buf && cap > 0) {
        // With cap 4, "abcdef" becomes "abc" plus the NUL and 6 is returned. A result of cap or
        // more therefore means the text was cut, and a null buffer just asks for the length. The
        // check for cap above 0 keeps cap - 1 from wrapping.
        const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

}  // namespace

VT_API size_t vt_diag_trace_text(char *buf, size_t cap) {
    return guarded(size_t(0), [&] { return copy_text(t_diag.trace, buf, cap); });
}

// A fault that finds no memory is not set: the calls it names then run as usual.
VT_API void vt_diag_fail_next(const char *operation, int times, int status) {
    guarded([&] {
        if (!operation) return;
        auto &faults = t_diag.faults;
        // A new fault replaces the old one of the same name, so each name has at most one entry.
        // With `times` of 0 or less this only cancels it.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->operation == operation) {
                faults.erase(it);
                break;
            }
        }
        if (times > 0) faults.push_back(Fault{operation, times, status});
    });
}

VT_API void vt_diag_hide_encoder(const char *mime_type, int hidden) {
    guarded([&] {
        if (!mime_type) return;
        std::lock_guard<std::mutex> lock(g_hidden_mutex);
        if (hidden)
            g_hidden_encoders.insert(mime_type);
        else
            g_hidden_encoders.erase(mime_type);
        // Computed from the set, so the flag stays true until the last hidden type is shown again.
        g_any_hidden.store(!g_hidden_encoders.empty(), std::memory_order_release);
    });
}

VT_API size_t vt_diag_last_layout(int *unknown_glyphs, char *family_used, size_t cap) {
    return guarded(size_t(0), [&] {
        const ThreadDiagnostics &d = t_diag;
        if (unknown_glyphs) *unknown_glyphs = d.unknown_glyphs;
        return copy_text(d.layout_family, family_used, cap);
    });
}

VT_API void vt_diag_reset(void) {
    guarded([&] {
        // Faults, layout note and trace are reset for the calling thread only, but the hidden
        // encoders for the whole process. Live counts are left alone, since their objects still
        // exist.
        t_diag.faults.clear();
        note_layout(-1, nullptr);
        t_diag.trace.clear();
        t_diag.tracing = false;
        std::lock_guard<std::mutex> lock(g_hidden_mutex);
        g_hidden_encoders.clear();
        g_any_hidden.store(false, std::memory_order_release);
    });
}

VT_API size_t vt_diag_thread_scratch_bytes(void) { return thread_scratch_bytes(); }

VT_API size_t vt_diag_deflate(const uint8_t *in, size_t n, uint8_t *out, size_t capacity,
                              int flags) {
    const bool counted = flags & VT_DIAG_DEFLATE_COUNTED;
    // Gives the compressor a valid pointer when empty input comes with a null one.
    static const uint8_t nothing = 0;
    if ((!in && n) || (!out && capacity)) return 0;
    // The compressor may write its slack past `capacity`; a guard after that shows whether it
    // went further.
    constexpr size_t kGuard = 64;
    constexpr uint8_t kGuardByte = 0xA5;
    // Keeps the sum of capacity, slack and guard from wrapping to a small allocation.
    if (capacity > SIZE_MAX - PictureDeflater::kSlack - kGuard) return 0;
    const size_t room = capacity + PictureDeflater::kSlack;
    uint8_t *buf = static_cast<uint8_t *>(std::malloc(room + kGuard));
    if (!buf) return 0;
    std::memset(buf + room, kGuardByte, kGuard);
    // One compressor a thread, kept between calls as the PNG encoder keeps it: what a call
    // leaves in its tables must not reach the next.
    static thread_local PictureDeflater deflater;
    uint32_t counts[256] = {};
    for (size_t i = 0; counted && i < n; ++i) ++counts[in[i]];
    // If several effort flags are set, runs wins over thinned, and thinned over photo; none of
    // them means flat.
    const DeflateEffort &effort = (flags & VT_DIAG_DEFLATE_RUNS)      ? kEffortRuns
                                  : (flags & VT_DIAG_DEFLATE_THINNED) ? kEffortThinned
                                  : (flags & VT_DIAG_DEFLATE_PHOTO)   ? kEffortPhoto
                                                                      : kEffortFlat;
    size_t size =
        deflater.compress(in ? in : &nothing, n, buf, capacity, effort, counted ? counts : nullptr);
    deflater.trim();
    for (size_t i = room; i < room + kGuard; ++i)
        if (buf[i] != kGuardByte) size = SIZE_MAX;
    // SIZE_MAX reports a changed guard or a result larger than the capacity, and nothing is copied
    // to `out` then. Refused arguments and a failed allocation give 0 instead.
    if (size != SIZE_MAX && size > capacity) size = SIZE_MAX;
    if (size != SIZE_MAX && size) std::memcpy(out, buf, size);
    std::free(buf);
    return size;
}
