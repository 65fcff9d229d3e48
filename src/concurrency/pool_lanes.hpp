#pragma once
// How the blocking pool is shared between connections. Each connection queues its hand-offs in
// a lane of its own, and the pool's threads take the lanes' work in turn: a connection's work
// waits behind its own, never in front of the rest. A connection's lane is found through the
// executor its coroutine runs on, so the endpoints hand work off as they always have.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "concurrency/awaitable.hpp"

namespace qh {

// One piece of work handed to the pool. run is called on a pool thread, at most once; a task
// withdrawn before its turn is never run.
class PoolTask {
public:
    virtual ~PoolTask() = default;
    virtual void run() = 0;
};

// The queue of one connection's hand-offs.
class PoolLane : public std::enable_shared_from_this<PoolLane> {
public:
    // Completes when the connection's client has gone, cancelled, at once. Empty for a lane
    // with no client to watch (work that belongs to no connection).
    std::function<Awaitable<void>()> untilClientGone;

private:
    friend class FairQueue;
    std::deque<std::unique_ptr<PoolTask>> tasks_;  // under the queue's lock
    bool listed_ = false;
};

// The lanes with work, taken in turn: one task from the lane at the front, which then goes to
// the back if it has more.
class FairQueue {
public:
    void push(const std::shared_ptr<PoolLane>& lane, std::unique_ptr<PoolTask> task);
    // The next task in turn; null when no lane has one.
    std::unique_ptr<PoolTask> take();
    // Takes task out of the lane when it is still waiting there: its owner then holds it.
    std::unique_ptr<PoolTask> withdraw(PoolLane& lane, const PoolTask* task);

private:
    std::mutex m_;
    std::deque<std::shared_ptr<PoolLane>> turns_;
};

// The executor a connection's coroutine runs on: the loop's own, with the connection's lane
// beside it. It runs everything as the loop's executor does; only runBlocking looks at the lane.
template <class Inner>
class LaneExecutor {
public:
    LaneExecutor(Inner inner, PoolLane* lane) : inner_(std::move(inner)), lane_(lane) {}

    PoolLane* lane() const noexcept { return lane_; }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    template <class Property>
    auto query(const Property& p) const
        -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const -> LaneExecutor<
        std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), lane_};
    }
    template <class Property>
    auto prefer(const Property& p) const -> LaneExecutor<
        std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), lane_};
    }
    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
    }
    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.lane_ == b.lane_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return !(a == b);
    }

private:
    Inner inner_;
    PoolLane* lane_;
};

using ConnectionExecutor = LaneExecutor<boost::asio::io_context::executor_type>;

// The lane of the coroutine that runs on ex: its connection's, or null for a coroutine that
// belongs to no connection.
PoolLane* laneOf(const boost::asio::any_io_executor& ex);

}  // namespace qh
