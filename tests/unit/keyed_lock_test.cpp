// The keyed lock: one holder per key, waiters served in arrival order, other keys never kept
// waiting, a guard that lets go exactly once, and a queue that survives a waiter giving up.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/keyed_lock.hpp"

namespace asio = boost::asio;
using qh::KeyedLock;

namespace {

// Starts a wait for the key; `out` receives the guard once the wait completes.
void wait(asio::io_context& ioc, KeyedLock& lock, std::optional<KeyedLock::Guard>& out,
          asio::cancellation_signal* cancel = nullptr, const std::string& key = "k") {
    auto done = [&out](std::exception_ptr e, KeyedLock::Guard g) {
        if (!e)
            out.emplace(std::move(g));
    };
    if (cancel != nullptr)
        asio::co_spawn(ioc, lock.lock(key), asio::bind_cancellation_slot(cancel->slot(), done));
    else
        asio::co_spawn(ioc, lock.lock(key), done);
}

// Whether nobody holds the key: taking it succeeds (and lets it go again at once).
bool isFree(KeyedLock& lock, const std::string& key) {
    return lock.tryLock(key).held();
}

}  // namespace

// Three requests queue behind a holder of "k", in a known order, while requests on other keys
// (one that differs only in case among them: the lock compares keys as given) go ahead. Each
// release hands the key to the earliest waiter still queued, and to nobody else.
TEST(KeyedLock, WaitersTakeTheKeyInArrivalOrderAndOtherKeysNeverWait) {
    asio::io_context ioc;
    KeyedLock lock;
    KeyedLock::Guard holder = lock.tryLock("k");
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(lock.tryLock("k").held()) << "a held key was given out twice";

    std::vector<std::optional<KeyedLock::Guard>> waiters(3);
    for (auto& w : waiters) {
        wait(ioc, lock, w);
        ioc.poll();  // each wait joins the queue before the next starts
    }
    std::optional<KeyedLock::Guard> other, otherCase;
    wait(ioc, lock, other, nullptr, "other");
    wait(ioc, lock, otherCase, nullptr, "K");
    ioc.poll();
    ASSERT_TRUE(other.has_value() && other->held())
        << "a free key waited behind another key's queue";
    ASSERT_TRUE(otherCase.has_value() && otherCase->held());
    for (const auto& w : waiters)
        EXPECT_FALSE(w.has_value()) << "a waiter got the key while it was held";

    holder.release();
    for (std::size_t turn = 0; turn < waiters.size(); ++turn) {
        SCOPED_TRACE(turn);
        ioc.poll();
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            EXPECT_EQ(waiters[i].has_value(), i <= turn) << "waiter " << i;
        }
        ASSERT_TRUE(waiters[turn].has_value());
        EXPECT_TRUE(waiters[turn]->held());
        EXPECT_FALSE(lock.tryLock("k").held()) << "the key was free while a waiter had it";
        waiters[turn]->release();
    }
    ioc.poll();
    EXPECT_TRUE(isFree(lock, "k")) << "the last release left the key held";
    other->release();
    EXPECT_TRUE(isFree(lock, "other"));
    EXPECT_FALSE(isFree(lock, "K")) << "releasing one key freed another";
}

// Every way a guard can end lets its key go exactly once: a second release, or the end of a
// guard whose key has moved on, must never free the key for a later holder's sake.
TEST(KeyedLock, AGuardLetsItsKeyGoExactlyOnce) {
    struct Case {
        const char* name;
        // Ends the guard `g` for key "a"; may also use key "b".
        void (*end)(KeyedLock& lock, KeyedLock::Guard& g);
    };
    const Case cases[] = {
        {"replaced by an empty guard",
         [](KeyedLock&, KeyedLock::Guard& g) { g = KeyedLock::Guard(); }},
        {"moved into a guard that ends",
         [](KeyedLock&, KeyedLock::Guard& g) { KeyedLock::Guard gone(std::move(g)); }},
        {"released twice",
         [](KeyedLock&, KeyedLock::Guard& g) {
             g.release();
             g.release();
         }},
        {"moved into another guard, which is released",
         [](KeyedLock&, KeyedLock::Guard& g) {
             KeyedLock::Guard moved(std::move(g));
             moved.release();
         }},
        {"overwritten by a guard of another key",
         [](KeyedLock& lock, KeyedLock::Guard& g) {
             g = lock.tryLock("b");
             EXPECT_TRUE(g.held());
         }},
        {"assigned to itself, then released",
         [](KeyedLock&, KeyedLock::Guard& g) {
             KeyedLock::Guard& same = g;
             g = std::move(same);
             EXPECT_TRUE(g.held()) << "assigning a guard to itself let its key go";
             g.release();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyedLock lock;
        KeyedLock::Guard g = lock.tryLock("a");
        ASSERT_TRUE(g.held());
        c.end(lock, g);
        // Whatever is left in g no longer speaks for "a": a new holder takes the key, and
        // nothing g does afterwards (a release, its end) may take it from that holder.
        KeyedLock::Guard next = lock.tryLock("a");
        EXPECT_TRUE(next.held()) << "the key stayed held by nobody";
        const bool holdsB = g.held();
        g.release();
        g = KeyedLock::Guard();
        EXPECT_FALSE(lock.tryLock("a").held()) << "a guard let go of a key it had already given up";
        EXPECT_TRUE(isFree(lock, "b"))
            << (holdsB ? "the guard of b did not let it go" : "b was taken");
    }
}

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
        if (releaseBeforeItNotices)
            holder.release();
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
