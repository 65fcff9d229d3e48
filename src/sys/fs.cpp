#include "sys/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/param.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/platform.hpp"

namespace qh {

namespace {

// The description text as the C library has it, or empty when it has none for err.
std::string describeErrno(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // strerrordesc_np returns static text and null for unknown numbers, so it is thread-safe
    // and needs no guessing at an "Unknown error N" text.
    const char* text = ::strerrordesc_np(err);
    return text ? std::string(text) : std::string();
#elif defined(__GLIBC__)
    // The GNU strerror_r formats unknown numbers as "Unknown error N" instead of failing.
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0) return {};
    return text;
#else
    // XSI strerror_r (macOS, the BSDs): nonzero for an unknown number, although it still
    // writes "Unknown error: N" into the buffer.
    char buf[256];
    if (::strerror_r(err, buf, sizeof buf) != 0) return {};
    return buf;
#endif
}

// The NUL-terminated copy lives per thread, so the path walk does not allocate per element
// once the buffer has grown to the longest path seen.
thread_local std::string scratch;

}  // namespace

void preparePathScratch() { scratch.clear(); }

std::string errnoReason(int err) {
    std::string text = describeErrno(err);
    if (text.empty()) return "errno " + std::to_string(err);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
    std::string msg;
    msg.reserve(op.size() + path.size() + 40);
    msg.append(op).append(" ").append(path).append(": ").append(errnoReason(err));
    return Error{std::move(msg)};
}

Error renameError(std::string_view from, std::string_view to, int err) {
    std::string msg = "rename ";
    msg.append(from).append(" ").append(to).append(": ").append(errnoReason(err));
    return Error{std::move(msg)};
}

bool toCString(std::string_view path, std::string& out) {
    if (path.find('\0') != std::string_view::npos) return false;
    out.assign(path);
    return true;
}

int statPath(std::string_view path, struct stat& st) {
    if (!toCString(path, scratch)) return EINVAL;
    return ::stat(scratch.c_str(), &st) == 0 ? 0 : errno;
}

int lstatPath(std::string_view path, struct stat& st) {
    if (!toCString(path, scratch)) return EINVAL;
    return ::lstat(scratch.c_str(), &st) == 0 ? 0 : errno;
}

int readLinkPath(std::string_view path, std::string& target) {
    if (!toCString(path, scratch)) return EINVAL;
    // readlink truncates silently, so a result that fills the buffer may be cut: grow and retry.
    std::size_t size = 256;
    for (;;) {
        target.resize(size);
        ssize_t n = ::readlink(scratch.c_str(), target.data(), size);
        if (n < 0) {
            int err = errno;
            target.clear();
            return err;
        }
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return 0;
        }
        size *= 2;
    }
}

int makeDirectory(std::string_view path, mode_t mode) {
    if (!toCString(path, scratch)) return EINVAL;
    return ::mkdir(scratch.c_str(), mode) == 0 ? 0 : errno;
}

WriteOutcome writeFully(int fd, const char* data, std::size_t n, WhenFull whenFull) {
    WriteOutcome out;
    while (out.written < n) {
        const ssize_t w = ::write(fd, data + out.written, n - out.written);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (whenFull == WhenFull::wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            out.err = errno;
            return out;
        }
        out.written += static_cast<std::size_t>(w);
    }
    return out;
}

#if defined(__APPLE__)
// One fcntl flush request: 0 when done, -1 when the volume has no such request (ENOTSUP, or a
// request it does not know), else the flush's own failure, an I/O error among them.
static int flushRequest(int fd, int request) {
    for (;;) {
        if (::fcntl(fd, request) == 0) return 0;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL) return -1;
        return err;
    }
}
#endif

