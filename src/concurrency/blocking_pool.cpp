#include "concurrency/blocking_pool.hpp"

#include <exception>
#include <string>

#include "sys/log.hpp"
#include "sys/thread.hpp"

namespace qh {

namespace {

constexpr int poolThreads = 4;
// File-system calls and their bookkeeping; nothing on these threads recurses deeply.
constexpr std::size_t poolThreadStack = std::size_t{1} << 20;

// A pool thread's whole life. The hand-off catches what a task's own call throws and gives it
// to the waiting request; but handing a result back needs memory too, and what that throws
// leaves the pool's run. An exception that leaves a thread ends the process: the thread logs
// it and goes back to the pool's work instead, and the request whose result was lost ends
// with its connection as Asio destroys the coroutine that waited for it.
void poolThread(boost::asio::thread_pool& pool) {
    for (;;) {
        try {
            pool.attach();
            return;
        } catch (const std::exception& e) {
            try {
                logLine(std::string("blocking pool: ") + e.what());
            } catch (const std::bad_alloc&) {
            }
        }
    }
}

}  // namespace

// The pool has no threads of its own making: its threads are started at start-up, where a
// refusal is a fatal line and exit status 1. A pool that started them on first use would do
// so inside a request, and one refused thread left it joining the others for good.
//
// Those threads are detached and run until the process ends, so the pool is never destroyed:
// a static destructor at exit would free its scheduler under threads still waiting in it.
boost::asio::thread_pool& blockingPool() {
    static auto* const pool = new boost::asio::thread_pool(0);
    return *pool;
}

namespace detail {

// Like the pool, never destroyed: pool threads may still take from it as the process ends.
FairQueue& fairQueue() {
    static auto* const queue = new FairQueue();
    return *queue;
}

const std::shared_ptr<PoolLane>& laneWithoutClient() {
    static auto* const lane = new std::shared_ptr<PoolLane>(std::make_shared<PoolLane>());
    return *lane;
}

// Each task queued posts one turn to the pool, which takes whichever task is next in turn, not
// necessarily the one queued with it. Work posted to the pool directly, which belongs to no
// connection, waits behind the turns posted before it, as it always has, and no later.
void queueOnPool(PoolLane& lane, std::unique_ptr<PoolTask> task) {
    const PoolTask* queued = task.get();
    fairQueue().push(lane.shared_from_this(), std::move(task));
    try {
        boost::asio::post(blockingPool(), [] {
            if (std::unique_ptr<PoolTask> next = fairQueue().take())
                next.release()->run();
        });
    } catch (...) {
        // Without its turn the task could wait for good: it is not queued at all.
        fairQueue().withdraw(lane, queued).reset();
        throw;
    }
}

}  // namespace detail

namespace {

std::atomic<bool>& abandoned() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace

const std::atomic<bool>& poolWorkAbandoned() {
    return abandoned();
}

void abandonPoolWork() {
    abandoned().store(true, std::memory_order_relaxed);
}

MaybeError startBlockingPool() {
    boost::asio::thread_pool& pool = blockingPool();
    for (int i = 0; i < poolThreads; ++i) {
        if (auto err = startThread([&pool] { poolThread(pool); }, poolThreadStack))
            return err;
    }
    return std::nullopt;
}

}  // namespace qh
