// Where a path is judged: on the loop thread while that is brief, else again from the start on
// the blocking pool, where only a stop cuts it short.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/judgement.hpp"
#include "concurrency/blocking_pool.hpp"

namespace {

struct Judged {
    std::vector<std::thread::id> runs;  // where each run of the judgement was
    std::optional<std::size_t> outcome;
    bool answered = false;
};

// Judges a path of `pathBytes` with a judgement that walks `places` places, on a loop of its
// own, as an endpoint would.
Judged judge(std::size_t pathBytes, std::size_t places) {
    static const bool poolStarted = !qh::startBlockingPool().has_value();
    EXPECT_TRUE(poolStarted);
    const std::string path(pathBytes, 'a');
    Judged j;
    auto walk = [&j, places](qh::WalkBudget& budget) {
        j.runs.push_back(std::this_thread::get_id());
        std::size_t walked = 0;
        while (walked < places && budget.spend(1))
            ++walked;
        return walked;
    };
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop,
        [&]() -> qh::Awaitable<void> {
            j.outcome = co_await qh::judgePath(path, walk);
            j.answered = true;
        },
        boost::asio::detached);
    loop.run();
    return j;
}

TEST(JudgePath, BriefOnTheLoopAndAnythingElseWholeOnThePool) {
    struct Case {
        const char* name;
        std::size_t pathBytes, places;
        std::size_t runsOnLoop, runsOnPool;
    };
    const Case cases[] = {
        {"short text, brief walk", 40, 100, 1, 0},
        {"short text, walk past the loop's budget: judged again", 40, qh::loopJudgementBudget + 1,
         1, 1},
        {"text too long for the loop", qh::loopJudgedPathBytes + 1, 100, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Judged j = judge(c.pathBytes, c.places);
        ASSERT_TRUE(j.answered);
        // The pool's run is never cut short: its judgement is the whole walk.
        ASSERT_TRUE(j.outcome.has_value());
        EXPECT_EQ(*j.outcome, c.places);
        std::size_t onLoop = 0;
        for (const std::thread::id& id : j.runs)
            onLoop += id == std::this_thread::get_id() ? 1 : 0;
        EXPECT_EQ(onLoop, c.runsOnLoop);
        EXPECT_EQ(j.runs.size() - onLoop, c.runsOnPool);
    }
}

// Last in this file: a stop abandons the pool's work for the rest of the process.
TEST(JudgePath, AStopLeavesAJudgementOnThePoolUnanswered) {
    qh::abandonPoolWork();
    const Judged cut = judge(qh::loopJudgedPathBytes + 1, 100);
    ASSERT_TRUE(cut.answered);
    EXPECT_FALSE(cut.outcome.has_value()) << "the endpoint refuses it as the service stops";
    // A brief judgement on the loop is not the pool's work: it is still answered.
    const Judged brief = judge(40, 100);
    ASSERT_TRUE(brief.outcome.has_value());
    EXPECT_EQ(*brief.outcome, 100u);
}

}  // namespace
