#include "support/files.h"

#include "support/fork.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vt {

bool path_to_bytes(const WCHAR *path, std::string &out) {
    out.clear();
    if (!path || !path[0]) return false;
    for (size_t i = 0; path[i]; ++i) {
        uint32_t c = path[i];
        if (c >= 0xD800 && c <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(path[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00);  // a byte the file system name had as is
            continue;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

namespace {

// Larger files are refused rather than read: no decoder here needs more.
constexpr off_t kMaxFileBytes = off_t(1) << 31;

Status status_from_errno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return AccessDenied;
    case ENOMEM:
        return OutOfMemory;
    default:
        return Win32Error;
    }
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string temp_name_beside(const std::string &target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".veltrane-%016llx.tmp",
                  static_cast<unsigned long long>(rng()));
    return dir + suffix;
}

// A save through a symbolic link replaces the file that the link names, as writing into the
// link would, and leaves the link as it is. A dangling link names the file to create; a loop of
// links gives ELOOP, as opening it would. `exists` says whether that file is there, and then
// `st` describes it.
bool followed_target(const std::string &path, std::string &out, struct stat &st, bool &exists,
                     int &err) {
    out = path;
    for (int hops = 0; hops < 40; ++hops) {
        exists = ::lstat(out.c_str(), &st) == 0;
        if (!exists || !S_ISLNK(st.st_mode)) return true;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(out.c_str(), link, sizeof link);
        if (n <= 0 || size_t(n) >= sizeof link) {
            err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string to(link, size_t(n));
        const size_t slash = out.rfind('/');
        out = to[0] == '/' || slash == std::string::npos ? to : out.substr(0, slash + 1) + to;
    }
    err = ELOOP;
    return false;
}

// The file a save replaces gives its storage back when its last reference goes, and on ext4
// that costs more than writing a small picture. A save holds a reference to the old file
// across the rename and hands it to one thread of ours, which drops it, so that the caller
// does not wait for the file system's clean-up. References travel through a pipe: a 4-byte
// write is atomic and needs no lock, which keeps a save safe in a child after fork (where the
// thread does not exist and the reference is dropped in place). Only a few wait at a time, so
// that saves from many threads cannot pile up descriptors; past that a save drops its own.
class Releaser {
public:
    static void release(int fd) {
        Releaser &r = instance();
        if (r.write_end_ >= 0 && ::getpid() == r.owner_) {
            if (r.pending_.fetch_add(1, std::memory_order_relaxed) < kMaxPending) {
                for (;;) {
                    if (::write(r.write_end_, &fd, sizeof fd) == ssize_t(sizeof fd)) return;
                    if (errno != EINTR) break;
                }
            }
            r.pending_.fetch_sub(1, std::memory_order_relaxed);
        }
        ::close(fd);
    }

private:
    static constexpr int kMaxPending = 16;
    int write_end_ = -1;
    pid_t owner_ = 0;
    std::atomic<int> pending_{0};

    static Releaser &instance() {
        ForkGate gate;  // a fork in the middle of starting it would leave the child waiting
        static Releaser r;  // started on first use; never stopped, it only waits on the pipe
        return r;
    }

    Releaser() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        // Signals stay with the application's threads.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool started = false;
        try {
            std::thread(run, ends[0], &pending_).detach();
            started = true;
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (!started) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        write_end_ = ends[1];
        owner_ = ::getpid();
    }

    static void run(int read_end, std::atomic<int> *pending) {
        int fds[256];
        for (;;) {
            const ssize_t n = ::read(read_end, fds, sizeof fds);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t k = 0; k < n / ssize_t(sizeof(int)); ++k) {
                ::close(fds[k]);
                pending->fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }
};

}  // namespace

Status read_file(const std::string &path, std::vector<uint8_t> &out) {
    Fd f;
    // Without O_NONBLOCK opening a FIFO waits for a writer, perhaps for ever; only a regular
    // file is read, and only after it is known to be one does it read blocking.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) return status_from_errno(errno);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Win32Error;
    if (!S_ISREG(st.st_mode)) return GenericError;
    const int flags = ::fcntl(f.fd, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Win32Error;
    if (st.st_size > kMaxFileBytes) return OutOfMemory;
    try {
        out.resize(size_t(st.st_size));
    } catch (...) {
        return OutOfMemory;
    }
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Win32Error;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return Ok;
}

Status replace_file(const std::string &target, const uint8_t *data, size_t size) {
    std::string path;
    struct stat existing;
    bool replacing = false;
    int err = 0;
    if (!followed_target(target, path, existing, replacing, err)) return status_from_errno(err);
    mode_t mode = 0666;
    if (replacing) {
        if (S_ISDIR(existing.st_mode)) return AccessDenied;
        // A file the caller may not write stays as it is, as it would with an in-place write.
        if (::access(path.c_str(), W_OK) != 0) return AccessDenied;
        mode = existing.st_mode & 07777;
    }
    std::string temp;
    Fd f;
    for (int attempt = 0; attempt < 8 && f.fd < 0; ++attempt) {
        temp = temp_name_beside(path);
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST) return status_from_errno(errno);
    }
    if (f.fd < 0) return Win32Error;
    bool ok = write_all(f.fd, data, size);
    if (ok && mode != 0666) ok = ::fchmod(f.fd, mode) == 0;
    const int fd = f.fd;
    f.fd = -1;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return Win32Error;
    }
    // The old file, held so that the rename does not wait for its storage to be freed.
    const int old = replacing ? ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (::rename(temp.c_str(), path.c_str()) == 0) {
        if (old >= 0) Releaser::release(old);
        return Ok;
    }
    err = errno;
    if (old >= 0) ::close(old);
    ::unlink(temp.c_str());
    return status_from_errno(err);
}

}  // namespace vt
