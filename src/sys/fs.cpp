/*
 * Turns file-system calls into values: a call either yields its result or an Error built from the
 * operation, the path and errno. Functions that take a path first reject NUL bytes, and most then
 * copy it into a buffer kept per thread, make the call from there and read errno at once.
 * Functions on a descriptor take a path only for the message. Flushing, one-call stamps and opens
 * without links go to platform functions that return an errno or 0, which is wrapped here in the
 * same way.
 */
#include "sys/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/platform.hpp"

namespace qh {

namespace {

// The NUL-terminated copy lives per thread, so the path walk does not allocate per element
// once the buffer has grown to the longest path seen.
thread_local std::string scratch;

}  // namespace

// Any use of a thread_local constructs it for the calling thread; clearing is simply a use that
// leaves no text behind.
void preparePathScratch() {
    scratch.clear();
}

// The text in it lasts only until the thread's next call that copies a path, so a caller fills it
// and uses it straight away.
std::string& pathScratch() {
    return scratch;
}

std::string errnoReason(int err) {
    std::string text = describeErrno(err);
    if (text.empty())
        return "errno " + std::to_string(err);
    // Only ASCII letters change, byte by byte and whatever the locale, so bytes of a multibyte
    // character pass through intact.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Error sysError(std::string_view op, std::string_view path, int err) {
    std::string msg;
    // The 40 covers the separators and a usual reason; a longer reason only costs a reallocation.
    msg.reserve(op.size() + path.size() + 40);
    msg.append(op).append(" ").append(path).append(": ").append(errnoReason(err));
    return Error{std::move(msg), std::string(op), std::string(path), err};
}

// Both names are in the message, but the Error's path field holds only the source.
Error renameError(std::string_view from, std::string_view to, int err) {
    std::string msg = "rename ";
    msg.append(from).append(" ").append(to).append(": ").append(errnoReason(err));
    return Error{std::move(msg), "rename", std::string(from), err};
}

bool toCString(std::string_view path, std::string& out) {
    if (path.find('\0') != std::string_view::npos)
        return false;
    out.assign(path);
    return true;
}

namespace {

// The status of path by `call` (stat or lstat), which the message names as `op`.
Result<struct stat> statBy(int (*call)(const char*, struct stat*), std::string_view op,
                           std::string_view path) {
    struct stat st {};
    if (!toCString(path, scratch))
        return sysFailure<struct stat>(op, path, EINVAL);
    // errno is read as an argument, before sysFailure's string building could change it.
    if (call(scratch.c_str(), &st) != 0)
        return sysFailure<struct stat>(op, path, errno);
    return Result<struct stat>::ok(st);
}

}  // namespace

Result<struct stat> statPath(std::string_view path) {
    return statBy(::stat, "stat", path);
}

Result<struct stat> lstatPath(std::string_view path) {
    return statBy(::lstat, "lstat", path);
}

Result<std::string> readLinkPath(std::string_view path) {
    if (!toCString(path, scratch))
        return sysFailure<std::string>("readlink", path, EINVAL);
    // readlink truncates silently, so a result that fills the buffer may be cut: grow and retry.
    std::string target;
    std::size_t size = 256;
    for (;;) {
        target.resize(size);
        const ssize_t n = ::readlink(scratch.c_str(), target.data(), size);
        if (n < 0)
            return sysFailure<std::string>("readlink", path, errno);
        // A count equal to size is ambiguous, so even a target of exactly 256 bytes takes a second
        // call. One of 300 bytes fills 256, is read again into 512 and is trimmed to 300.
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return Result<std::string>::ok(std::move(target));
        }
        size *= 2;
    }
}

MaybeError makeDirectory(std::string_view path, mode_t mode) {
    if (!toCString(path, scratch))
        return sysError("mkdir", path, EINVAL);
    if (::mkdir(scratch.c_str(), mode) != 0)
        return sysError("mkdir", path, errno);
    return std::nullopt;
}

