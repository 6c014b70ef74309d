// A reusable buffer for per-thread state: fresh pages cost a fault each, so buffers are kept
// between calls, and freed after a call only when large, so that a thread's resident memory
// stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vt {

struct Scratch {
    // Scratch beyond this is freed by trim().
    static constexpr size_t kKeepBytes = size_t(32) << 20;

    uint8_t *data = nullptr;
    size_t capacity = 0;

    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::free(data); }

    // Room for n bytes; the old contents are not kept.
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        std::free(data);
        data = static_cast<uint8_t *>(std::malloc(n));
        capacity = data ? n : 0;
        return data != nullptr;
    }
    void trim() {
        if (capacity <= kKeepBytes) return;
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
};

}  // namespace vt
