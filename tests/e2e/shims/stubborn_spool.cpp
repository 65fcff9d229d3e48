// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: the volume makes no file
// without a name (O_TMPFILE is refused as a file system without it refuses it), so the service
// spools an upload under a name of its own, and the first attempt to remove each name that
// ends in ".tmp" fails with EBUSY, as on a busy or failing volume. Every later attempt, and
// every other call, goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

bool tmpfileAsked(int flags) {
    return (flags & O_TMPFILE) == O_TMPFILE;
}

using OpenAt = int (*)(int, const char*, int, ...);
using UnlinkAt = int (*)(int, const char*, int);

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether this is the first attempt to remove this spool name.
bool firstRemoval(const char* path) {
    const std::size_t n = std::strlen(path);
    if (n < 4 || std::strcmp(path + n - 4, ".tmp") != 0)
        return false;
    static std::mutex mu;
    static std::set<std::string>* refused = new std::set<std::string>;
    const std::lock_guard<std::mutex> hold(mu);
    return refused->insert(path).second;
}

// The mode follows the flags only when the call creates a file.
int openAtVia(const char* real, int dir, const char* path, int flags, va_list args) {
    if (tmpfileAsked(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : mode_t{0};
    return next<OpenAt>(real)(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openAtVia("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = openAtVia("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

int unlinkat(int dir, const char* path, int flags) {
    if (flags == 0 && firstRemoval(path)) {
        errno = EBUSY;
        return -1;
    }
    return next<UnlinkAt>("unlinkat")(dir, path, flags);
}
}
