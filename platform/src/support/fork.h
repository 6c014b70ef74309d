// A process that forks while other threads are inside this library gets a child in which every
// call works. The child has only the forking thread, so a lock held by any other thread at the
// fork would stay held for ever: the library's own mutexes are taken by the forking thread
// across the fork (no table is caught half-changed) and are free again in both processes, and
// work inside libraries whose locks cannot be reached from here (GLib, Pango, Cairo,
// fontconfig, libwebp, OpenMP's) or first-use set-up never spans a fork: the fork waits for it.
#pragma once

#include <mutex>

namespace vt {

// A mutex that a fork never leaves locked. Only for objects with static storage duration;
// never held while entering a ForkGate.
class ForkSafeMutex : public std::mutex {
public:
    ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex &) = delete;
    ForkSafeMutex &operator=(const ForkSafeMutex &) = delete;

private:
    friend struct ForkHandlers;
    ForkSafeMutex *next_ = nullptr;
};

// While one lives on a thread, a fork from any thread waits for it to go; a fork already
// waiting holds new ones back. Nests on a thread. Work handed to another thread while one is
// held must not enter a gate itself.
class ForkGate {
public:
    ForkGate();
    ~ForkGate();
    ForkGate(const ForkGate &) = delete;
    ForkGate &operator=(const ForkGate &) = delete;

private:
    bool entered_ = false;
};

}  // namespace vt
