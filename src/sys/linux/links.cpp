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

namespace {

long openat2Call(const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// Whether this system answers the call at all, asked once, as a fact of the system: kernels
// before 5.6 lack it (ENOSYS), and the seccomp profiles of older container runtimes refuse a
// call they do not know with EPERM. Later, an EPERM is the file's own answer (an immutable
// file opened for writing), not the call's.
bool openat2Answers() {
    static const bool answers = [] {
        const long fd = openat2Call("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            return true;
        }
        return errno != ENOSYS && errno != EPERM;
    }();
    return answers;
}

}  // namespace

int openNoLinksInOneCall(std::string_view path, int flags, int& fd) {
    if (!openat2Answers())
        return ENOSYS;
    std::string& scratch = pathScratch();
    if (!toCString(path, scratch))
        return EINVAL;
    const long r = openat2Call(scratch.c_str(), flags);
    if (r < 0)
        return errno;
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