// Returns 0 or the errno. The caller's view shrinks with each write, so after a failure it holds
// exactly the bytes not yet written.
int writeAll(int fd, std::string_view& data, WhenFull whenFull) {
    while (!data.empty()) {
        const ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // Only a caller that chose to wait blocks here, with no time limit; otherwise EAGAIN
            // is returned like any other error. The poll's own result is not needed, since the
            // next write reports whatever is wrong.
            if (whenFull == WhenFull::wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return 0;
}

MaybeError writeFully(int fd, std::string_view data, std::string_view shown) {
    if (const int err = writeAll(fd, data, WhenFull::fail); err != 0)
        return sysError("write", shown, err);
    return std::nullopt;
}

Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t off,
                           std::string_view shown) {
    std::size_t done = 0;
    while (done < n) {
        // pread leaves the descriptor's position alone. After a short read of 6000 out of 10000
        // bytes, the next call asks for 4000 at off + 6000.
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return sysFailure<std::size_t>("read", shown, errno);
        }
        if (r == 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    return Result<std::size_t>::ok(done);
}

Result<struct stat> statOpen(int fd, std::string_view shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return sysFailure<struct stat>("fstat", shown, errno);
    return Result<struct stat>::ok(st);
}

Result<FileStamp> stampOpen(int fd, std::string_view shown) {
    FileStamp stamp;
    const int err = stampInOneCall(fd, stamp);
    if (err == 0)
        return Result<FileStamp>::ok(stamp);
    // ENOSYS alone means the one-call form is unavailable and fstat should answer; any other errno
    // is the file's own failure.
    if (err != ENOSYS)
        return sysFailure<FileStamp>("fstat", shown, err);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return sysFailure<FileStamp>("fstat", shown, errno);
    stamp.mode = st.st_mode;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    readStatTimes(st, stamp);
    return Result<FileStamp>::ok(stamp);
}

MaybeError changeMode(int fd, mode_t mode, std::string_view shown) {
    if (::fchmod(fd, mode) != 0)
        return sysError("chmod", shown, errno);
    return std::nullopt;
}

// Close is not repeated on EINTR: Linux has already released the number, and a second close could
// hit a descriptor another thread has just been given.
MaybeError closeFile(int fd, std::string_view shown) {
    if (::close(fd) != 0)
        return sysError("close", shown, errno);
    return std::nullopt;
}

Result<int> duplicateFile(int fd, std::string_view shown) {
    // The flag is set in the same call, so no exec in another thread can inherit the copy. Both
    // descriptors share one file position.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return sysFailure<int>("dup", shown, errno);
    return Result<int>::ok(copy);
}

MaybeError syncFile(int fd, std::string_view shown) {
    if (const int err = flushFile(fd); err != 0)
        return sysError("sync", shown, err);
    return std::nullopt;
}

Result<int> openWithoutLinks(std::string_view path, int flags) {
    // Checks without copying, as the platform call takes the path as a view; fd is used only when
    // that call returns 0.
    if (path.find('\0') != std::string_view::npos)
        return sysFailure<int>("open", path, EINVAL);
    int fd = -1;
    if (const int err = openNoLinksInOneCall(path, flags, fd); err != 0)
        return sysFailure<int>("open", path, err);
    return Result<int>::ok(fd);
}

int fsyncRetrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

Result<std::string> currentDirectory() {
    std::string buf(256, '\0');
    for (;;) {
        // The buffer must also hold the terminating NUL: a directory of 300 bytes needs 301, so
        // 256 gives ERANGE, 512 succeeds and the string is cut back to 300.
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::strlen(buf.c_str()));
            return Result<std::string>::ok(std::move(buf));
        }
        int err = errno;
        if (err != ERANGE)
            return Result<std::string>::fail(Error{"getcwd: " + errnoReason(err)});
        buf.resize(buf.size() * 2);
    }
}

}  // namespace qh
