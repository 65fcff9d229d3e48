#pragma once
// The way endpoints move a blocking file-system call (fsync, large reads) off the event-loop
// threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "concurrency/awaitable.hpp"
#include "sys/error.hpp"

namespace qh {

boost::asio::thread_pool& blockingPool();

// Starts the pool's threads. Called once at start-up: work handed to the pool before it runs
// waits until it does. A thread the system refuses makes this fail, and start-up with it.
MaybeError startBlockingPool();

// Runs f on the blocking pool and resumes the caller on its own executor, so a slow disk
// stalls only the request that asked for it.
template <class F>
auto runBlocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        blockingPool(), [fn = std::move(f)]() mutable -> Awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace qh
