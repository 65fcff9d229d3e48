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

int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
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

// A write of `path` that has its turn and then sends nothing more: half of a long body.
std::unique_ptr<Client> stalledWrite(Service& s, const std::string& path, char fill) {
    auto c = std::make_unique<Client>(s.port());
    c->send(writeHead(path, longBody) + std::string(longBody / 2, fill));
    for (int i = 0; i < 500 && !exists(path + ".tmp"); ++i)
        usleep(10000);
    EXPECT_TRUE(exists(path + ".tmp")) << "the stalled write never took its turn";
    return c;
}

// Waits until the service has read the request lines of `n` more requests.
void awaitRequests(Service& s, std::size_t& mark, std::size_t n) {
    auto lines = s.messagesSince(mark, n);
    ASSERT_GE(lines.size(), n) << s.log();
}

}  // namespace

// Writes queue behind one whose client stalls; those whose clients leave while they wait end
// at once, each the way its client left, and take no turn: their descriptors are closed, the
// queue goes on without them, and the one that half-closed after its whole request is served
// in its turn.
TEST(Stall, WaitersWhoseClientsLeaveEndAtOnce) {
    Service s;
    const std::string p = s.cacheRoot() + "/p.bin";
    writeFile(p, "previous");
    std::size_t mark = s.logMark();
    auto holder = stalledWrite(s, p, 'H');
    Client stays(s.port());
    stays.send(writeHead(p, 5) + "stays");
    halfClose(stays);
    awaitRequests(s, mark, 2);
    const int baseline = openDescriptors(s.pid());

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
    EXPECT_GE(openDescriptors(s.pid()), baseline + static_cast<int>(leaving.size()));
    for (std::size_t i = 0; i < leaving.size(); ++i) {
        if (ways[i / perWay].reset)
            reset(*leaving[i]);
    }
    leaving.clear();
    EXPECT_LE(awaitDescriptorsAtMost(s.pid(), baseline), baseline)
        << "waiters whose clients left are still held";
    EXPECT_EQ(readFile(p), "previous");

    holder->send(std::string(longBody / 2, 'H'));
    auto r = holder->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, jsonReply(longBody, p));
    auto late = stays.read();
    ASSERT_TRUE(late) << "a half-closed client got no reply";
    EXPECT_EQ(late->body, jsonReply(5, p));
    EXPECT_EQ(readFile(p), "stays");
    // Nothing of the queue is left behind: the name's next write has its turn at once.
    EXPECT_EQ(s.request("POST", "/write?path=" + urlEncode(p), "fresh").body, jsonReply(5, p));
    EXPECT_EQ(readFile(p), "fresh");
    EXPECT_FALSE(exists(p + ".tmp"));
}

// A client that shuts down its sending side after its whole request is still there to read
// the reply: alone, behind another write of the same name, with a body of one batch or
// longer, and on /reflect. One that does so before its body is whole has sent a body that
// ended early: that write fails at once, even while it waits for its turn (as long as what it
// sent fits the socket's buffers, so that its end reaches the service unread).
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
        bool answered;  // 200 once the stalled write ends, or 500 at once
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
        if (!b.answered) {
            auto r = c.read();
            ASSERT_TRUE(r) << "a body that ended early waits for a turn that is not coming";
            EXPECT_EQ(r->status, 500);
            EXPECT_TRUE(c.waitClosed());
        }
        holder->send(std::string(longBody / 2, 'H'));
        auto hr = holder->read();
        ASSERT_TRUE(hr);
        EXPECT_EQ(hr->status, 200);
        if (b.answered) {
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, jsonReply(b.length, p));
            EXPECT_EQ(readFile(p), std::string(b.length, 'w'));
        } else {
            EXPECT_EQ(readFile(p), std::string(longBody, 'H'));
        }
        EXPECT_FALSE(exists(p + ".tmp"));
    }
}

// Every way a request can stop arriving, all at once against the real limit, and beside them
// a kept-alive connection idle for as long, which must stay open. A stalled body fails its
// request with the write's usual failure: the target unchanged, no temporary file, a log line
// that says why, and the name's turn passed on to the write queued behind it.
TEST(Stall, StalledRequestsFailAfterTheIdleLimit) {
    Service s;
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
    // A write queued behind the stalled long one: it is answered once the stall has failed.
    Client queued(s.port());
    queued.send(writeHead(root + "/long.bin", 6) + "queued");
    Client header(s.port());
    header.send("POST /write?path=" + urlEncode(root + "/header.bin") + " HTTP/1.1\r\nHost: x\r\n");
    Client idle(s.port());
    ASSERT_EQ(idle.request("GET", "/health")->body, "ok");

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
        // The long write's name is written next by the write queued behind it.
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
    ASSERT_TRUE(q) << "the stalled write's turn was not passed on";
    EXPECT_EQ(q->body, jsonReply(6, root + "/long.bin"));
    EXPECT_EQ(readFile(root + "/long.bin"), "queued");
    EXPECT_FALSE(exists(root + "/long.bin.tmp"));

    EXPECT_TRUE(header.waitClosed(10000))
        << "a header block that stopped arriving holds its connection";
    EXPECT_FALSE(exists(root + "/header.bin"));
    auto again = idle.request("GET", "/health");
    ASSERT_TRUE(again) << "an idle kept-alive connection was closed";
    EXPECT_EQ(again->body, "ok");
}

// A stop while a write stalls and others wait behind it ends them all within the grace
// period: the target keeps its old body, no temporary file stays, the process ends with 0.
TEST(Stall, StopEndsStalledAndQueuedWrites) {
    Service s;
    const std::string p = s.cacheRoot() + "/p.bin";
    writeFile(p, "previous");
    std::size_t mark = s.logMark();
    auto holder = stalledWrite(s, p, 'H');
    Client shortWaiter(s.port()), longWaiter(s.port());
    shortWaiter.send(writeHead(p, 5) + "short");
    longWaiter.send(writeHead(p, longBody) + std::string(4096, 'l'));
    awaitRequests(s, mark, 3);
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.waitExit(30000), 0) << s.log();
    for (Client* c : {holder.get(), &shortWaiter, &longWaiter})
        EXPECT_TRUE(c->waitClosed(1000));
    EXPECT_EQ(readFile(p), "previous");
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
