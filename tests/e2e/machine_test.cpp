// The machine around the service: resource limits, and what it may take from them.
#include <sys/resource.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"

using namespace e2e;

namespace {

// Waits until the service has logged that it serves (true) or has ended (false).
bool startedOrEnded(Service& s) {
    for (int i = 0; i < 1000; ++i) {
        if (s.log().find("launchd-activated on") != std::string::npos) return true;
        if (!s.running()) return false;
        usleep(5000);
    }
    return false;
}

}  // namespace

// With few threads allowed, the service either ends at once with a fatal line or has every
// thread it needs and answers every request, a write included. It never lives on unable to
// answer.
TEST(Limits, RefusedThreadsEndStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as a user of its own";
    // A user that nothing else on the machine runs as, so that the process limit counts only
    // the service's own threads.
    constexpr uid_t user = 47999;
    bool refused = false;
    bool served = false;
    for (rlim_t threads = 1; threads <= 10; ++threads) {
        SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
        const std::string home = makeTempDir();
        ASSERT_EQ(chown(home.c_str(), user, user), 0);
        ServiceOptions o;
        o.home = home;
        o.runAs = std::make_pair(user, user);
        o.limits = {{RLIMIT_NPROC, threads}};
        o.waitReady = false;
        {
            Service s(o);
            if (startedOrEnded(s)) {
                auto r = s.request("POST", "/write?path=" + urlEncode(s.cacheRoot() + "/w.bin"), "data");
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(readFile(s.cacheRoot() + "/w.bin"), "data");
                EXPECT_EQ(s.get("/health").body, "ok");
                served = true;
            } else {
                EXPECT_EQ(s.waitExit(), 1);
                auto lines = logMessages(s.log());
                ASSERT_EQ(lines.size(), 1u) << s.log();
                EXPECT_TRUE(std::regex_match(
                    lines[0], std::regex("(blocking pool|log): start thread: resource temporarily unavailable")))
                    << lines[0];
                refused = true;
            }
        }
        removeTree(home);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(served);
}
