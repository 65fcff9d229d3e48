// The blocking pool's threads are detached and run until the process ends, and so does the
// pool: work handed to it still runs while a process that returned from main is ending.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "concurrency/blocking_pool.hpp"

namespace {

// Registered before the pool exists, so it runs after the pool's destructor would have.
void runOnThePoolAtExit() {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    boost::asio::post(qh::blockingPool(), [&ran] { ran.set_value(); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        std::_Exit(2);
}

// In a fresh process, where nothing has made the pool yet.
TEST(BlockingPoolDeathTest, OutlivesTheStaticDestructorsOfAnEndingProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(runOnThePoolAtExit);
            if (qh::startBlockingPool())
                std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
