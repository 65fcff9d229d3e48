#include "sys/thread.hpp"

#include <pthread.h>

#include <climits>
#include <memory>

#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace qh {

namespace {

void* runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    prepareThreadState();
    (*body)();
    return nullptr;
}

}  // namespace

void prepareThreadState() {
    preparePathScratch();
    prepareLogThread();
}

MaybeError startThread(std::function<void()> body, std::size_t stackBytes) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return Error{"start thread: " + errnoReason(err)};
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The system's default stack (often 8 MiB) is reserved per thread; under an address-space
    // limit that reservation, not the work, would decide whether the service can start.
    if (stackBytes >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stackBytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    // The thread owns the body from its first instruction on; it is taken back only if the
    // thread never started.
    std::function<void()>* handed = owned.release();
    int err = pthread_create(&thread, &attr, runBody, handed);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handed;
        return Error{"start thread: " + errnoReason(err)};
    }
    return std::nullopt;
}

}  // namespace qh
