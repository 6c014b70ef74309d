// Owners for what C libraries and the system hand out: one move-only type, for pointers and
// for file descriptors alike, so that no owner can be copied into a double free.
#pragma once

#include <unistd.h>

namespace vt {

// Owns a handle (a pointer, a descriptor) and gives it to Free when it goes; Empty owns
// nothing. A pointer may also name an object in place whose state Free ends (a reader or
// iterator struct).
template <class Handle, auto Free, Handle Empty>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle &&other) noexcept : h_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }

    Handle get() const noexcept { return h_; }
    Handle operator->() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != Empty; }

    Handle release() noexcept {
        const Handle h = h_;
        h_ = Empty;
        return h;
    }
    void reset(Handle h = Empty) noexcept {
        const Handle old = h_;
        h_ = h;
        if (old != Empty) Free(old);
    }

private:
    Handle h_ = Empty;
};

// A T* from a C library, released with Free (any function that takes a T*).
template <class T, auto Free>
using Owned = UniqueHandle<T *, Free, nullptr>;

inline void close_descriptor(int fd) noexcept { ::close(fd); }
using OwnedFd = UniqueHandle<int, close_descriptor, -1>;

}  // namespace vt
