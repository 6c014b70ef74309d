// Sessions and holder memory. Sessions are a count: they are cheap, may overlap across
// threads, and every other GDI+ call needs at least one open.
#include "support/core.h"
#include "support/fork.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace vt {
namespace {

ForkSafeMutex g_sessions_mutex;
std::unordered_set<ULONG_PTR> g_open_tokens;
ULONG_PTR g_next_token = 1;
std::atomic<int64_t> g_open_sessions{0};

}  // namespace

bool session_open() { return g_open_sessions.load(std::memory_order_acquire) > 0; }

}  // namespace vt

using namespace vt;

VT_API Status WINAPI GdiplusStartup(ULONG_PTR *token, const GdiplusStartupInput *input,
                                    GdiplusStartupOutput *output) {
    // The one GDI+ call that needs no session.
    return guarded(OutOfMemory, [&]() -> Status {
        if (auto fault = enter_call("GdiplusStartup")) return static_cast<Status>(*fault);
        if (!token || !input) return InvalidParameter;
        if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
        // Without a background thread the caller would have to run the hooks; there is none.
        if (input->SuppressBackgroundThread && !output) return InvalidParameter;
        if (output) {
            output->NotificationHook = nullptr;
            output->NotificationUnhook = nullptr;
        }
        std::lock_guard<std::mutex> lock(g_sessions_mutex);
        const ULONG_PTR t = g_next_token;
        g_open_tokens.insert(t);
        ++g_next_token;
        g_open_sessions.fetch_add(1, std::memory_order_release);
        live_add(vt_live_sessions, 1);
        *token = t;
        return Ok;
    });
}

VT_API void WINAPI GdiplusShutdown(ULONG_PTR token) {
    guarded([&] {
        enter_call("GdiplusShutdown");
        std::lock_guard<std::mutex> lock(g_sessions_mutex);
        // A token this library did not hand out, or one already shut down, closes nothing.
        if (g_open_tokens.erase(token) == 0) return;
        g_open_sessions.fetch_sub(1, std::memory_order_release);
        live_add(vt_live_sessions, -1);
    });
}

namespace {
// Holder blocks carry their size in front so GdipFree can count them without a table.
constexpr size_t kHeader = 16;
}  // namespace

VT_API void *WINAPI GdipAlloc(size_t size) {
    return win32_call("GdipAlloc", static_cast<void *>(nullptr), [&]() -> void * {
        if (size > SIZE_MAX - kHeader) return nullptr;
        auto *block = static_cast<unsigned char *>(std::malloc(size + kHeader));
        if (!block) return nullptr;
        live_add(vt_live_holder_blocks, 1);
        return block + kHeader;
    });
}

VT_API void WINAPI GdipFree(void *ptr) {
    guarded([&] {
        enter_call("GdipFree");
        if (!ptr) return;
        live_add(vt_live_holder_blocks, -1);
        std::free(static_cast<unsigned char *>(ptr) - kHeader);
    });
}
