#pragma once
// The way endpoints move a blocking file-system call off the event-loop thread (the rule is
// written above runBlocking).
#include <atomic>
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

// Raised when a stop ends the requests still in flight. Work on the pool that can be long, and
// can give up at any point without leaving anything half-done (judging a long path), watches
// it, so that none of it holds the stop past its limit.
const std::atomic<bool>& poolWorkAbandoned();
void abandonPoolWork();

// What runs on the event loop and what goes to the blocking pool. The one loop thread serves
// every connection, so a call that waits for the disk there holds up every client, /health
// included; a hand-off to the pool, on the other hand, costs two thread wake-ups and waits
// behind whatever the pool is already doing. Every endpoint follows one rule:
//
//  - A call that changes the file system goes to the pool: writing or flushing a file,
//    creating, renaming or removing a name, making a directory, and the last close of a
//    nameless file (it frees the file's blocks). Under write-back pressure the kernel makes
//    each of these wait for the disk: writes are throttled, a flush waits for the device, and
//    a new name or a rename waits on the directory's block while another write's flush
//    carries it.
//  - A call that only looks stays on the loop: the whitelist's walk (status, link text, opens
//    without links), opening a file to read it, reading a small one whole and sending a
//    larger one with sendfile. These are answered from the kernel's caches, as nginx answers
//    them on its worker. Closing a file that was only read stays too, although a file
//    replaced while it was read then frees its blocks at that close.
//  - Except a look whose amount the client chooses: a path's judgement stays on the loop only
//    while it is brief, its text short and its walk within a small budget, which every path
//    a client means to use meets; a longer one goes to the pool whole (cache/judgement.hpp),
//    where it watches poolWorkAbandoned. Its walk costs one status read per place, however
//    often the text walks it, but a client may still make that many thousands of places.
//  - Calls that belong to one step share one hand-off, a look among them (the check that the
//    target is not a directory goes with the rename): each hand-off queues behind the
//    flushes already on the pool.
//
// The measurements behind the rule are in docs/benchmarks.md ("What runs on the loop").
//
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
