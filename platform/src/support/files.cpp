#include "support/files.h"

#include "support/owner.h"
#include "support/utf16.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <new>
#include <pthread.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "support/switches.h"

namespace vt {

bool path_to_bytes(const WCHAR *path, std::string &out) {
    out.clear();
    if (!path || !path[0]) return false;
    Utf16Walker walker(path, SIZE_MAX);
    uint32_t c = 0;
    bool lone = false;
    while (walker.next(c, lone)) {
        if (!lone) {
            append_utf8(out, c);
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00);  // a byte the file system name had as is
        } else {
            return false;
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
    case ELOOP: return FileNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return AccessDenied;
    case ENOMEM: return OutOfMemory;
    default: return Win32Error;
    }
}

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

// Saves.

// Steps a test may refuse, to take the road of a file system that lacks them.
constexpr const char *kUnnamedStep = "unnamed new file";
constexpr const char *kProcLinkStep = "naming through /proc/self/fd";
constexpr const char *kFallocateStep = "space reserved by fallocate";

// Flags for opening an existing target: never a controlling terminal, never waiting for a
// FIFO's reader or a device's carrier.
constexpr int kOpenTarget = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// How often a save looks at its target again when the target changed under it.
constexpr int kSaveAttempts = 8;

// A folder, held open, and a name in it: a save works relative to the folder, so a path that
// open() accepts stays usable however long a name made beside it is.
struct Place {
    OwnedFd dir;
    std::string name;
    // The last link lives in /proc and stands for an open file (a pipe, a file by descriptor)
    // rather than a name: the save writes into what it opens.
    bool open_file = false;
};

// Moves `p` to `path`'s folder (relative to `p`'s folder for a relative path) and name.
Status move_place(Place &p, const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash, "." or ".." names a folder or nothing.
    if (name.empty() || name == "." || name == "..") return AccessDenied;
    const int fd = ::openat(p.dir.get() >= 0 ? p.dir.get() : AT_FDCWD, dir.c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    p.dir.reset(fd);
    p.name = std::move(name);
    return Ok;
}

// A save through a symbolic link writes the file that the link names, as writing into the
// link would, and leaves the link as it is. A dangling link names the file to create; a loop
// of links gives ELOOP, as opening it would. `exists` says whether that file is there, and
// then `st` describes it (without following it).
Status find_target(const std::string &path, Place &p, struct stat &st, bool &exists) {
    Status s = move_place(p, path);
    for (int hops = 0; s == Ok; ++hops) {
        if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            exists = false;
            return errno == ENOENT ? Ok : status_from_errno(errno);
        }
        exists = true;
        if (!S_ISLNK(st.st_mode)) return Ok;
        if (hops == 40) return status_from_errno(ELOOP);
        struct statfs fs;
        if (::fstatfs(p.dir.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
            p.open_file = true;
            if (::fstatat(p.dir.get(), p.name.c_str(), &st, 0) != 0)
                return status_from_errno(errno);
            return Ok;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlinkat(p.dir.get(), p.name.c_str(), link, sizeof link);
        if (n <= 0 || size_t(n) >= sizeof link)
            return status_from_errno(n < 0 ? errno : ENAMETOOLONG);
        s = move_place(p, std::string(link, size_t(n)));
    }
    return s;
}

std::string temp_name() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char name[40];
    std::snprintf(name, sizeof name, ".veltrane-%016llx.tmp",
                  static_cast<unsigned long long>(rng()));
    return name;
}

// A new file in the target's folder that takes a name only once it is whole: unnamed
// (O_TMPFILE) where the file system has that, else under a temporary name that goes again
// unless the file is put in place.
class NewFile {
public:
    explicit NewFile(int dir) : dir_(dir) {}
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
    }

    int fd() const { return fd_; }
    bool unnamed() const { return unnamed_; }

    // 0 or an errno value.
    int open(mode_t mode, bool unnamed) {
        if (unnamed) {
            fd_ = ::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
            unnamed_ = fd_ >= 0;
            if (fd_ >= 0) return 0;
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string temp = temp_name();
            fd_ = ::openat(dir_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                temp_ = std::move(temp);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    // Closes the whole file and gives it `name`; `replace` says whether a file of that name is
    // replaced or the call fails with EEXIST. 0 or an errno value.
    int put_in_place(const std::string &name, bool replace) {
        if (!unnamed_) {
            // A rename, as saves always did: a file created under that name meanwhile is
            // replaced as by any later save.
            if (!close_file()) return errno;
            if (::renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) return errno;
            temp_.clear();
            return 0;
        }
        if (!replace) {
            if (!link_to(name)) return errno;
        } else {
            // No call gives an unnamed file a name that is taken, so the file is linked under a
            // temporary name and renamed over the target at once: readers see the old file or
            // the new one, and only a kill between the two calls leaves the temporary name.
            std::string temp;
            for (int attempt = 0;; ++attempt) {
                temp = temp_name();
                if (link_to(temp)) break;
                if (errno != EEXIST || attempt == 7) return errno;
            }
            temp_ = temp;
            if (::renameat(dir_, temp_.c_str(), dir_, name.c_str()) != 0) return errno;
            temp_.clear();
        }
        return close_file() ? 0 : errno;
    }

private:
    int dir_;
    int fd_ = -1;
    bool unnamed_ = false;
    std::string temp_;  // the name the file has while it is not in place

    bool link_to(const std::string &name) {
        if (!step_refused(kProcLinkStep)) {
            char self[40];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            if (::linkat(AT_FDCWD, self, dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
            if (errno != ENOENT) return false;
        }
        // Without /proc: allowed to callers that may look up any file (CAP_DAC_READ_SEARCH).
        return ::linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0;
    }

    bool close_file() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
};

bool pwrite_all(int fd, const uint8_t *data, size_t size) {
    off_t at = 0;
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        at += n;
        size -= size_t(n);
    }
    return true;
}

// A save's bytes: given in memory, or made by a source while they are written into the new
// file. A save that needs them whole (in place, into a stream) or that starts again once they
// went into a file that is not put in place gets them in memory: read back from that file,
// or made there. A source makes them once.
class Content {
public:
    Content(const uint8_t *data, size_t size) : data_(data), size_(size), whole_(true) {}
    explicit Content(const ByteSource &source) : source_(&source) {}
    Content(const Content &) = delete;
    Content &operator=(const Content &) = delete;

    // All the bytes into fd, a new empty file.
    Status write_new(int fd) {
        if (whole_) return write_all(fd, data_, size_) ? Ok : status_from_errno(errno);
        if (spool_) {
            const Status st = make_whole();
            if (st != Ok) return st;
            return write_all(fd, data_, size_) ? Ok : status_from_errno(errno);
        }
        FileSink sink(fd);
        const Status st = source_->produce(sink);
        if (st != Ok) return st;
        // Kept open for a save that starts again: the new file may go with its name.
        spool_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!spool_) return status_from_errno(errno);
        spool_size_ = sink.written;
        return Ok;
    }

    // The bytes in memory.
    Status whole(const uint8_t *&data, size_t &size) {
        const Status st = make_whole();
        if (st != Ok) return st;
        data = data_;
        size = size_;
        return Ok;
    }

private:
    struct FileSink final : ByteSink {
        explicit FileSink(int fd) : fd(fd) {}
        Status write(const uint8_t *data, size_t size) override {
            if (!write_all(fd, data, size)) return status_from_errno(errno);
            written += size;
            return Ok;
        }
        int fd;
        uint64_t written = 0;
    };
    struct MemorySink final : ByteSink {
        explicit MemorySink(std::vector<uint8_t> &out) : out(out) {}
        Status write(const uint8_t *data, size_t size) override {
            try {
                out.insert(out.end(), data, data + size);
            } catch (const std::bad_alloc &) {
                return OutOfMemory;
            }
            return Ok;
        }
        std::vector<uint8_t> &out;
    };

    Status make_whole() {
        if (whole_) return Ok;
        if (spool_) {
            memory_.resize(size_t(spool_size_));
            off_t at = 0;
            while (size_t(at) < memory_.size()) {
                const ssize_t n =
                    ::pread(spool_.get(), memory_.data() + at, memory_.size() - size_t(at), at);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return status_from_errno(n == 0 ? EIO : errno);
                at += n;
            }
            spool_.reset();
        } else {
            MemorySink sink(memory_);
            const Status st = source_->produce(sink);
            if (st != Ok) return st;
        }
        data_ = memory_.data();
        size_ = memory_.size();
        whole_ = true;
        return Ok;
    }

    const ByteSource *source_ = nullptr;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool whole_ = false;
    std::vector<uint8_t> memory_;
    OwnedFd spool_;  // the file the source wrote into
    uint64_t spool_size_ = 0;
};

// A reader that goes away mid-save gives a failed save, not SIGPIPE's end of the process.
bool write_all_to_stream(int fd, const uint8_t *data, size_t size) {
    sigset_t pipe_only, pending, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const bool ok = write_all(fd, data, size);
    const int err = errno;
    if (!ok && err == EPIPE && !was_pending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return ok;
}

// Lists an open file's extended attributes (NUL-separated names); none where the file system
// keeps none.
bool list_attributes(int fd, std::vector<char> &names) {
    for (;;) {
        const ssize_t n = ::flistxattr(fd, nullptr, 0);
        if (n < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(size_t(n));
        if (n == 0) return true;
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(size_t(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

bool has_name(const std::vector<char> &names, const char *name) {
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1)
        if (std::strcmp(&names[at], name) == 0) return true;
    return false;
}

// Gives `to` exactly the extended attributes of `from`: user tags, ACLs (system.posix_acl_*),
// security labels. What `to` has of its own (an ACL from the folder's default) goes.
bool copy_attributes(int from, int to) {
    std::vector<char> names, own, value;
    if (!list_attributes(from, names) || !list_attributes(to, own)) return false;
    for (size_t at = 0; at < own.size(); at += std::strlen(&own[at]) + 1) {
        const char *name = &own[at];
        if (!has_name(names, name) && ::fremovexattr(to, name) != 0 && errno != ENODATA)
            return false;
    }
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char *name = &names[at];
        ssize_t n;
        for (;;) {
            n = ::fgetxattr(from, name, nullptr, 0);
            if (n < 0) break;
            value.resize(size_t(n));
            n = ::fgetxattr(from, name, value.data(), value.size());
            if (n >= 0 || errno != ERANGE) break;
        }
        if (n < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return false;
        }
        if (::fsetxattr(to, name, value.data(), size_t(n), 0) != 0) return false;
    }
    return true;
}

// Gives the new file the old one's owner, group, attributes and mode, in that order: a change
// of owner drops set-user-ID bits and file capabilities, and an ACL rewrites the group bits.
// False when the caller may not give it all of them.
bool keep_identity(int old, const struct stat &st, int fd) {
    struct stat now;
    if (::fstat(fd, &now) != 0) return false;
    if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
        if (::fchown(fd, now.st_uid != st.st_uid ? st.st_uid : uid_t(-1),
                     now.st_gid != st.st_gid ? st.st_gid : gid_t(-1)) != 0)
            return false;
    }
    if (!copy_attributes(old, fd)) return false;
    // The kernel may drop set-group-ID silently (a group the caller is not in): look again.
    return ::fchmod(fd, st.st_mode & 07777) == 0 && ::fstat(fd, &now) == 0 &&
           (now.st_mode & 07777) == (st.st_mode & 07777) && now.st_uid == st.st_uid &&
           now.st_gid == st.st_gid;
}

// Space for the new content, taken before the first byte of the old content changes, so
// that a full disk leaves the old file as it was. Where the file system cannot reserve
// without writing, glibc's posix_fallocate writes into each block (old bytes keep their
// values); what that grew past the old end is cut off again on failure.
Status reserve_space(int fd, off_t old_size, size_t size) {
    if (size == 0) return Ok;
    int err = EOPNOTSUPP;
    if (!step_refused(kFallocateStep)) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) == 0) return Ok;
        err = errno;
    }
    if (err == EOPNOTSUPP || err == ENOSYS) err = ::posix_fallocate(fd, 0, off_t(size));
    if (err == 0) return Ok;
    // Blocks reserved past the end before the failure, or bytes written there, go again.
    const int trimmed = ::ftruncate(fd, old_size);
    (void)trimmed;
    return status_from_errno(err);
}

// Rewrites a file whose identity a rename would lose (more links, another owner, a folder
// the caller cannot write, a file open by descriptor): same inode, every link, owner and
// attribute kept.
Status write_in_place(OwnedFd &file, Content &content) {
    const uint8_t *data = nullptr;
    size_t size = 0;
    const Status made = content.whole(data, size);
    if (made != Ok) return made;
    // Saves of one file from several threads or processes take turns.
    while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return Win32Error;
    const Status s = reserve_space(file.get(), st.st_size, size);
    if (s != Ok) return s;
    if (!pwrite_all(file.get(), data, size) || ::ftruncate(file.get(), off_t(size)) != 0)
        return status_from_errno(errno);
    const int fd = file.release();
    return ::close(fd) == 0 ? Ok : status_from_errno(errno);
}

// A save's step: a final status, or `again` when the target changed under the save and is
// to be looked at anew.
struct Step {
    bool again;
    Status status;
};
constexpr Step kAgain{true, Ok};
Step done(Status s) { return Step{false, s}; }

Step create_file(Place &p, Content &content, bool &unnamed) {
    NewFile f(p.dir.get());
    int err = f.open(0666, unnamed);
    if (err != 0) return done(status_from_errno(err));
    const Status written = content.write_new(f.fd());
    if (written != Ok) return done(written);
    err = f.put_in_place(p.name, false);
    if (err == EEXIST) return kAgain;  // created meanwhile: now a file to keep
    if (err == ENOENT && f.unnamed()) {
        unnamed = false;  // no way to name an unnamed file here
        return kAgain;
    }
    return done(err == 0 ? Ok : status_from_errno(err));
}

// A regular file with one link in a folder the caller can write: replaced atomically by a
// new file with its identity. `in_place` is set when the identity cannot be kept that way.
Step replace_regular(Place &p, int old, const struct stat &st, Content &content, bool &unnamed,
                     bool &in_place) {
    NewFile f(p.dir.get());
    int err = f.open(0600, unnamed);
    if (err == EACCES || err == EPERM) {
        in_place = true;
        return done(Ok);
    }
    if (err != 0) return done(status_from_errno(err));
    const Status written = content.write_new(f.fd());
    if (written != Ok) return done(written);
    if (!keep_identity(old, st, f.fd())) {
        in_place = true;
        return done(Ok);
    }
    err = f.put_in_place(p.name, true);
    if (err == EACCES || err == EPERM) {
        in_place = true;  // a sticky folder, a file the caller does not own
        return done(Ok);
    }
    if (err == ENOENT && f.unnamed()) {
        unnamed = false;
        return kAgain;
    }
    return done(err == 0 ? Ok : status_from_errno(err));
}

Step write_regular(Place &p, Content &content, bool &unnamed) {
    const int follow = p.open_file ? 0 : O_NOFOLLOW;
    OwnedFd old;
    old.reset(::openat(p.dir.get(), p.name.c_str(), O_RDWR | follow | kOpenTarget));
    if (old.get() < 0 && errno == EACCES)
        old.reset(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | follow | kOpenTarget));
    if (old.get() < 0) {
        // Gone or turned into a link since it was looked at; any other failure (a file the
        // caller may not write) leaves it as it is.
        return errno == ENOENT || errno == ELOOP ? kAgain : done(status_from_errno(errno));
    }
    struct stat st;
    if (::fstat(old.get(), &st) != 0) return done(Win32Error);
    if (!S_ISREG(st.st_mode)) return kAgain;
    if (!p.open_file && st.st_nlink == 1) {
        bool in_place = false;
        const Step step = replace_regular(p, old.get(), st, content, unnamed, in_place);
        if (!in_place) return step;
    }
    return done(write_in_place(old, content));
}

// A character device or a FIFO is written into, never replaced; a FIFO without a reader
// fails at once rather than waiting for one.
Step write_stream(Place &p, Content &content) {
    // Made before the stream is opened: a reader waits for no encoder.
    const uint8_t *data = nullptr;
    size_t size = 0;
    const Status made = content.whole(data, size);
    if (made != Ok) return done(made);
    OwnedFd f;
    const int follow = p.open_file ? 0 : O_NOFOLLOW;
    f.reset(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | follow | kOpenTarget));
    if (f.get() < 0)
        return errno == ENOENT || errno == ELOOP ? kAgain : done(status_from_errno(errno));
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return done(Win32Error);
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return kAgain;
    const int flags = ::fcntl(f.get(), F_GETFL);
    if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return done(Win32Error);
    if (!write_all_to_stream(f.get(), data, size)) return done(status_from_errno(errno));
    const int fd = f.release();
    return done(::close(fd) == 0 ? Ok : status_from_errno(errno));
}

}  // namespace

Status read_file(const std::string &path, std::vector<uint8_t> &out) {
    return read_file(path, out, uint64_t(kMaxFileBytes));
}

Status read_file(const std::string &path, std::vector<uint8_t> &out, uint64_t max_bytes) {
    // Without O_NONBLOCK opening a FIFO waits for a writer, perhaps for ever; only a regular
    // file is read, and only after it is known to be one does it read blocking.
    const OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f) return status_from_errno(errno);
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return Win32Error;
    if (!S_ISREG(st.st_mode)) return GenericError;
    const int flags = ::fcntl(f.get(), F_GETFL);
    if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Win32Error;
    if (st.st_size > kMaxFileBytes || uint64_t(st.st_size) > max_bytes) return OutOfMemory;
    try {
        out.resize(size_t(st.st_size));
    } catch (...) {
        return OutOfMemory;
    }
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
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

namespace {

Status replace_with(const std::string &target, Content &content) {
    try {
        bool unnamed = !step_refused(kUnnamedStep);
        for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
            Place p;
            struct stat st;
            bool exists = false;
            const Status s = find_target(target, p, st, exists);
            if (s != Ok) return s;
            // A folder, a block device or a socket is refused and left as it is.
            if (exists && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
                return AccessDenied;
            const Step step = !exists               ? create_file(p, content, unnamed)
                              : S_ISREG(st.st_mode) ? write_regular(p, content, unnamed)
                                                    : write_stream(p, content);
            if (!step.again) return step.status;
        }
        return Win32Error;
    } catch (...) {
        return OutOfMemory;
    }
}

}  // namespace

Status replace_file(const std::string &target, const uint8_t *data, size_t size) {
    Content content(data, size);
    return replace_with(target, content);
}

Status replace_file(const std::string &target, const ByteSource &source) {
    Content content(source);
    return replace_with(target, content);
}

}  // namespace vt
