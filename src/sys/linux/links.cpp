// Linux answers "no link on the way" and "where does this path lead" in one call each:
// openat2 with RESOLVE_NO_SYMLINKS (kernel 5.6 on), and an O_PATH descriptor read back through
// /proc/self/fd.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

int openNoLinksInOneCall(std::string_view path, int flags, int& fd) {
    // Kernels before 5.6 lack the call; asking once is enough to know.
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed))
        return ENOSYS;
    std::string& scratch = pathScratch();
    if (!toCString(path, scratch))
        return EINVAL;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long r = ::syscall(SYS_openat2, AT_FDCWD, scratch.c_str(), &how, sizeof how);
    if (r < 0) {
        if (errno == ENOSYS)
            unsupported.store(true, std::memory_order_relaxed);
        return errno;
    }
    fd = static_cast<int>(r);
    return 0;
}

bool reachedWithoutLinks(std::string_view path) {
    // O_PATH touches neither the file nor a device behind it: it only resolves the name.
    int fd = -1;
    if (openNoLinksInOneCall(path, O_PATH | O_CLOEXEC, fd) != 0)
        return false;
    ::close(fd);
    return true;
}

bool systemRealPath(std::string_view path, std::string& out) {
    std::string& scratch = pathScratch();
    if (!toCString(path, scratch))
        return false;
    // O_PATH touches neither the file nor a device behind it: it only resolves the name.
    int fd = ::open(scratch.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target);
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/')
        return false;
    out.assign(target, static_cast<std::size_t>(n));
    // A name removed meanwhile is reported with a suffix; the walk will say what it is now.
    constexpr std::string_view deleted = " (deleted)";
    if (out.size() >= deleted.size() &&
        out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;
    return true;
}

}  // namespace qh
