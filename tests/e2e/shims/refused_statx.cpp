// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: statx is refused with EPERM,
// as the seccomp profile of an older container runtime refuses a call it does not know.
#include <sys/stat.h>

#include <cerrno>

extern "C" int statx(int, const char*, int, unsigned, struct statx*) {
    errno = EPERM;
    return -1;
}
