// Clients that stall or leave hold nothing: a header block or body that stops arriving fails
// after the idle limit, a write waiting for its turn whose client has gone ends at once and
// gives its descriptor back, while a client that half-closes after a whole request, or keeps
// an idle connection, is still served.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cache/limits.hpp"
#include "harness.hpp"
#include "http/exchange.hpp"
#include "http/limits.hpp"

using namespace e2e;

namespace {

constexpr std::size_t longBody = 2 * qh::writeBatch;  // streamed under its turn

std::string writeHead(const std::string& path, std::size_t length, const std::string& extra = "") {
    return "POST /write?path=" + urlEncode(path) + " HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string jsonReply(std::size_t bytes, const std::string& path) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"path\":\"" + path + "\"}";
}

std::string timeoutReply() {
    return "{\"error\":\"" + std::string(qh::bodyTimeoutMessage) + "\"}";
}

// Waits (a bounded while) until the service holds at most `most` descriptors; the count
// it saw last.
int awaitDescriptorsAtMost(pid_t pid, int most) {
    int n = openDescriptors(pid);
    for (int i = 0; i < 500 && n > most; ++i) {
        usleep(10000);
        n = openDescriptors(pid);
    }
    return n;
}

// Closing with SO_LINGER at zero sends a reset instead of the end of input.
void reset(Client& c) {
    linger l{1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void halfClose(Client& c) {
    ::shutdown(c.fd(), SHUT_WR);
}

// A write of `path` that has begun storing its body and then sends nothing more: half of a
// long body.
std::unique_ptr<Client> stalledWrite(Service& s, const std::string& path, char fill) {
    auto c = std::make_unique<Client>(s.port());
    c->send(writeHead(path, longBody) + std::string(longBody / 2, fill));
    EXPECT_TRUE(awaitFileOpenIn(s.pid(), realPath(path.substr(0, path.rfind('/')))))
        << "the stalled write never opened its file";
    return c;
}

// Waits until the service has read the request lines of `n` more requests.
void awaitRequests(Service& s, std::size_t& mark, std::size_t n) {
    auto lines = s.messagesSince(mark, n);
    ASSERT_GE(lines.size(), n) << s.log();
}

}  // namespace

// Writes of a name whose write stalls never queue behind it: a whole one is stored at once,
// and those whose clients leave end at once, each the way its client left; their descriptors
// are closed while the stalled write still holds its own, and the one that half-closed after
// its whole request is answered. The stalled write, once whole, is stored last.
TEST(Stall, WritesWhoseClientsLeaveEndAtOnce) {
    Service s;
    const std::string p = s.cacheRoot() + "/p.bin";
    writeFile(p, "previous");
    std::size_t mark = s.logMark();
    auto holder = stalledWrite(s, p, 'H');
    Client stays(s.port());
    stays.send(writeHead(p, 5) + "stays");
    halfClose(stays);
    auto early = stays.read();
    ASSERT_TRUE(early) << "a half-closed client got no reply";
    EXPECT_EQ(early->body, jsonReply(5, p));
    EXPECT_EQ(readFile(p), "stays");
    awaitRequests(s, mark, 2);
    EXPECT_TRUE(stays.waitClosed());
    const int baseline = awaitDescriptorsAtMost(s.pid(), openDescriptors(s.pid()));

    struct Leaving {
        std::string what, sent;
        bool reset;
    };
    const std::vector<Leaving> ways = {
        {"the header of a long write, then a close", writeHead(p, longBody), false},
        {"part of a long body, then a close", writeHead(p, longBody) + std::string(64 * 1024, 'x'),
         false},
        {"part of a long body, then a reset", writeHead(p, longBody) + std::string(64 * 1024, 'x'),
         true},
        {"a whole short write, then a reset", writeHead(p, 5) + "reset", true},
        {"a whole long write, then a reset",
         writeHead(p, qh::writeBatch + 1) + std::string(qh::writeBatch + 1, 'r'), true},
    };
    constexpr int perWay = 20;
    std::vector<std::unique_ptr<Client>> leaving;
    for (const Leaving& way : ways) {
        for (int i = 0; i < perWay; ++i) {
            leaving.push_back(std::make_unique<Client>(s.port()));
            leaving.back()->send(way.sent);
        }
    }
    awaitRequests(s, mark, leaving.size());
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        if (ways[i / perWay].reset)
            reset(*leaving[i]);
    }
    leaving.clear();
    EXPECT_LE(awaitDescriptorsAtMost(s.pid(), baseline), baseline)
        << "writes whose clients left are still held";
    // A whole write may have been stored before its client reset: the name holds one body
    // whole, never a part of one.
    const std::string between = readFile(p);
    EXPECT_TRUE(between == "stays" || between == "reset" ||
                between == std::string(qh::writeBatch + 1, 'r'))
        << between.size() << " bytes";

    holder->send(std::string(longBody / 2, 'H'));
    auto r = holder->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, jsonReply(longBody, p));
    EXPECT_EQ(readFile(p), std::string(longBody, 'H'));
    // Nothing is left behind: the name's next write is stored at once.
    EXPECT_EQ(s.request("POST", "/write?path=" + urlEncode(p), "fresh").body, jsonReply(5, p));
    EXPECT_EQ(readFile(p), "fresh");
    EXPECT_FALSE(exists(p + ".tmp"));
}

