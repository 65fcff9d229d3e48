// The machine around the service: resource limits, and what it may take from them.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "harness.hpp"

using namespace e2e;

namespace {

// Waits until the service has logged that it serves (true) or has ended (false).
bool startedOrEnded(Service& s) {
    for (int i = 0; i < 1000; ++i) {
        if (s.log().find("launchd-activated on") != std::string::npos)
            return true;
        if (!s.running())
            return false;
        usleep(5000);
    }
    return false;
}

}  // namespace

// With few threads allowed, the service either ends at once with a fatal line or has every
// thread it needs and answers every request, a write included. It never lives on unable to
// answer.
TEST(Limits, RefusedThreadsEndStartUp) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the service as a user of its own";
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
                auto r =
                    s.request("POST", "/write?path=" + urlEncode(s.cacheRoot() + "/w.bin"), "data");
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
                    lines[0],
                    std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log|blocking pool|stop watch): )"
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
    for (int i = 0; i < 500 && readFile(log.path).size() < limit; ++i)
        usleep(10000);
    EXPECT_EQ(readFile(log.path).size(), limit);
}

#if defined(__linux__)
namespace {

// The process's address space now, from /proc, in bytes.
rlim_t addressSpace(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmSize:");
    if (at == std::string::npos)
        return 0;
    return static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024;
}

// Sets the soft address-space limit of a running process, as `prlimit --pid PID --as=SIZE:`.
bool setSoftAddressLimit(pid_t pid, rlim_t soft) {
    rlimit lim{};
    if (prlimit(pid, RLIMIT_AS, nullptr, &lim) != 0)
        return false;
    lim.rlim_cur = soft;
    return prlimit(pid, RLIMIT_AS, &lim, nullptr) == 0;
}

struct Step {
    std::string name;
    std::string bytes;  // the request, or what is sent of it
    int status;         // the answer it gets when memory is there
};

}  // namespace
#endif

// With its address space limited to what it holds already, a request whose header block
// needs more memory than that fails alone: it is answered 500 and its connection closes; the
// service goes on. So it is whether the request is the first on its connection or follows
// others answered on it.
TEST(Limits, RequestOutOfMemoryIsAnswered) {
#if defined(QH_SANITIZED)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#elif !defined(__linux__)
    GTEST_SKIP()
        << "lowers a running process's address-space limit with prlimit, which only Linux has";
#else
    Service s;
    rlimit before{};
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &before), 0);
    // A block within its size limit: it is held whole until it has been parsed.
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 250000; ++i)
        head += "x:\r\n";
    for (const int answeredBefore : {0, 2}) {
        SCOPED_TRACE(std::to_string(answeredBefore) +
                     " requests answered before on its connection");
        Client c(s.port());
        for (int i = 0; i < answeredBefore; ++i) {
            auto r = c.roundTrip(formatRequest("GET", "/health", "", "", true));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200);
        }
        ASSERT_TRUE(setSoftAddressLimit(s.pid(), addressSpace(s.pid())));
        c.send(head + "\r\n");
        auto r = c.read();
        ASSERT_TRUE(r) << s.log();
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "500 cannot allocate memory\n");
        EXPECT_TRUE(r->closed);
        EXPECT_TRUE(c.waitClosed());
        ASSERT_TRUE(s.running());
        ASSERT_TRUE(setSoftAddressLimit(s.pid(), before.rlim_cur));
        EXPECT_EQ(s.get("/health").body, "ok");
    }
    Client again(s.port());
    auto r = again.roundTrip(head + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
#endif
}

