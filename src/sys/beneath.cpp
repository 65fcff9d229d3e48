#include "sys/beneath.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

namespace {

int openAt(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Systems differ in what refusing to follow a link reports (ELOOP, ENOTDIR when a directory
// was asked for, EMLINK); the one-call opens say ELOOP, and so does this.
int linkOr(int dir, const std::string& name, int err) {
    struct stat st {};
    if (err != ELOOP && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

// The general form of openNoLinks: one element at a time from "/", each opened without
// following it, so no link is ever crossed.
int walkOpenNoLinks(std::string_view path, int flags, mode_t mode, int& fd) {
    if (path.empty() || path[0] != '/')
        return EINVAL;
    if (path.size() >= PATH_MAX)
        return ENAMETOOLONG;
    std::string name;
    Fd dir(openAt(AT_FDCWD, "/", dirOnlyFlags, 0));
    if (!dir)
        return errno;
    std::size_t pos = 0;
    for (;;) {
        while (pos < path.size() && path[pos] == '/')
            ++pos;
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos)
            end = path.size();
        std::size_t next = end;
        while (next < path.size() && path[next] == '/')
            ++next;
        const bool last = next == path.size();
        if (pos == end) {
            // "/" itself, or a trailing "/" after an element already opened as a directory.
            fd = openAt(dir.get(), ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0);
            return fd >= 0 ? 0 : errno;
        }
        if (!toCString(path.substr(pos, end - pos), name))
            return EINVAL;
        if (last) {
            const int extra = end < path.size() ? O_DIRECTORY : 0;  // a trailing "/"
            fd = openAt(dir.get(), name.c_str(), flags | extra | O_NOFOLLOW, mode);
            return fd >= 0 ? 0 : linkOr(dir.get(), name, errno);
        }
        Fd sub(openAt(dir.get(), name.c_str(), dirOnlyFlags | O_NOFOLLOW, 0));
        if (!sub)
            return linkOr(dir.get(), name, errno);
        dir = std::move(sub);
        pos = end;
    }
}

Result<Fd> opened(int fd) {
    return Result<Fd>::ok(Fd(fd));
}

// The errno-valued form of openNoLinks, for the walks here that need only the number.
int openNoLinksAt(std::string_view absolutePath, int flags, mode_t mode, int& fd) {
    fd = -1;
    if ((flags & O_CREAT) == 0) {
        const int err = openNoLinksInOneCall(absolutePath, flags, fd);
        if (err != ENOSYS)
            return err;
    }
    return walkOpenNoLinks(absolutePath, flags, mode, fd);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o)
        reset(o.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Result<Fd> openNoLinks(std::string_view absolutePath, int flags, mode_t mode) {
    int fd = -1;
    if (const int err = openNoLinksAt(absolutePath, flags, mode, fd); err != 0)
        return sysFailure<Fd>("open", absolutePath, err);
    return opened(fd);
}

Result<Fd> openDirNoLinks(std::string_view absolutePath) {
    return openNoLinks(absolutePath, dirOnlyFlags, 0);
}

Result<struct stat> statNoLinks(std::string_view absolutePath) {
    using Status = struct stat;
    std::size_t slash = absolutePath.rfind('/');
    if (slash == std::string_view::npos)
        return sysFailure<Status>("lstat", absolutePath, EINVAL);
    std::string_view last = absolutePath.substr(slash + 1);
    if (last.empty())
        last = ".";
    std::string name;
    if (!toCString(last, name))
        return sysFailure<Status>("lstat", absolutePath, EINVAL);
    int fd = -1;
    if (int err = openNoLinksAt(absolutePath.substr(0, slash + 1), dirOnlyFlags, 0, fd); err != 0)
        return sysFailure<Status>("lstat", absolutePath, err);
    Fd dir(fd);
    Status st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return sysFailure<Status>("lstat", absolutePath, errno);
    return Result<Status>::ok(st);
}

Result<Fd> makeDirsBeneath(std::string_view base, std::string_view physical, mode_t mode) {
    // Walking one element at a time knows no length limit, but a path the system cannot name
    // is of no use to anyone: refuse it as the system would, before making a single element.
    if (physical.size() >= PATH_MAX)
        return sysFailure<Fd>("mkdir", physical, ENAMETOOLONG);
    // Usually the whole directory is there already: one open.
    int fd = -1;
    if (openNoLinksAt(physical, dirOnlyFlags, 0, fd) == 0)
        return opened(fd);
    // Otherwise element by element from the base, so that a failure names the element it
    // met: the missing directory that could not be made, or the file in the way.
    if (int err = openNoLinksAt(base, dirOnlyFlags, 0, fd); err != 0)
        return sysFailure<Fd>("mkdir", base, err);
    Fd at(fd);

    std::string name;
    std::size_t pos = base.size();
    while (pos < physical.size()) {
        while (pos < physical.size() && physical[pos] == '/')
            ++pos;
        if (pos == physical.size())
            break;
        std::size_t end = physical.find('/', pos);
        if (end == std::string_view::npos)
            end = physical.size();
        const std::string_view upTo = physical.substr(0, end);
        if (!toCString(physical.substr(pos, end - pos), name))
            return sysFailure<Fd>("mkdir", upTo, EINVAL);
        pos = end;

        Fd sub(openAt(at.get(), name.c_str(), dirOnlyFlags | O_NOFOLLOW, 0));
        if (!sub && errno == ENOENT) {
            // Another request may make it between our look and our mkdir: only a real
            // directory found there afterwards counts, never a link someone put in its place.
            if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST)
                return sysFailure<Fd>("mkdir", upTo, errno);
            sub.reset(openAt(at.get(), name.c_str(), dirOnlyFlags | O_NOFOLLOW, 0));
        }
        if (!sub)
            return sysFailure<Fd>("mkdir", upTo, errno == ELOOP ? ENOTDIR : errno);
        at = std::move(sub);
    }
    return Result<Fd>::ok(std::move(at));
}

Result<Fd> openOwnFile(int dir, const std::string& name, int accessFlags, mode_t mode) {
    if (name.find('\0') != std::string::npos)
        return sysFailure<Fd>("open", name, EINVAL);
    const int base = accessFlags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    Fd f(openAt(dir, name.c_str(), base | O_CREAT | O_NONBLOCK, mode));
    const int err = f ? 0 : errno;
    if (f) {
        struct stat st {};
        if (::fstat(f.get(), &st) != 0)
            return sysFailure<Fd>("open", name, errno);
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // O_NONBLOCK stays: reads and writes of a regular file never wait on it.
            if (st.st_size != 0 && ::ftruncate(f.get(), 0) != 0)
                return sysFailure<Fd>("open", name, errno);
            return Result<Fd>::ok(std::move(f));
        }
        f.reset();
    } else if (err != ELOOP && err != EMLINK && err != ENXIO && err != EWOULDBLOCK) {
        // Nothing foreign is in the way (a directory, no permission, no such folder): that is
        // the answer.
        return sysFailure<Fd>("open", name, err);
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return sysFailure<Fd>("open", name, errno);
    f.reset(openAt(dir, name.c_str(), base | O_CREAT | O_EXCL, mode));
    if (!f)
        return sysFailure<Fd>("open", name, errno);
    return Result<Fd>::ok(std::move(f));
}

Result<Fd> openNamelessFile(int dir, std::string_view hint) {
    int fd = -1;
    if (const int err = openNamelessInOneCall(dir, fd); err != ENOSYS) {
        if (err != 0)
            return sysFailure<Fd>("open", hint, err);
        return opened(fd);
    }
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(hint)
                                     .append(".")
                                     .append(std::to_string(::getpid()))
                                     .append(".")
                                     .append(std::to_string(serial.fetch_add(1)))
                                     .append(".tmp");
        fd = openAt(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return sysFailure<Fd>("open", hint, errno);
        // A file whose name cannot be taken away is not the nameless file asked for: it is
        // given up, its name tried once more, rather than handed out and its name left behind.
        if (::unlinkat(dir, name.c_str(), 0) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlinkat(dir, name.c_str(), 0);
            return sysFailure<Fd>("open", hint, err);
        }
        return opened(fd);
    }
    return sysFailure<Fd>("open", hint, EEXIST);
}

Result<Fd> openLinkableNameless(int dir, mode_t mode) {
    int fd = -1;
    if (const int err = openLinkableNamelessInOneCall(dir, mode, fd); err != 0)
        return sysFailure<Fd>("open", ".", err);
    return opened(fd);
}

MaybeError linkNamelessIn(int fd, int dir, const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return sysError("link", name, EINVAL);
    if (const int err = linkNamelessAt(fd, dir, name.c_str()); err != 0)
        return sysError("link", name, err);
    return std::nullopt;
}

Result<Fd> openExclusiveIn(int dir, const std::string& name, mode_t mode) {
    if (name.find('\0') != std::string::npos)
        return sysFailure<Fd>("open", name, EINVAL);
    const int fd =
        openAt(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return sysFailure<Fd>("open", name, errno);
    return opened(fd);
}

Result<Fd> lockDirectory(int dir) {
    Fd held(openAt(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!held)
        return sysFailure<Fd>("open", ".", errno);
    int rc;
    do {
        rc = ::flock(held.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return sysFailure<Fd>("flock", ".", errno);
    return Result<Fd>::ok(std::move(held));
}

MaybeError copyFileData(int from, int to, std::uint64_t length) {
    std::uint64_t done = copyInKernel(from, to, length);
    std::string buf(std::size_t{64} * 1024, '\0');
    while (done < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
        ssize_t got = ::pread(from, buf.data(), want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return sysError("read", "", got < 0 ? errno : EIO);
        if (MaybeError err =
                writeFully(to, std::string_view(buf.data(), static_cast<std::size_t>(got)), ""))
            return err;
        done += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

MaybeError stillReachedAt(int dir, std::string_view absolutePath) {
    int fd = -1;
    if (int err = openNoLinksAt(absolutePath, dirOnlyFlags, 0, fd); err != 0)
        return sysError("open", absolutePath, err);
    Fd named(fd);
    struct stat held {
    }, now{};
    if (::fstat(dir, &held) != 0 || ::fstat(named.get(), &now) != 0)
        return sysError("fstat", absolutePath, errno);
    if (held.st_dev == now.st_dev && held.st_ino == now.st_ino)
        return std::nullopt;
    return sysError("open", absolutePath, ENOENT);
}

MaybeError renameIn(int dir, const std::string& from, const std::string& to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos)
        return renameError(from, to, EINVAL);
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0)
        return renameError(from, to, errno);
    return std::nullopt;
}

MaybeError removeIn(int dir, const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return sysError("unlink", name, EINVAL);
    if (::unlinkat(dir, name.c_str(), 0) != 0)
        return sysError("unlink", name, errno);
    return std::nullopt;
}

Result<struct stat> lstatIn(int dir, const std::string& name) {
    using Status = struct stat;
    if (name.find('\0') != std::string::npos)
        return sysFailure<Status>("lstat", name, EINVAL);
    Status st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return sysFailure<Status>("lstat", name, errno);
    return Result<Status>::ok(st);
}

}  // namespace qh
