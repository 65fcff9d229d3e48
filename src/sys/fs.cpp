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

void preparePathScratch() { scratch.clear(); }

std::string& pathScratch() { return scratch; }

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
    return Error{std::move(msg), std::string(op), std::string(path), err};
}

Error renameError(std::string_view from, std::string_view to, int err) {
    std::string msg = "rename ";
    msg.append(from).append(" ").append(to).append(": ").append(errnoReason(err));
    return Error{std::move(msg), "rename", std::string(from), err};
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

Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t off, std::string_view shown) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Result<std::size_t>::fail(sysError("read", shown, errno));
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return Result<std::size_t>::ok(done);
}

int statOpen(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

int changeMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int closeFile(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int duplicateFile(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int fsyncRetrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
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
