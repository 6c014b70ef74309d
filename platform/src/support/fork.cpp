#include "support/fork.h"

#include <pthread.h>

namespace vt {
namespace {

// Filled while the library loads, before any thread can call in; read only afterwards.
ForkSafeMutex *g_mutexes = nullptr;

// Writers first: a waiting fork holds new work back, so busy threads cannot keep it out for
// ever. A thread takes it once however deeply its gates nest (a read lock taken twice would
// wait behind the fork).
pthread_rwlock_t g_gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
thread_local int t_depth = 0;
bool g_gate_taken = false;

}  // namespace

struct ForkHandlers {
    ForkHandlers() { pthread_atfork(prepare, parent, child); }

    static void prepare() {
        // A fork from inside a gate (a signal handler's) cannot wait for itself.
        g_gate_taken = t_depth == 0 && pthread_rwlock_wrlock(&g_gate) == 0;
        for (ForkSafeMutex *m = g_mutexes; m; m = m->next_) m->lock();
    }

    static void parent() {
        for (ForkSafeMutex *m = g_mutexes; m; m = m->next_) m->unlock();
        if (g_gate_taken) pthread_rwlock_unlock(&g_gate);
    }

    // The child's one thread is the one that took the locks, so it may release the mutexes;
    // the gate knows its writer by thread id, which the child's thread no longer has, so it
    // is made anew.
    static void child() {
        for (ForkSafeMutex *m = g_mutexes; m; m = m->next_) m->unlock();
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&g_gate, &attr);
        pthread_rwlockattr_destroy(&attr);
        if (t_depth > 0) pthread_rwlock_rdlock(&g_gate);
    }
};

namespace {
const ForkHandlers g_handlers;
}  // namespace

ForkSafeMutex::ForkSafeMutex() : next_(g_mutexes) { g_mutexes = this; }

ForkGate::ForkGate() {
    entered_ = t_depth > 0 || pthread_rwlock_rdlock(&g_gate) == 0;
    if (entered_) ++t_depth;
}

ForkGate::~ForkGate() {
    if (entered_ && --t_depth == 0) pthread_rwlock_unlock(&g_gate);
}

}  // namespace vt