// A client that shuts down its sending side after its whole request is still there to read
// the reply: alone, behind another write of the same name, with a body of one batch or
// longer, and on /reflect; behind a stalled write of the same name it is answered at once.
// One that does so before its body is whole has sent a body that ended early: that write
// fails at once (as long as what it sent fits the socket's buffers, so that its end reaches
// the service unread).
TEST(Stall, HalfCloseAfterAWholeRequestIsAnswered) {
    Service s;
    const std::string root = s.cacheRoot();
    for (int i = 0; i < 30; ++i) {
        const std::string alone = root + "/alone" + std::to_string(i);
        Client c(s.port());
        c.send(writeHead(alone, 5) + "hello");
        halfClose(c);
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, jsonReply(5, alone)) << i;
        EXPECT_EQ(readFile(alone), "hello") << i;
    }
    {
        Client c(s.port());
        c.send("POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
        halfClose(c);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "{\"ok\":true}");
    }

    struct Behind {
        std::string what;
        std::size_t length, sent;
        bool answered;  // 200 or 500, at once either way
    };
    const std::size_t longWhole = qh::writeBatch + 4096;
    for (const Behind& b : {Behind{"a short body", 5, 5, true},
                            Behind{"a body over one batch", longWhole, longWhole, true},
                            Behind{"the start of a long body", longBody, 64 * 1024, false}}) {
        SCOPED_TRACE(b.what);
        const std::string p = root + "/behind.bin";
        writeFile(p, "previous");
        std::size_t mark = s.logMark();
        auto holder = stalledWrite(s, p, 'H');
        Client c(s.port());
        c.send(writeHead(p, b.length) + std::string(b.sent, 'w'));
        halfClose(c);
        awaitRequests(s, mark, 2);
        auto r = c.read();
        ASSERT_TRUE(r) << "a half-closed write waited for another client's body";
        if (b.answered) {
            EXPECT_EQ(r->body, jsonReply(b.length, p));
            EXPECT_EQ(readFile(p), std::string(b.length, 'w'));
        } else {
            EXPECT_EQ(r->status, 500);
            EXPECT_TRUE(c.waitClosed());
            EXPECT_EQ(readFile(p), "previous");
        }
        holder->send(std::string(longBody / 2, 'H'));
        auto hr = holder->read();
        ASSERT_TRUE(hr);
        EXPECT_EQ(hr->status, 200);
        EXPECT_EQ(readFile(p), std::string(longBody, 'H'));
        EXPECT_FALSE(exists(p + ".tmp"));
    }
}

