// The machine around the service: resource limits, and what it may take from them.
#include <fcntl.h>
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
                // The log's own thread comes first, before the log has its serving layout.
                EXPECT_TRUE(std::regex_match(
                    lines[0], std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log|blocking pool): )"
                                         "start thread: resource temporarily unavailable")))
                    << lines[0];
                refused = true;
            }
        }
        removeTree(home);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(served);
}

// A file-size limit (launchd's FileSize) fails the upload that reaches it, and nothing else:
// the answer names the failed write, the temporary file is gone and the target unchanged.
TEST(Limits, FileSizeLimitFailsOnlyTheUpload) {
    ServiceOptions o;
    o.limits = {{RLIMIT_FSIZE, rlim_t{1} << 20}};
    Service s(o);
    const std::string target = s.cacheRoot() + "/big.bin";
    writeFile(target, "previous");
    auto r = s.request("POST", "/write?path=" + urlEncode(target), std::string(2'000'000, 'x'));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"write " + target + ".tmp: file too large\"}");
    EXPECT_FALSE(exists(target + ".tmp"));
    EXPECT_EQ(readFile(target), "previous");
    ASSERT_TRUE(s.running());
    EXPECT_EQ(s.get("/health").body, "ok");
}

// The same limit reached by the log, when the log is a file: the log stops growing and the
// service goes on answering.
TEST(Limits, FileSizeLimitReachedByTheLog) {
    const LogFile log;
    constexpr rlim_t limit = 8192;
    Service s(loggingTo(log, limit));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(s.get("/health?n=" + std::to_string(i)).body, "ok") << i;
    }
    ASSERT_TRUE(s.running());
    // Lines reach the file a moment after their replies, from the log's own thread.
    for (int i = 0; i < 500 && readFile(log.path).size() < limit; ++i) usleep(10000);
    EXPECT_EQ(readFile(log.path).size(), limit);
}

// Under an address-space limit, an upload that needs more memory than is left fails alone: it
// is answered 500 with the reason and its connection closes; the service goes on.
TEST(Limits, RequestOutOfMemoryIsAnswered) {
#if defined(QH_SANITIZED)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
    // A body streams through a fixed buffer and never needs much memory; what does is a header
    // block (within its size limit) of a quarter of a million fields, all held at once.
    ServiceOptions o;
    o.limits = {{RLIMIT_AS, rlim_t{24} << 20}};
    Service s(o);
    ASSERT_TRUE(s.running()) << s.log();
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 250000; ++i) head += "x:\r\n";
    Client c(s.port());
    c.send(head + "\r\n");
    auto r = c.read();
    ASSERT_TRUE(r) << s.log();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "500 cannot allocate memory\n");
    EXPECT_TRUE(r->closed);
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(s.running());
    EXPECT_EQ(s.get("/health").body, "ok");
#endif
}
