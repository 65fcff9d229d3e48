// How the blocking pool is shared: each connection's lane gets its turn, whatever another has
// queued, and work whose client has gone is dropped before it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/blocking_pool.hpp"
#include "concurrency/pool_lanes.hpp"

namespace {

// A task that notes its lane's name where it runs.
class Noting final : public qh::PoolTask {
public:
    Noting(std::string* ran, char lane) : ran_(ran), lane_(lane) {}
    void run() override { ran_->push_back(lane_); }

private:
    std::string* ran_;
    char lane_;
};

// Runs every task the queue holds, one at a time, in the order the pool's threads take them.
std::string drain(qh::FairQueue& queue, std::string& ran) {
    while (std::unique_ptr<qh::PoolTask> t = queue.take())
        t->run();
    return ran;
}

TEST(FairQueue, EachLaneGetsItsTurnWhateverAnotherHasQueued) {
    struct Case {
        const char* name;
        std::string pushed;  // one letter per task, naming its lane, in the order queued
        std::string taken;
    };
    const Case cases[] = {
        {"one task behind a lane with many", "aaaaaab", "abaaaaa"},
        {"each lane's own tasks stay in order", "aabbbc", "abcabb"},
        {"three lanes, one task each", "cba", "cba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qh::FairQueue queue;
        std::vector<std::shared_ptr<qh::PoolLane>> lanes(26);
        for (auto& l : lanes)
            l = std::make_shared<qh::PoolLane>();
        std::string ran;
        for (char lane : c.pushed)
            queue.push(lanes[static_cast<std::size_t>(lane - 'a')],
                       std::make_unique<Noting>(&ran, lane));
        EXPECT_EQ(drain(queue, ran), c.taken);
    }
}

TEST(FairQueue, ALaneThatRanDryAndQueuesAgainWaitsBehindTheOthers) {
    qh::FairQueue queue;
    auto a = std::make_shared<qh::PoolLane>();
    auto b = std::make_shared<qh::PoolLane>();
    std::string ran;
    queue.push(a, std::make_unique<Noting>(&ran, 'a'));
    queue.push(b, std::make_unique<Noting>(&ran, 'b'));
    queue.push(b, std::make_unique<Noting>(&ran, 'b'));
    queue.take()->run();  // a's only task: a leaves the turns
    queue.push(a, std::make_unique<Noting>(&ran, 'a'));
    EXPECT_EQ(drain(queue, ran), "abab") << "a went ahead of b, which was waiting";
}

TEST(FairQueue, AWithdrawnTaskIsNeverTakenAndHoldsUpNoOne) {
    qh::FairQueue queue;
    auto a = std::make_shared<qh::PoolLane>();
    auto b = std::make_shared<qh::PoolLane>();
    std::string ran;
    auto first = std::make_unique<Noting>(&ran, 'x');
    const qh::PoolTask* gone = first.get();
    queue.push(a, std::move(first));
    queue.push(b, std::make_unique<Noting>(&ran, 'b'));
    queue.push(a, std::make_unique<Noting>(&ran, 'a'));
    EXPECT_NE(queue.withdraw(*a, gone), nullptr);
    EXPECT_EQ(queue.withdraw(*a, gone), nullptr) << "withdrawn twice";
    EXPECT_EQ(drain(queue, ran), "ab");
}

// The pool's threads all wait on `release` until it is set: work handed to the pool meanwhile
// waits, so what happens to it before its turn can be seen.
void startPool() {
    static const bool started = !qh::startBlockingPool().has_value();
    ASSERT_TRUE(started);
}

struct HeldPool {
    std::promise<void> release;
    HeldPool() {
        startPool();
        std::shared_future<void> until = release.get_future().share();
        // More than the pool has threads: the ones left over queue ahead of anything later.
        for (int i = 0; i < 16; ++i)
            boost::asio::post(qh::blockingPool(), [until] { until.wait(); });
    }
    ~HeldPool() { release.set_value(); }
};

// A connection's coroutine and its lane, with a client that leaves when told to.
struct Connection {
    boost::asio::io_context loop;
    std::shared_ptr<qh::PoolLane> lane = std::make_shared<qh::PoolLane>();
    boost::asio::steady_timer left{loop, boost::asio::steady_timer::time_point::max()};
    Connection() {
        lane->untilClientGone = [this]() -> qh::Awaitable<void> {
            co_await left.async_wait(qh::useTuple);
        };
    }
    template <class F>
    void spawn(F f) {
        boost::asio::co_spawn(qh::ConnectionExecutor(loop.get_executor(), lane.get()), std::move(f),
                              boost::asio::detached);
    }
};

TEST(PoolLanes, WorkWhoseClientLeftBeforeItsTurnIsDroppedUnrun) {
    std::atomic<bool> ran{false};
    std::optional<std::optional<int>> outcome;
    {
        HeldPool held;
        Connection c;
        c.spawn([&]() -> qh::Awaitable<void> {
            outcome = co_await qh::runWhileClientThere([&ran](const std::atomic<bool>&) {
                ran = true;
                return 1;
            });
        });
        // After the coroutine has handed its work off: the client leaves.
        boost::asio::post(c.loop, [&c] { c.left.cancel(); });
        c.loop.run();
        // Answered while every pool thread was still held: nothing waited for a turn.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_FALSE(outcome->has_value());
    }
    // Once the pool is free, work handed to it after runs; the dropped work never does.
    boost::asio::io_context later;
    bool after = false;
    boost::asio::co_spawn(
        later,
        [&]() -> qh::Awaitable<void> { after = co_await qh::runBlocking([] { return true; }); },
        boost::asio::detached);
    later.run();
    EXPECT_TRUE(after);
    EXPECT_FALSE(ran);
}

TEST(PoolLanes, WorkWhoseClientLeavesWhileItRunsIsToldToStop) {
    startPool();
    std::promise<void> started;
    std::optional<std::optional<bool>> outcome;
    Connection c;
    c.spawn([&]() -> qh::Awaitable<void> {
        outcome = co_await qh::runWhileClientThere([&started](const std::atomic<bool>& gone) {
            started.set_value();
            while (!gone.load())
                std::this_thread::yield();
            return true;
        });
    });
    std::thread leaver([&] {
        started.get_future().wait();
        boost::asio::post(c.loop, [&c] { c.left.cancel(); });
    });
    c.loop.run();
    leaver.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << "the client left first";
}

TEST(PoolLanes, WorkWhoseClientStaysIsAnsweredAndStopsWatchingIt) {
    startPool();
    std::optional<std::optional<int>> outcome;
    Connection c;
    c.spawn([&]() -> qh::Awaitable<void> {
        outcome = co_await qh::runWhileClientThere([](const std::atomic<bool>&) { return 7; });
    });
    // The loop's run ends only once the watch on the client has ended too.
    c.loop.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, 7);
}

}  // namespace
