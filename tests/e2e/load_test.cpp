// Many connections at once, and a crash in the middle of a stream of writes.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.hpp"

using namespace e2e;

namespace {

void raiseFileLimit(rlim_t want) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// A body that says which write it belongs to in every one of its 4 KiB blocks.
std::string bodyFor(int n, std::size_t size) {
    std::string b(size, '\0');
    for (std::size_t off = 0; off < size; off += 4096) {
        std::string tag =
            "body-" + std::to_string(n) + "-block-" + std::to_string(off / 4096) + ";";
        std::copy(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    }
    return b;
}

}  // namespace

TEST(Load, ThousandKeepAliveConnectionsAllServed) {
    raiseFileLimit(4096);
    Service s;
    writeFile(s.cacheRoot() + "/f.bin", std::string(4096, 'z'));
    const std::string fileTarget = "/file?path=" + urlEncode(s.cacheRoot() + "/f.bin");

    constexpr int n = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < n; ++i)
        clients.push_back(std::make_unique<Client>(s.port()));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < n; ++i)
            clients[i]->send(std::string("GET ") + (i % 2 ? fileTarget : "/health") +
                             " HTTP/1.1\r\nHost: x\r\n\r\n");
        int served = 0;
        for (int i = 0; i < n; ++i) {
            auto r = clients[i]->read();
            if (r && r->status == 200 && r->body.size() == (i % 2 ? 4096u : 2u) && !r->closed)
                ++served;
        }
        EXPECT_EQ(served, n) << "round " << round;
    }
    long rss = residentKiB(s.pid());
    EXPECT_GT(rss, 0);
#ifndef QH_SANITIZED
    // A TLS connection keeps its stream's record buffers while it idles: Asio's two of 17 KiB
    // and the two of OpenSSL's buffer pair beneath them, which releasing OpenSSL's own record
    // buffers does not touch (about 70 KiB a connection, measured).
    const long limitKiB = suiteScheme() == Scheme::https ? 128 * 1024 : 64 * 1024;
    EXPECT_LT(rss, limitKiB) << "resident memory with " << n << " open connections";
#endif
    EXPECT_EQ(s.get("/health").body, "ok");
}

TEST(Load, IdleConnectionsHoldLittleAfterALargeRequest) {
    // Each request stays within the limits and is answered; what it made the connection grow
    // must not stay with the connection while it idles.
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        out.reserve(piece.size() * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    struct Case {
        std::string what, raw;
        int status;
    };
    const std::vector<Case> cases = {
        {"200,000 header fields",
         "GET /health HTTP/1.1\r\nHost: x\r\n" + repeat("a:b\r\n", 200000) + "\r\n", 200},
        {"a target of nearly 1 MiB",
         "GET /health?" + std::string(1000000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"200,000 trailer fields on an unread body",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n" +
             repeat("a:b\r\n", 200000) + "\r\n",
         404},
    };
    constexpr int connections = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service s;
        EXPECT_EQ(s.get("/health").body, "ok");
        const long before = residentKiB(s.pid());
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < connections; ++i) {
            clients.push_back(std::make_unique<Client>(s.port()));
            auto r = clients.back()->roundTrip(c.raw);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status);
            EXPECT_FALSE(r->closed);
        }
        const long idle = residentKiB(s.pid());
        ASSERT_GT(before, 0);
        ASSERT_GT(idle, 0);
#ifndef QH_SANITIZED
        EXPECT_LT(idle - before, 16 * 1024) << connections << " idle connections";
#endif
        for (auto& client : clients) {
            auto r = client->request("GET", "/health");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "ok");
        }
    }
}

TEST(Load, KilledMidWriteLeavesOneWholeBody) {
    std::string home = makeTempDir();
    const std::size_t size = 4 << 20;
    std::string root;
    std::string target;
    int acknowledged = -1;
    int attempted = -1;
    {
        ServiceOptions o;
        o.home = home;
        Service s(o);
        root = s.cacheRoot();
        target = root + "/t.bin";
        std::atomic<bool> stop{false};
        std::atomic<int> acked{-1}, started{-1};
        std::thread writer([&] {
            for (int i = 0; !stop; ++i) {
                try {
                    Client c(s.port());
                    started = i;
                    auto r = c.roundTrip("POST /write?path=" + urlEncode(target) +
                                         " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                                         "\r\n\r\n" + bodyFor(i, size));
                    if (!r || r->status != 200)
                        return;
                    acked = i;
                } catch (...) {
                    return;
                }
            }
        });
        while (acked < 3)
            usleep(1000);
        usleep(static_cast<useconds_t>(1000 + (getpid() % 7) * 1500));
        kill(s.pid(), SIGKILL);
        s.waitExit();
        stop = true;
        writer.join();
        acknowledged = acked;
        attempted = started;
    }
    // The target is exactly one body: the last acknowledged one, or the one in flight whose
    // rename landed before the reply could be sent.
    std::string got = readFile(target);
    ASSERT_EQ(got.size(), size);
    bool matched = false;
    for (int i = acknowledged; i <= attempted && !matched; ++i)
        matched = got == bodyFor(i, size);
    EXPECT_TRUE(matched) << "acknowledged " << acknowledged << ", attempted " << attempted
                         << ", got " << got.substr(0, 40);

    // A restarted service reuses a leftover temporary file and leaves none behind.
    ServiceOptions o;
    o.home = home;
    Service again(o);
    auto r = again.request("POST", "/write?path=" + urlEncode(target), "fresh");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(readFile(target), "fresh");
    EXPECT_FALSE(exists(target + ".tmp"));
    removeTree(home);
}
