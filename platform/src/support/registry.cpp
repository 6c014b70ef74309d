#include "support/registry.h"

#include "support/fork.h"

#include <mutex>
#include <unordered_map>

namespace vt {
namespace {

struct Registry {
    ForkSafeMutex &mutex;
    std::unordered_map<const void *, ObjectKind> live;
};

ForkSafeMutex g_registry_mutex;

// Never destroyed: objects that live until the process ends (the generic font family) leave
// it during exit, in whatever order statics go.
Registry &registry() {
    static Registry *const r = new Registry{g_registry_mutex, {}};
    return *r;
}

}  // namespace

void register_object(const void *address, ObjectKind kind) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.emplace(address, kind);
}

void unregister_object(const void *address) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(address);
}

bool is_registered(const void *address, ObjectKind kind) {
    if (!address) return false;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.live.find(address);
    return it != r.live.end() && it->second == kind;
}

}  // namespace vt
