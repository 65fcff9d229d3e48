// Preloaded into the service (LD_PRELOAD) by the end-to-end tests: while SIGUSR2 has switched
// it on (a second SIGUSR2 switches it off), one allocation in four fails, on every thread, as
// when the process has reached its address-space limit. The service must lose requests to it,
// never itself, and answer as before once memory is there again.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> scarce{false};
std::atomic<unsigned> drawn{0};

bool refuse() {
    if (!scarce.load(std::memory_order_relaxed))
        return false;
    if (drawn.fetch_add(1, std::memory_order_relaxed) % 4 != 0)
        return false;
    errno = ENOMEM;
    return true;
}

extern "C" void toggle(int) {
    scarce.store(!scarce.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// The service keeps a handler that something loaded into it has installed.
[[gnu::constructor]] void install() {
    struct sigaction sa {};
    sa.sa_handler = toggle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
    return refuse() ? nullptr : __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    return refuse() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    return refuse() ? nullptr : __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
    return refuse() ? nullptr : __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    return refuse() ? nullptr : __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    if (refuse())
        return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}
