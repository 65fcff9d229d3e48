#include "sys/thread.hpp"

#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace qh {

namespace {

// Set once the new thread has made its own state. Shared with the starting thread, which
// waits for it: whichever lets go last frees it.
struct Prepared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
};

struct Start {
    std::function<void()> body;
    std::shared_ptr<Prepared> prepared;
};

void* runBody(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    prepareThreadState();
    {
        std::lock_guard<std::mutex> lock(start->prepared->mutex);
        start->prepared->done = true;
        start->prepared->changed.notify_one();
    }
    start->body();
    return nullptr;
}

}  // namespace

void prepareThreadState() {
    preparePathScratch();
    prepareLogThread();
}

MaybeError startThread(std::function<void()> body, std::size_t stackBytes) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0)
        return Error{"start thread: " + errnoReason(err)};
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The system's default stack (often 8 MiB) is reserved per thread; under an address-space
    // limit that reservation, not the work, would decide whether the service can start.
    if (stackBytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attr, stackBytes);
    auto prepared = std::make_shared<Prepared>();
    auto owned = std::make_unique<Start>(Start{std::move(body), prepared});
    pthread_t thread;
    // The thread owns the body from its first instruction on; it is taken back only if the
    // thread never started.
    Start* handed = owned.release();
    int err = pthread_create(&thread, &attr, runBody, handed);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handed;
        return Error{"start thread: " + errnoReason(err)};
    }
    // Start-up goes on once the thread's own state is made: serving, and any limit a
    // supervisor lowers meanwhile, then finds it there.
    std::unique_lock<std::mutex> lock(prepared->mutex);
    prepared->changed.wait(lock, [&prepared] { return prepared->done; });
    return std::nullopt;
}

}  // namespace qh
