#pragma once
// The way endpoints move a blocking file-system call off the event-loop thread (the rule is
// written above runBlocking).
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "concurrency/awaitable.hpp"
#include "concurrency/pool_lanes.hpp"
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
// for its turn: each connection's hand-offs queue in a lane of their own, and the pool's
// threads serve the lanes in turn (concurrency/pool_lanes.hpp), so a connection waits behind
// its own work and one task of each other connection's at most. Every endpoint follows one
// rule:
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
//    where it watches poolWorkAbandoned and its client: a judgement whose client has left is
//    dropped before its turn, or stops where it is. Its walk costs one status read per place,
//    however often the text walks it, each by a short text, but a client may still make that
//    many thousands of places.
//  - Calls that belong to one step share one hand-off, a look among them (the check that the
//    target is not a directory goes with the rename): each hand-off waits for its lane's turn.
//
// The measurements behind the rule are in docs/benchmarks.md ("What runs on the loop").

namespace detail {

FairQueue& fairQueue();
// The lane of work handed off by a coroutine that belongs to no connection.
const std::shared_ptr<PoolLane>& laneWithoutClient();
// Queues task in lane and wakes a pool thread to take the next task in turn.
void queueOnPool(PoolLane& lane, std::unique_ptr<PoolTask> task);

// One hand-off: f runs on a pool thread and its outcome goes back to the awaiting coroutine on
// that coroutine's own executor. A droppable hand-off answers a cancellation (its client has
// gone) by leaving its lane unrun when it is still waiting there, with Value{}, or else by
// raising its abandon flag for f to watch. The task lives until its outcome is delivered on
// the loop, so a cancellation, also delivered there, always finds it.
template <class Value, bool droppable, class F, class Handler>
class HandOff final : public PoolTask {
public:
    HandOff(F f, Handler h, PoolLane& lane)
        : fn_(std::move(f)),
          handler_(std::move(h)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)),
          lane_(lane.shared_from_this()) {}

    // Called once on the loop before the task is queued.
    void listenForCancellation() {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected())
            return;
        listening_ = true;
        slot.assign([this](boost::asio::cancellation_type) { cancel(); });
    }

    void run() override {
        std::unique_ptr<HandOff> self(this);
        try {
            if constexpr (std::is_void_v<Value>)
                fn_();
            else if constexpr (droppable)
                value_.emplace(fn_(static_cast<const std::atomic<bool>&>(abandon_)));
            else
                value_.emplace(fn_());
        } catch (...) {
            error_ = std::current_exception();
        }
        deliver(std::move(self));
    }

private:
    void cancel() {
        if (std::unique_ptr<PoolTask> mine = fairQueue().withdraw(*lane_, this)) {
            // The queue gives back the task it held: this hand-off itself.
            std::unique_ptr<HandOff> self(static_cast<HandOff*>(mine.release()));
            if constexpr (!std::is_void_v<Value>)
                value_.emplace();
            deliver(std::move(self));
            return;
        }
        abandon_.store(true, std::memory_order_relaxed);
    }

    static void deliver(std::unique_ptr<HandOff> self) {
        auto work = self->work_;
        boost::asio::post(work, [self = std::move(self)]() mutable { self->finish(); });
    }

    void finish() {
        if (listening_)
            boost::asio::get_associated_cancellation_slot(handler_).clear();
        work_ = {};
        if constexpr (std::is_void_v<Value>)
            std::move(handler_)(error_);
        else
            std::move(handler_)(error_, std::move(*value_));
    }

    F fn_;
    Handler handler_;
    boost::asio::any_io_executor work_;
    std::shared_ptr<PoolLane> lane_;
    std::atomic<bool> abandon_{false};
    bool listening_ = false;
    std::exception_ptr error_;
    std::optional<std::conditional_t<std::is_void_v<Value>, char, Value>> value_;
};

// The completion signature that carries a Value back to the awaiting coroutine.
template <class Value>
struct OutcomeOf {
    using Signature = void(std::exception_ptr, Value);
};
template <>
struct OutcomeOf<void> {
    using Signature = void(std::exception_ptr);
};

// f(abandoned) for a droppable hand-off, f() otherwise.
template <class Value, bool droppable, class F>
auto handOff(PoolLane& lane, F f) {
    using Signature = typename OutcomeOf<Value>::Signature;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
        [&lane, fn = std::move(f)](auto handler) mutable {
            using Task = HandOff<Value, droppable, decltype(fn), decltype(handler)>;
            auto task = std::make_unique<Task>(std::move(fn), std::move(handler), lane);
            if constexpr (droppable)
                task->listenForCancellation();
            queueOnPool(lane, std::move(task));
        },
        boost::asio::use_awaitable);
}

}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor, so a slow disk
// stalls only the request that asked for it. The work waits in the caller's connection's
// lane, behind that connection's own work only.
template <class F>
auto runBlocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    PoolLane* lane = laneOf(co_await boost::asio::this_coro::executor);
    if (lane == nullptr)
        lane = detail::laneWithoutClient().get();
    co_return co_await detail::handOff<R, false>(*lane, std::move(f));
}

// Like runBlocking for work that is worth nothing once its client has gone: f(abandoned) runs
// unless the client leaves first, and watches abandoned, raised when the client leaves while
// it runs. None when the client left; what f returned otherwise.
template <class F>
auto runWhileClientThere(F f)
    -> Awaitable<std::optional<std::invoke_result_t<F&, const std::atomic<bool>&>>> {
    using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
    using namespace boost::asio::experimental::awaitable_operators;
    PoolLane* lane = laneOf(co_await boost::asio::this_coro::executor);
    if (lane == nullptr || !lane->untilClientGone) {
        std::atomic<bool> never{false};
        co_return std::optional<R>(co_await runBlocking([&f, &never] { return f(never); }));
    }
    std::variant<std::optional<R>, std::monostate> outcome = co_await (
        detail::handOff<std::optional<R>, true>(
            *lane, [&f](const std::atomic<bool>& gone) { return std::optional<R>(f(gone)); }) ||
        lane->untilClientGone());
    if (outcome.index() != 0)
        co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace qh
