#include "sys/memory_reserve.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <typeinfo>

#include "sys/log.hpp"

namespace qh {

namespace {

// Ample for the bookkeeping of unwinding (a few hundred bytes a coroutine), and small enough
// that requests which meet the shortage still fail as they must.
constexpr std::size_t reserveBytes = std::size_t{512} << 10;

std::atomic<void*> reserve{nullptr};

// Called by operator new when an allocation has failed. The allocation still fails, and the
// request that asked for it, as a request that runs out of memory must; but the reserve is
// given back, so that what follows (the request's 500, the unwinding of what it abandoned)
// finds memory.
void giveReserveBack() {
    std::free(reserve.exchange(nullptr));
    throw std::bad_alloc();
}

[[noreturn]] void endOnTerminate() {
    std::string what = "unknown";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            what = "out of memory";
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    try {
        fatal("terminate: " + what);
    } catch (...) {
    }
    static const char line[] = "terminate\n";
    [[maybe_unused]] const ssize_t n = ::write(2, line, sizeof line - 1);
    std::_Exit(1);
}

}  // namespace

void keepMemoryReserve() {
    std::set_terminate(endOnTerminate);
    restoreMemoryReserve();
    std::set_new_handler(giveReserveBack);
}

void restoreMemoryReserve() {
    if (reserve.load(std::memory_order_relaxed) != nullptr)
        return;
    void* kept = std::malloc(reserveBytes);
    if (kept == nullptr)
        return;
    void* expected = nullptr;
    if (!reserve.compare_exchange_strong(expected, kept))
        std::free(kept);
}

}  // namespace qh
