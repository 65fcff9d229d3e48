// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: openat2 is refused with
// EPERM, as the seccomp profile of an older container runtime refuses a call it does not know.
// Every other call made through syscall(2) goes through.
#include <dlfcn.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>

extern "C" long syscall(long number, ...) {
    if (number == SYS_openat2) {
        errno = EPERM;
        return -1;
    }
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& arg : a)
        arg = va_arg(args, long);
    va_end(args);
    using Real = long (*)(long, ...);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
