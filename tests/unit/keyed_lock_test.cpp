// The keyed lock's queue when a waiter gives up: the key must never be left held by nobody.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "concurrency/keyed_lock.hpp"

namespace asio = boost::asio;
using qh::KeyedLock;

namespace {

// Starts a wait for the key; `out` receives the guard once the wait completes.
void wait(asio::io_context& ioc, KeyedLock& lock, std::optional<KeyedLock::Guard>& out,
          asio::cancellation_signal* cancel = nullptr) {
    auto done = [&out](std::exception_ptr e, KeyedLock::Guard g) {
        if (!e) out.emplace(std::move(g));
    };
    if (cancel != nullptr)
        asio::co_spawn(ioc, lock.lock("k"), asio::bind_cancellation_slot(cancel->slot(), done));
    else
        asio::co_spawn(ioc, lock.lock("k"), done);
}

}  // namespace

// A waiter that gives up before its turn comes (alone, or in the same turn of the loop as the
// holder lets go, so that the turn is handed to it after it gave up) leaves no place behind:
// the next waiter gets the key, and then the key is free again.
TEST(KeyedLock, AWaiterThatGivesUpPassesItsTurnOn) {
    for (const bool releaseBeforeItNotices : {false, true}) {
        SCOPED_TRACE(releaseBeforeItNotices);
        asio::io_context ioc;
        KeyedLock lock;
        KeyedLock::Guard holder = lock.tryLock("k");
        ASSERT_TRUE(holder.held());
        asio::cancellation_signal cancel;
        std::optional<KeyedLock::Guard> gaveUp, next;
        wait(ioc, lock, gaveUp, &cancel);
        wait(ioc, lock, next);
        ioc.poll();
        ASSERT_FALSE(gaveUp.has_value());
        cancel.emit(asio::cancellation_type::terminal);
        // The cancellation reaches the wait through the loop: one step, and the wait has
        // ended without the coroutine having run on.
        ioc.poll_one();
        if (releaseBeforeItNotices) holder.release();
        ioc.poll();
        ASSERT_TRUE(gaveUp.has_value());
        EXPECT_FALSE(gaveUp->held());
        if (!releaseBeforeItNotices) {
            EXPECT_FALSE(next.has_value()) << "the key was handed on while still held";
            holder.release();
            ioc.poll();
        }
        ASSERT_TRUE(next.has_value()) << "the turn was lost with the waiter that gave up";
        EXPECT_TRUE(next->held());
        EXPECT_FALSE(lock.tryLock("k").held());
        next->release();
        EXPECT_TRUE(lock.tryLock("k").held());
    }
}
