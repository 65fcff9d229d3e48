// Paths whose text walks the same directories down and up again and again, as a client that
// means harm sends them: each is judged off the loop, so other clients are answered while they
// are, and a stop with them in flight still ends as it should.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "harness.hpp"

using namespace e2e;

namespace {

// Deep enough that each look at the bottom of the chain is costly, and short enough that the
// system can still name it.
constexpr int depth = 1500;

std::string chainOf(const std::string& root) {
    std::string path = root;
    for (int i = 0; i < depth; ++i)
        path += "/n";
    return path;
}

// Down the chain and back up to the root, as often as ~0.9 MB of text allows.
std::string walkingPath(const std::string& root) {
    std::string lap;
    for (int i = 0; i < depth; ++i)
        lap += "/n";
    for (int i = 0; i < depth; ++i)
        lap += "/..";
    std::string path = root;
    while (path.size() + lap.size() < 900000)
        path += lap;
    return path;
}

std::unique_ptr<Service> serviceWithChain(ServiceOptions opts = {}) {
    auto s = std::make_unique<Service>(std::move(opts));
    Client maker(s->port());
    auto made = maker.request("POST", "/ensure-dir?path=" + urlEncode(chainOf(s->cacheRoot())));
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : "no reply");
    return s;
}

// Waits until the log holds text n times.
bool waitLogged(Service& s, const std::string& text, std::size_t n) {
    for (int i = 0; i < 12000; ++i) {
        const std::string log = s.log();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        if (count >= n)
            return true;
        ::usleep(10000);
    }
    return false;
}

// Sends each request but its last line break, then the rest of all of them together, so that
// their judgements start at once.
std::vector<std::unique_ptr<Client>> sendTogether(Service& s,
                                                  const std::vector<std::string>& requests) {
    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string& r : requests) {
        clients.push_back(std::make_unique<Client>(s.port()));
        clients.back()->send(r.substr(0, r.find("\r\n\r\n") + 3));
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
        clients[i]->send(requests[i].substr(requests[i].find("\r\n\r\n") + 3));
    return clients;
}

bool answered(Client& c) {
    return c.replyArrived();
}

}  // namespace

// /health from another connection is answered while long paths to every file endpoint are
// being judged; each then gets the answer its short form gets, on a connection kept alive.
TEST(PathWalk, OtherClientsAreAnsweredWhileLongPathsAreJudged) {
    auto s = serviceWithChain();
    const std::string root = s->cacheRoot();
    const std::string walk = urlEncode(walkingPath(root));
    struct Attack {
        std::string request;
        std::string logged;
        bool head;
        int status;
    };
    const std::vector<Attack> attacks = {
        {"GET /file?path=" + walk + " HTTP/1.1\r\nHost: x\r\n\r\n", "GET /file\n", false, 404},
        {"HEAD /file?path=" + walk + "/n HTTP/1.1\r\nHost: x\r\n\r\n", "HEAD /file\n", true, 404},
        {"POST /ensure-dir?path=" + walk + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "POST /ensure-dir\n", false, 200},
        {"POST /write?path=" + walk + "/w.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nw",
         "POST /write\n", false, 200},
    };
    std::vector<std::string> requests;
    for (const Attack& a : attacks)
        requests.push_back(a.request);
    auto clients = sendTogether(*s, requests);
    for (const Attack& a : attacks)
        ASSERT_TRUE(waitLogged(*s, a.logged, 1)) << a.logged;

    Client other(s->port());
    auto health = other.request("GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    // How long a judgement takes is the machine's affair: on a loaded one, or under a
    // sanitizer, the shortest may end before /health's turn comes. What must hold is that
    // /health did not wait for them all.
    std::string inFlight;
    for (std::size_t i = 0; i < attacks.size(); ++i) {
        if (!answered(*clients[i]))
            inFlight += attacks[i].logged;
    }
    EXPECT_FALSE(inFlight.empty()) << "every long path was answered before /health";

    for (std::size_t i = 0; i < attacks.size(); ++i) {
        auto r = clients[i]->read(attacks[i].head, 120000);
        ASSERT_TRUE(r) << attacks[i].logged;
        EXPECT_EQ(r->status, attacks[i].status) << attacks[i].logged << r->body;
        EXPECT_FALSE(r->closed) << attacks[i].logged;
        auto again = clients[i]->request("GET", "/health");
        ASSERT_TRUE(again) << attacks[i].logged;
        EXPECT_EQ(again->body, "ok");
    }
    EXPECT_EQ(readFile(root + "/w.bin"), "w");
}

// A stop with three of them in flight counts them in flight, and ends with status 0. Their
// walks end on a name whose status a slow disk takes seconds to read, so that they are still
// in flight when the stop comes however fast the machine walks the rest.
TEST(PathWalk, StopEndsWithLongPathsInFlight) {
#if !defined(__linux__) || !defined(QH_SLOW_LOOKUP)
    GTEST_SKIP() << "the slow disk is made through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions slowDisk;
    slowDisk.env = {std::string("LD_PRELOAD=") + QH_SLOW_LOOKUP, "QH_SLOW_LOOKUP_MS=3000",
                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto s = serviceWithChain(slowDisk);
    const std::string request =
        "GET /file?path=" + urlEncode(walkingPath(s->cacheRoot()) + "/qh-slow-disk") +
        " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto clients = sendTogether(*s, {request, request, request});
    ASSERT_TRUE(waitLogged(*s, "GET /file\n", 3)) << s->log();
    ASSERT_EQ(kill(s->pid(), SIGTERM), 0);
    EXPECT_EQ(s->waitExit(60000), 0) << s->log();
    EXPECT_NE(s->log().find("stopping on SIGTERM: 3 requests in flight, given 10s to finish"),
              std::string::npos)
        << s->log();
#endif
}
