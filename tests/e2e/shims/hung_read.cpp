// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: a read of a file whose name
// holds "hung-" does not return for a minute, as a read from a failing disk or a network
// volume that went away does not. Before it hangs it leaves "<file>.held" beside the file, so
// that a test knows the read is under way. Every other read goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

void holdIfHung(int fd) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 8);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (std::strstr(path, "/hung-") == nullptr)
        return;
    std::strcat(path, ".held");
    const int marker = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (marker >= 0)
        close(marker);
    timespec minute{60, 0};
    while (nanosleep(&minute, &minute) != 0) {
    }
}

Pread next(const char* name) {
    return reinterpret_cast<Pread>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    holdIfHung(fd);
    static const Pread real = next("pread");
    return real(fd, buf, count, offset);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    holdIfHung(fd);
    static const Pread real = next("pread64");
    return real(fd, buf, count, offset);
}
}
