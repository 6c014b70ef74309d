// Per-thread scratch memory for encoded output and the work behind it: kept between calls so
// that fresh pages do not cost a fault each time, and let go once it grew past a bound so
// that a thread's resident memory stays small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vt {

// A buffer past this many bytes is freed after each call.
constexpr size_t kKeptScratchBytes = size_t(2) << 20;

// Bytes of Scratch the calling thread holds now (its buffers are made and freed on it).
size_t thread_scratch_bytes();
void note_thread_scratch(size_t added, size_t freed);

// A block of raw memory that only grows; its contents do not survive a growth.
struct Scratch {
    uint8_t *data = nullptr;
    size_t capacity = 0;

    Scratch() = default;
    Scratch(Scratch &&other) noexcept : data(other.data), capacity(other.capacity) {
        other.data = nullptr;
        other.capacity = 0;
    }
    Scratch &operator=(Scratch &&other) noexcept {
        if (this != &other) {
            release();
            data = other.data;
            capacity = other.capacity;
            other.data = nullptr;
            other.capacity = 0;
        }
        return *this;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { release(); }

    // Room for n bytes; false when the memory is not there.
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        release();
        data = static_cast<uint8_t *>(std::malloc(n));
        capacity = data ? n : 0;
        note_thread_scratch(capacity, 0);
        return data != nullptr;
    }
    void release() {
        std::free(data);
        note_thread_scratch(0, capacity);
        data = nullptr;
        capacity = 0;
    }
    // Lets the memory go when it grew past kKeptScratchBytes.
    void trim() {
        if (capacity > kKeptScratchBytes) release();
    }
};

// Frees the largest of these buffers until together they hold at most `budget` bytes.
void trim_scratch(Scratch *const *buffers, size_t count, size_t budget);

// The calling thread's buffer for one encoded picture, empty when taken and trimmed when
// given back. A save nested inside another on the same thread (a caller's stream that saves
// from its Write) gets a buffer of its own, so the outer bytes stay whole.
class EncodedScratch {
public:
    EncodedScratch();
    ~EncodedScratch();
    EncodedScratch(const EncodedScratch &) = delete;
    EncodedScratch &operator=(const EncodedScratch &) = delete;

    std::vector<uint8_t> &bytes() { return *bytes_; }

private:
    std::vector<uint8_t> own_;
    std::vector<uint8_t> *bytes_;
    bool thread_buffer_;
};

}  // namespace vt
