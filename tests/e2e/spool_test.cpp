// Bodies on their way in: each lands in a file of its own as it arrives, and a name's turn
// covers only the naming. So a client that trickles its body delays no other write of that
// name, a whole write behind it is stored at once and its connection freed, two service
// processes on one root never mix two bodies in one file, and an upload that stalls holds its
// bytes on disk rather than in memory.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

using namespace e2e;

namespace {

std::string postHead(const std::string& target, std::uint64_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

std::string writeTarget(const std::string& path) {
    return "/write?path=" + urlEncode(path);
}

std::string jsonReply(std::size_t bytes, const std::string& path) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"path\":\"" + path + "\"}";
}

// Whether the whole string is one byte repeated.
bool oneByteThroughout(const std::string& s) {
    return !s.empty() && s.find_first_not_of(s[0]) == std::string::npos;
}

class Spool : public SharedService {};

// A client that sends its body a byte at a time, and stops, holds nothing that another write
// of the same name needs: writes of that name, and of names that share its turn, are answered
// while it trickles, and its own body, once whole, is what the name holds last. Its body is
// longer than one batch, or chunked: bodies that are streamed rather than read whole first.
TEST_F(Spool, ATricklingWriteDelaysNoOtherWriteOfItsName) {
    struct Case {
        std::string first, second;
        bool chunked;
    };
    const std::size_t size = (std::size_t{2} << 20) + 3;
    for (const Case& c :
         {Case{"trickled", "trickled", false}, Case{"Trickled2", "trickled2", false},
          Case{"t3", "t3.tmp", false}, Case{"chunked", "chunked", true}}) {
        SCOPED_TRACE(c.first + " / " + c.second);
        const std::string x = root + "/" + c.first, second = root + "/" + c.second;
        const std::string body(size, 'T');
        Client trickler(service->port());
        if (c.chunked) {
            trickler.send("POST " + writeTarget(x) +
                          " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        } else {
            trickler.send(postHead(writeTarget(x), size));
        }
        ASSERT_TRUE(service->waitLog("POST /write"));
        for (int i = 0; i < 4; ++i) {
            trickler.send(c.chunked ? "1\r\nT\r\n" : "T");
            usleep(20 * 1000);
        }
        // Meanwhile another write of the name comes and goes.
        Client other(service->port());
        other.send(postHead(writeTarget(second), 3) + "BBB");
        auto r = other.read(false, 3000);
        ASSERT_TRUE(r) << "a write waited for another client's bytes";
        EXPECT_EQ(r->body, jsonReply(3, second));
        EXPECT_EQ(readFile(second), "BBB");
        if (c.chunked) {
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", size - 4);
            trickler.send(line + body.substr(4) + "\r\n0\r\n\r\n");
        } else {
            trickler.send(body.substr(4));
        }
        auto done = trickler.read(false, 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->body, jsonReply(size, x));
        EXPECT_EQ(readFile(x), body);
        ::unlink(x.c_str());
        ::unlink(second.c_str());
    }
}

// Whole writes whose clients sent everything and closed, behind a write that trickles a body
// longer than one batch, are stored at once, in the order they came, and their connections
// are let go: the service's descriptors fall back to what it held before while the trickler
// still holds its own.
TEST_F(Spool, WholeWritesBehindATricklerAreStoredAndLetGo) {
    const std::string x = root + "/behind";
    const std::size_t size = (std::size_t{2} << 20) + 5;
    Client trickler(service->port());
    trickler.send(postHead(writeTarget(x), size) + "tr");
    ASSERT_TRUE(service->waitLog("POST /write"));
    // The trickler's connection and its file are open by now.
    usleep(100 * 1000);
    const int before = openDescriptors(service->pid());
    ASSERT_GT(before, 0);
    constexpr int writers = 16;
    for (int i = 0; i < writers; ++i) {
        Client c(service->port());
        c.send(postHead(writeTarget(x), 4) + "w" + std::to_string(1000 + i).substr(1));
        ::shutdown(c.fd(), SHUT_WR);
        // The reply is there without the trickler sending a byte more.
        auto r = c.read(false, 3000);
        ASSERT_TRUE(r) << i << ": a whole write waited behind the trickler";
        EXPECT_EQ(r->status, 200) << r->body;
    }
    int now = openDescriptors(service->pid());
    for (int i = 0; i < 300 && now > before; ++i) {
        usleep(10 * 1000);
        now = openDescriptors(service->pid());
    }
    EXPECT_LE(now, before) << "descriptors of writes that were whole are still held";
    EXPECT_EQ(readFile(x), "w" + std::to_string(1000 + writers - 1).substr(1));
    trickler.send(std::string(size - 2, 't'));
    auto r = trickler.read(false, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(readFile(x), "tr" + std::string(size - 2, 't'));
}

// Two service processes on one cache root write one name at once, round after round, with
// bodies of 24 MiB: every write is answered 200 and the name holds one body whole, never a
// mix of two.
TEST(SpoolAcrossProcesses, TwoServicesOnOneRootNeverMixBodies) {
    const std::string home = makeTempDir();
    {
        ServiceOptions o;
        o.home = home;
        Service a(o), b(o);
        const std::string x = realPath(a.cacheRoot()) + "/shared.bin";
        const std::size_t size = std::size_t{24} << 20;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            std::vector<std::unique_ptr<Client>> clients;
            std::vector<std::string> bodies;
            for (int i = 0; i < 4; ++i) {
                clients.push_back(std::make_unique<Client>((i % 2 ? b : a).port()));
                bodies.emplace_back(size, static_cast<char>('a' + round * 4 + i));
            }
            std::vector<std::thread> senders;
            std::vector<std::optional<Reply>> replies(clients.size());
            for (std::size_t i = 0; i < clients.size(); ++i) {
                senders.emplace_back([&, i] {
                    clients[i]->send(postHead(writeTarget(x), size) + bodies[i]);
                    replies[i] = clients[i]->read(false, 60000);
                });
            }
            for (auto& t : senders)
                t.join();
            for (std::size_t i = 0; i < replies.size(); ++i) {
                ASSERT_TRUE(replies[i]) << i;
                EXPECT_EQ(replies[i]->body, jsonReply(size, x)) << i;
            }
            const std::string stored = readFile(x);
            EXPECT_EQ(stored.size(), size);
            EXPECT_TRUE(oneByteThroughout(stored)) << "two bodies were mixed";
        }
        std::set<std::string> names;
        listTree(realPath(a.cacheRoot()), names);
        for (const auto& n : names)
            EXPECT_EQ(n.find(".tmp"), std::string::npos) << "left behind: " << n;
    }
    removeTree(home);
}

// Uploads that announce the largest body, send a little under a batch of it and stall hold
// what they sent on disk: the service's resident memory grows by a bound that does not depend
// on what was sent, for /reflect and /write alike.
TEST(SpoolMemory, StalledUploadsHoldTheirBytesOnDisk) {
#if defined(QH_SANITIZED)
    GTEST_SKIP() << "sanitizer runtimes inflate resident memory";
#else
    constexpr int uploads = 64;
    const std::size_t sent = (std::size_t{1} << 20) - 1;
    const std::string part(sent, 'm');
    for (const std::string& endpoint : {std::string("/reflect"), std::string("/write")}) {
        SCOPED_TRACE(endpoint);
        Service s;
        const std::string root = realPath(s.cacheRoot());
        EXPECT_EQ(s.get("/health").body, "ok");
        const long before = residentKiB(s.pid());
        ASSERT_GT(before, 0);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < uploads; ++i) {
            const std::string target =
                endpoint == "/reflect" ? endpoint : writeTarget(root + "/up" + std::to_string(i));
            clients.push_back(std::make_unique<Client>(s.port()));
            clients.back()->send(postHead(target, 200u << 20) + part);
        }
        // What was sent is stored as the pool gets to it; until then a batch may still be on
        // its way to disk. The bound must hold once the uploads have settled (a bounded while).
        EXPECT_EQ(s.get("/health").body, "ok");
        long stalled = residentKiB(s.pid());
        for (int i = 0; i < 100 && stalled - before >= 16 * 1024; ++i) {
            usleep(100 * 1000);
            stalled = residentKiB(s.pid());
        }
        ASSERT_GT(stalled, 0);
        EXPECT_LT(stalled - before, 16 * 1024)
            << uploads << " stalled uploads of " << sent << " bytes each";
    }
#endif
}

}  // namespace
