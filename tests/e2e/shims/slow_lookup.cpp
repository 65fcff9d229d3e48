// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: the status of any name
// "qh-slow-disk" takes 200 ms to read (QH_SLOW_LOOKUP_MS milliseconds when set), as on a disk
// that has to wake up first, so that a judgement meeting it holds a pool thread for that long,
// however fast the machine. Statuses of every other name are read as usual.
//
// No system header declares these here, so the definitions need not match glibc's exception
// specifications; C linkage makes them the ones the service's calls bind to.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool slow(const char* path) {
    if (path == nullptr)
        return false;
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, "qh-slow-disk") == 0;
}

void wakeTheDisk() {
    long ms = 200;
    if (const char* set = std::getenv("QH_SLOW_LOOKUP_MS"))
        ms = std::strtol(set, nullptr, 10);
    timespec left{ms / 1000, (ms % 1000) * 1000 * 1000};
    while (nanosleep(&left, &left) != 0) {
    }
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using AtCall = int (*)(int, const char*, void*, int);
using PathCall = int (*)(const char*, void*);

}  // namespace

extern "C" {
int fstatat(int dir, const char* path, void* st, int flags) {
    static const AtCall real = next<AtCall>("fstatat");
    if (slow(path))
        wakeTheDisk();
    return real(dir, path, st, flags);
}
int fstatat64(int dir, const char* path, void* st, int flags) {
    static const AtCall real = next<AtCall>("fstatat64");
    if (slow(path))
        wakeTheDisk();
    return real(dir, path, st, flags);
}
int lstat(const char* path, void* st) {
    static const PathCall real = next<PathCall>("lstat");
    if (slow(path))
        wakeTheDisk();
    return real(path, st);
}
int lstat64(const char* path, void* st) {
    static const PathCall real = next<PathCall>("lstat64");
    if (slow(path))
        wakeTheDisk();
    return real(path, st);
}
}