// Every way a request can stop arriving, all at once against the real limit, and beside them
// a kept-alive connection idle for as long, which must stay open. A stalled body fails its
// request with the write's usual failure: the target unchanged, no temporary file, and a log
// line that says why; another write of the stalled one's name is stored meanwhile. A new
// connection that sends nothing, and a TLS handshake that stops halfway, are closed after the
// same limit, the handshake with one line that says so.
TEST(Stall, StalledRequestsFailAfterTheIdleLimit) {
    const std::string home = makeTempDir();
    ASSERT_FALSE(makeCredentials(home).empty());
    ServiceOptions options;
    options.home = home;
    Service s(options);
    const std::string root = s.cacheRoot();
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(qh::requestIdleLimit);
    const int replyWithin = static_cast<int>(limit.count()) + 20000;

    struct Stall {
        std::string what, path, sent;
    };
    const std::vector<Stall> bodies = {
        {"a long body", root + "/long.bin",
         writeHead(root + "/long.bin", longBody) + std::string(qh::writeBatch, 'x')},
        {"a short body", root + "/short.bin", writeHead(root + "/short.bin", 10) + "01234"},
        {"a chunked body between chunks", root + "/chunked.bin",
         "POST /write?path=" + urlEncode(root + "/chunked.bin") +
             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
        {"a body announced with Expect: 100-continue", root + "/expect.bin",
         writeHead(root + "/expect.bin", 10, "Expect: 100-continue\r\n")},
        {"a body to /reflect", "",
         "POST /reflect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234"},
    };
    std::vector<std::unique_ptr<Client>> stalled;
    for (const Stall& b : bodies) {
        if (!b.path.empty())
            writeFile(b.path, "previous");
        stalled.push_back(std::make_unique<Client>(s.port()));
        stalled.back()->send(b.sent);
    }
    // A write of the stalled long one's name: it never waits for the stalled body.
    Client queued(s.port());
    queued.send(writeHead(root + "/long.bin", 6) + "queued");
    Client header(s.port());
    header.send("POST /write?path=" + urlEncode(root + "/header.bin") + " HTTP/1.1\r\nHost: x\r\n");
    Client idle(s.port());
    ASSERT_EQ(idle.request("GET", "/health")->body, "ok");
    Client silent(s.port(), Scheme::http);
    Client handshake(s.port(), Scheme::http);
    // A handshake record that announces 512 bytes and brings one.
    handshake.send(std::string("\x16\x03\x01\x02\x00\x01", 6));

    auto interim = stalled[3]->read(false, 10000);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].what);
        auto r = stalled[i]->read(false, replyWithin);
        ASSERT_TRUE(r) << "no reply to a stalled body";
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, timeoutReply());
        EXPECT_TRUE(r->closed);
        if (bodies[i].path.empty())
            continue;
        // The long write's name is written by the other write of it.
        if (i > 0) {
            EXPECT_EQ(readFile(bodies[i].path), "previous");
            EXPECT_FALSE(exists(bodies[i].path + ".tmp"));
        }
        EXPECT_TRUE(s.waitLog("500 write error \"" + bodies[i].path +
                              "\": " + std::string(qh::bodyTimeoutMessage)))
            << s.log();
    }
    EXPECT_TRUE(s.waitLog("500 reflect error: " + std::string(qh::bodyTimeoutMessage))) << s.log();
    auto q = queued.read(false, 10000);
    ASSERT_TRUE(q) << "a write waited for another's stalled body";
    EXPECT_EQ(q->body, jsonReply(6, root + "/long.bin"));
    EXPECT_EQ(readFile(root + "/long.bin"), "queued");
    EXPECT_FALSE(exists(root + "/long.bin.tmp"));

    EXPECT_TRUE(header.waitClosed(10000))
        << "a header block that stopped arriving holds its connection";
    EXPECT_FALSE(exists(root + "/header.bin"));
    EXPECT_TRUE(silent.waitClosed(10000)) << "a connection that sent nothing holds on";
    EXPECT_TRUE(handshake.waitClosed(10000)) << "a handshake that stopped holds its connection";
    EXPECT_TRUE(s.waitLog("tls: handshake failed: Connection timed out")) << s.log();
    auto again = idle.request("GET", "/health");
    ASSERT_TRUE(again) << "an idle kept-alive connection was closed";
    EXPECT_EQ(again->body, "ok");
    removeTree(home);
}

// A stop while writes stall ends them all within the grace period: the target keeps the last
// body stored whole (a short write beside the stalled ones is stored at once), no temporary
// file stays, the process ends with 0.
TEST(Stall, StopEndsStalledAndQueuedWrites) {
    Service s;
    const std::string p = s.cacheRoot() + "/p.bin";
    writeFile(p, "previous");
    std::size_t mark = s.logMark();
    auto holder = stalledWrite(s, p, 'H');
    Client shortWaiter(s.port()), longWaiter(s.port());
    shortWaiter.send(writeHead(p, 5) + "short");
    auto stored = shortWaiter.read();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, jsonReply(5, p));
    longWaiter.send(writeHead(p, longBody) + std::string(4096, 'l'));
    awaitRequests(s, mark, 3);
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.waitExit(30000), 0) << s.log();
    for (Client* c : {holder.get(), &shortWaiter, &longWaiter})
        EXPECT_TRUE(c->waitClosed(1000));
    EXPECT_EQ(readFile(p), "short");
    EXPECT_FALSE(exists(p + ".tmp"));
}

// A launchd job starts with a soft descriptor limit of 256: the service raises it to the hard
// limit, so that a few hundred waiting clients cannot stop it accepting.
TEST(Stall, DescriptorSoftLimitIsRaisedToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    ServiceOptions opts;
    opts.limits = {{RLIMIT_NOFILE, 256}};
    Service s(opts);
    std::ifstream limits("/proc/" + std::to_string(s.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    ASSERT_EQ(line.rfind("Max open files", 0), 0u) << "this test reads Linux's /proc";
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(soft, own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max));
}