// With the address space limited to a little more than the service holds, connections that
// keep unfinished header blocks take what is left until new connections find no memory. Then
// a request of each endpoint arrives on a connection accepted before, and meets the shortage
// wherever it comes: its header, its handler, its reply, or the close and linger of a
// connection whose upload was refused unread. Each such request is answered 500 or closed, and
// nothing else ends. Once the holders leave, each is answered as usual.
TEST(Limits, OutOfMemoryEndsOneConnectionAtEveryStep) {
#if defined(QH_SANITIZED)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#elif !defined(__linux__)
    GTEST_SKIP()
        << "lowers a running process's address-space limit with prlimit, which only Linux has";
#else
    Service s;
    const std::string root = s.cacheRoot();
    writeFile(root + "/f.bin", std::string(256 * 1024, 'f'));
    const std::string upload(100 * 1024, 'u');
    const std::vector<Step> steps = {
        {"health", formatRequest("GET", "/health", "", "", true), 200},
        {"write",
         formatRequest("POST", "/write?path=" + urlEncode(root + "/w.bin"), upload, "", true), 200},
        {"reflect", formatRequest("POST", "/reflect", upload, "", true), 200},
        {"file", formatRequest("GET", "/file?path=" + urlEncode(root + "/f.bin"), "", "", true),
         200},
        {"ensure-dir",
         formatRequest("POST", "/ensure-dir?path=" + urlEncode(root + "/d"), "", "", true), 200},
        // Refused before its body is read: the connection closes, and lingers to drain it.
        {"refused upload",
         "POST /write?path=" + urlEncode(root + "/big.bin") +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n" + upload,
         500},
    };
    for (const Step& step : steps) {
        Client c(s.port());
        auto r = c.roundTrip(step.bytes);
        ASSERT_TRUE(r) << step.name;
        ASSERT_EQ(r->status, step.status) << step.name << ": " << r->body;
    }
    // Memory is filled by connections that must always open, and over TLS opening one takes
    // memory of its own: the shortage is met where the handshake needs it, and the steps above
    // never run short.
    if (suiteScheme() == Scheme::https)
        GTEST_SKIP() << "the steps under a shortage are plain HTTP's; the TLS steps ran above";

    rlimit before{};
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &before), 0);
    ASSERT_TRUE(setSoftAddressLimit(s.pid(), addressSpace(s.pid()) + (rlim_t{8} << 20)));
    constexpr int rounds = 3;
    std::vector<std::unique_ptr<Client> > waiting;
    for (int i = 0; i < rounds * static_cast<int>(steps.size()); ++i)
        waiting.push_back(std::make_unique<Client>(s.port()));
    // A holder's block stays below the size the allocator maps on its own, so that it takes
    // from the heap that every other request needs.
    const std::string unfinished =
        "GET /health HTTP/1.1\r\nHost: x\r\nX-Hold: " + std::string(16 * 1024, 'h');
    std::vector<std::unique_ptr<Client> > holders;
    bool exhausted = false;
    while (!exhausted && holders.size() < 2000) {
        for (int i = 0; i < 20; ++i) {
            holders.push_back(std::make_unique<Client>(s.port()));
            holders.back()->send(unfinished);
        }
        Client probe(s.port());
        auto r = probe.roundTrip(formatRequest("GET", "/health", "", "", false));
        exhausted = !r || r->status != 200;
        ASSERT_TRUE(s.running()) << "with " << holders.size() << " holders\n" << s.log();
    }
    ASSERT_TRUE(exhausted) << "memory never ran out";
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const Step& step = steps[i % steps.size()];
        waiting[i]->send(step.bytes);
        auto r = waiting[i]->read(false, 3000);
        if (r) {
            EXPECT_TRUE(r->status == step.status || r->status == 500)
                << step.name << ": " << r->status;
        }
        ASSERT_TRUE(s.running()) << step.name << "\n" << s.log();
    }
    EXPECT_NE(s.log().find("http: connection error: std::bad_alloc"), std::string::npos);
    waiting.clear();

    holders.clear();
    ASSERT_TRUE(setSoftAddressLimit(s.pid(), before.rlim_cur));
    for (const Step& step : steps) {
        Client c(s.port());
        auto r = c.roundTrip(step.bytes);
        ASSERT_TRUE(r) << step.name;
        EXPECT_EQ(r->status, step.status) << step.name << ": " << r->body;
    }
    ASSERT_TRUE(s.running());
#endif
}

// A memory shortage under load costs requests, never the accept loop: while allocations fail
// on every thread, mixed traffic loses what it loses; once memory is there again, a new
// connection is accepted and answered. A process that meets a state it cannot recover from
// ends with a fatal line and status 1, for its supervisor to start it again; it never lives on
// deaf. Several rounds, since where the shortage strikes first differs from one to the next.
TEST(Limits, AcceptingOutlivesAMemoryShortage) {
#if defined(QH_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator is not the one the shim makes fail";
#elif !defined(__linux__) || !defined(QH_SCARCE_MEMORY)
    GTEST_SKIP() << "allocations are made to fail through LD_PRELOAD, which needs Linux's loader";
#else
    int survived = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServiceOptions o;
        o.env = {std::string("LD_PRELOAD=") + QH_SCARCE_MEMORY};
        Service s(o);
        const std::string root = realPath(s.cacheRoot());
        writeFile(root + "/f.bin", std::string(64 * 1024, 'f'));
        const std::vector<std::string> requests = {
            formatRequest("GET", "/health", "", "", true),
            formatRequest("GET", "/file?path=" + urlEncode(root + "/f.bin"), "", "", true),
            formatRequest("POST", "/write?path=" + urlEncode(root + "/w.bin"),
                          std::string(8192, 'w'), "", true),
            formatRequest("POST", "/reflect", std::string(8192, 'r'), "", true),
        };
        std::atomic<bool> done{false};
        std::vector<std::thread> clients;
        for (int k = 0; k < 16; ++k)
            clients.emplace_back([&, k] {
                for (std::size_t i = k; !done; ++i) {
                    try {
                        Client c(s.port());
                        for (int j = 0; j < 3 && !done; ++j) {
                            c.send(requests[(i + j) % requests.size()]);
                            if (!c.read(false, 2000))
                                break;
                        }
                    } catch (const std::exception&) {
                    }
                }
            });
        usleep(200000);
        ASSERT_EQ(kill(s.pid(), SIGUSR2), 0);  // allocations begin to fail
        usleep(1500000);
        kill(s.pid(), SIGUSR2);  // and succeed again
        done = true;
        for (auto& t : clients)
            t.join();
        if (!s.running()) {
            EXPECT_EQ(s.waitExit(), 1)
                << s.log().substr(s.log().size() > 3000 ? s.log().size() - 3000 : 0);
            EXPECT_NE(s.log().find("terminate"), std::string::npos)
                << "ended with no line:\n"
                << s.log().substr(s.log().size() > 2000 ? s.log().size() - 2000 : 0);
            continue;
        }
        Client fresh(s.port());
        fresh.send(formatRequest("GET", "/health", "", "", true));
        const auto r = fresh.read(false, 5000);
        ASSERT_TRUE(r) << "alive, but a new connection was not answered";
        EXPECT_EQ(r->body, "ok");
        ++survived;
    }
    // Failing allocations at random, the shim is harsher than a real limit, where the memory
    // given back lets the next allocation succeed: how many rounds were lived through is told,
    // not judged.
    std::cout << survived << " of 6 rounds lived through\n";
#endif
}
