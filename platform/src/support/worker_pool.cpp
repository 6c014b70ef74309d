#include "support/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vt {
namespace {

struct Job {
    void (*piece)(void *, size_t);
    void *context;
    size_t count;
    size_t max_helpers;
    std::atomic<size_t> next{0};
    size_t helping = 0;  // workers inside it; under the pool's lock
};

// Never destroyed: detached workers may still wait on it while the process exits.
struct Pool {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable left;
    std::vector<Job *> jobs;
    size_t threads = 0;
    size_t idle = 0;
    // Threads running pieces, callers included; changed under the lock, read without it too.
    std::atomic<size_t> busy{0};
    size_t cores = 1;
};

std::atomic<Pool *> g_pool{nullptr};
std::atomic<bool> g_forked{false};

size_t core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// The child of a fork has none of the parent's workers; it must not wait for them.
void forget_pool_in_child() {
    g_forked.store(true, std::memory_order_relaxed);
    g_pool.store(nullptr, std::memory_order_relaxed);
}

Job *open_job(Pool &p) {
    for (Job *j : p.jobs)
        if (j->helping < j->max_helpers && j->next.load(std::memory_order_relaxed) < j->count)
            return j;
    return nullptr;
}

void run_job(Job &job) {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;)
        job.piece(job.context, i);
}

// A worker's share: pieces until none is left, or until callers that came since need the
// cores (a batch of conversions on threads of their own would otherwise run more threads than
// cores until each job ends).
void help_with(Job &job, const Pool &p) {
    for (size_t i; p.busy.load(std::memory_order_relaxed) <= p.cores &&
                   (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count;)
        job.piece(job.context, i);
}

void *worker(void *arg) {
    pthread_setname_np(pthread_self(), "vt-worker");
    Pool &p = *static_cast<Pool *>(arg);
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        Job *job = nullptr;
        ++p.idle;
        p.work.wait(hold, [&] { return p.busy < p.cores && (job = open_job(p)) != nullptr; });
        --p.idle;
        ++job->helping;
        ++p.busy;
        hold.unlock();
        help_with(*job, p);
        hold.lock();
        --p.busy;
        if (--job->helping == 0) p.left.notify_all();
    }
    return nullptr;
}

Pool *pool() {
    if (g_forked.load(std::memory_order_relaxed)) return nullptr;
    Pool *p = g_pool.load(std::memory_order_acquire);
    if (p) return p;
    static std::once_flag once;
    std::call_once(once, [] {
        Pool *made = new (std::nothrow) Pool;
        if (!made) return;
        made->cores = core_count();
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
        g_pool.store(made, std::memory_order_release);
    });
    return g_forked.load(std::memory_order_relaxed) ? nullptr
                                                    : g_pool.load(std::memory_order_acquire);
}

// One more worker; false when the system gives no thread.
bool add_worker(Pool &p) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Workers block no signal the process handles on the threads it made.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    const bool ok = pthread_create(&t, &attr, worker, &p) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (ok) ++p.threads;
    return ok;
}

}  // namespace

void run_pieces(size_t count, void (*piece)(void *, size_t), void *context, size_t max_helpers) {
    Job job;
    job.piece = piece;
    job.context = context;
    job.count = count;
    job.max_helpers = max_helpers;
    Pool *p = max_helpers && count > 1 ? pool() : nullptr;
    if (!p) {
        run_job(job);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        ++p->busy;
        // Helpers wanted: one a piece beyond the caller's first, as far as cores are free.
        const size_t busy = p->busy;
        const size_t free_cores = p->cores > busy ? p->cores - busy : 0;
        const size_t wanted = std::min({count - 1, free_cores, max_helpers});
        // A new worker counts as idle once it waits; it finds the job then.
        size_t available = p->idle;
        while (available < wanted && p->threads + 1 < p->cores && add_worker(*p)) ++available;
        if (wanted) {
            p->jobs.push_back(&job);
            for (size_t k = 0; k < wanted; ++k) p->work.notify_one();
        }
    }
    run_job(job);
    std::unique_lock<std::mutex> hold(p->lock);
    for (auto it = p->jobs.begin(); it != p->jobs.end(); ++it)
        if (*it == &job) {
            p->jobs.erase(it);
            break;
        }
    --p->busy;
    p->left.wait(hold, [&] { return job.helping == 0; });
    // A worker that found no work is idle again; freed cores may let another job's worker on.
    p->work.notify_all();
}

}  // namespace vt
