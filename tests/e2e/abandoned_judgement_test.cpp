// Long paths whose clients leave while they wait to be judged cost the blocking pool nothing
// more, and another client's write does not queue behind them.
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

using namespace e2e;

// Only the test that preloads the slow disk uses these: elsewhere it is skipped.
#if defined(__linux__) && defined(QH_SLOW_LOOKUP)
namespace {

std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&text](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Closes the connection with a reset, as a client that gives up does: the service can tell
// it from a client that only half-closed and still waits for its reply.
void abandon(std::unique_ptr<Client>& c) {
    const linger now{1, 0};
    ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    c.reset();
}

}  // namespace
#endif

// Each probe's judgement reads the status of a name on a slow disk (200 ms): more probes than
// the pool has threads, whose clients all leave at once. The write that follows from another
// client is answered before the probes would have been judged: none of them is judged to its
// end, at most those already running when their clients left.
TEST(AbandonedJudgements, AnotherClientsWriteDoesNotQueueBehindThem) {
#if !defined(__linux__) || !defined(QH_SLOW_LOOKUP)
    GTEST_SKIP() << "the slow disk is made through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions opts;
    opts.env = {std::string("LD_PRELOAD=") + QH_SLOW_LOOKUP,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service s(opts);
    char real[PATH_MAX];
    ASSERT_NE(realpath(s.cacheRoot().c_str(), real), nullptr);
    const std::string root = real;

    // Over the loop's limit on path text, and with ".." so the whitelist walks it: every
    // probe is judged on the pool, and the walk reads the slow name's status.
    std::string path = root + "/qh-slow-disk/missing/..";
    while (path.size() < 9000)
        path += "/.";
    path += "/missing";
    const std::string probe = "GET /file?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    constexpr std::size_t probes = 24;  // six times the pool's threads

    std::size_t mark = s.logMark();
    std::vector<std::unique_ptr<Client> > clients;
    for (std::size_t i = 0; i < probes; ++i) {
        clients.push_back(std::make_unique<Client>(s.port()));
        clients.back()->send(probe);
    }
    // Every probe asked before any client leaves; the first may already have been judged
    // (over TLS each client's handshake comes before its request), so the lines are gathered
    // until all the requests are among them.
    std::vector<std::string> asked;
    for (int i = 0; i < 100 && countOf(asked, "GET /file") < probes; ++i) {
        const std::vector<std::string> more = s.messagesSince(mark, 1);
        if (more.empty())
            break;
        asked.insert(asked.end(), more.begin(), more.end());
    }
    ASSERT_EQ(countOf(asked, "GET /file"), probes) << s.log();
    for (auto& c : clients)
        abandon(c);

    Client writer(s.port());
    auto written = writer.request("POST", "/write?path=" + urlEncode(root + "/w.txt"), "abc");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200) << written->body;
    s.logMark();  // every line logged before the reply is in
    const std::vector<std::string> meanwhile = s.messagesSince(mark, 0);
    // A probe judged to its end is refused as not a file; a dropped one says nothing.
    EXPECT_LE(countOf(meanwhile, "404 not a file"), 4u)
        << "the write waited for the abandoned probes to be judged\n"
        << s.log();
    EXPECT_EQ(readFile(root + "/w.txt"), "abc");
#endif
}