int syncFile(int fd) {
#if defined(__APPLE__)
    // fsync on macOS stops at the drive's cache, which may write the rename that follows
    // before the body. A barrier keeps the body ahead of every later write, which is what a
    // replace needs (old or new body, never a mix), at about fsync's cost; F_FULLFSYNC would
    // empty the drive's whole cache on every write. Only APFS and HFS+ have the barrier: on
    // FAT, exFAT, UDF or a network volume F_FULLFSYNC is next, which orders the body ahead of
    // the rename by emptying the cache, and plain fsync, which orders nothing, comes last.
    for (const int request : {F_BARRIERFSYNC, F_FULLFSYNC}) {
        const int r = flushRequest(fd, request);
        if (r >= 0) return r;
    }
#endif
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int openWithoutLinks(std::string_view path, int flags, int& fd) {
#if QH_LINUX_FAST_PATHS && defined(SYS_openat2)
    // Kernels before 5.6 lack the call; asking once is enough to know.
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return ENOSYS;
    if (!toCString(path, scratch)) return EINVAL;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long r = ::syscall(SYS_openat2, AT_FDCWD, scratch.c_str(), &how, sizeof how);
    if (r < 0) {
        if (errno == ENOSYS) unsupported.store(true, std::memory_order_relaxed);
        return errno;
    }
    fd = static_cast<int>(r);
    return 0;
#elif defined(__APPLE__)
    // macOS 11 on: the whole walk refuses links, the last element's included, with ELOOP.
    if (!toCString(path, scratch)) return EINVAL;
    do {
        fd = ::open(scratch.c_str(), flags | O_NOFOLLOW_ANY);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? 0 : errno;
#else
    (void)path;
    (void)flags;
    (void)fd;
    return ENOSYS;
#endif
}

// macOS has its own, in reached_macos.cpp.
#if !defined(__APPLE__)
bool reachedWithoutLinks(std::string_view path) {
#if QH_LINUX_FAST_PATHS && defined(O_PATH)
    // O_PATH touches neither the file nor a device behind it: it only resolves the name.
    int fd = -1;
    if (openWithoutLinks(path, O_PATH | O_CLOEXEC, fd) != 0) return false;
    ::close(fd);
    return true;
#else
    (void)path;
    return false;
#endif
}
#endif

bool systemRealPath(std::string_view path, std::string& out) {
#if QH_LINUX_FAST_PATHS && defined(O_PATH)
    if (!toCString(path, scratch)) return false;
    // O_PATH touches neither the file nor a device behind it: it only resolves the name.
    int fd = ::open(scratch.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') return false;
    out.assign(target, static_cast<std::size_t>(n));
    // A name removed meanwhile is reported with a suffix; the walk will say what it is now.
    constexpr std::string_view deleted = " (deleted)";
    if (out.size() >= deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;
    return true;
#elif defined(__APPLE__)
    if (!toCString(path, scratch)) return false;
    // Only files and directories are opened, so that no device's open routine runs; a
    // descriptor for events only reads nothing and does not hold the volume.
    struct stat st {};
    if (::stat(scratch.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
    int fd = ::open(scratch.c_str(), O_EVTONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char target[MAXPATHLEN];
    const bool named = ::fcntl(fd, F_GETPATH, target) != -1;
    ::close(fd);
    // The system names a file with the letter case it was created with, and a file with
    // several names by any one of them, while a client's path is judged as typed. So its
    // answer is taken only when it is the path itself: then no link was on the way.
    if (!named || path != target) return false;
    out.assign(target);
    return true;
#else
    // No cheap and side-effect-free way to ask here; the caller's own walk is exact.
    (void)path;
    (void)out;
    return false;
#endif
}

void startWriteback([[maybe_unused]] int fd, [[maybe_unused]] std::uint64_t offset,
                    [[maybe_unused]] std::uint64_t length) {
#if QH_LINUX_FAST_PATHS
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
#endif
}

Result<std::string> currentDirectory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return Result<std::string>::ok(std::move(buf));
        }
        int err = errno;
        if (err != ERANGE) return Result<std::string>::fail(Error{"getcwd: " + errnoReason(err)});
        buf.resize(buf.size() * 2);
    }
}

}  // namespace qh
