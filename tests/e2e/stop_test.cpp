// Stopping on SIGTERM, SIGINT or SIGHUP: what is in flight finishes or is ended cleanly,
// nothing new is accepted, and the process ends with status 0. Signals that nothing here uses
// change nothing.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "harness.hpp"

using namespace e2e;

namespace {

bool connectRefused(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    const bool refused =
        connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

std::string uploadHead(const std::string& target, std::size_t length) {
    return "POST /write?path=" + urlEncode(target) +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits until the service has the upload in hand: its request line is logged.
void awaitWriteLogged(Service& s) {
    ASSERT_TRUE(s.waitLog("POST /write\n")) << s.log();
}

}  // namespace

// A stop signal the launcher left ignored stays ignored: started under nohup, a closed terminal
// does not stop the service; a background job of a shell, whose SIGINT the shell ignores, is
// not stopped by one either. The others still stop it.
TEST(Stop, AStopSignalTheLauncherIgnoredStaysIgnored) {
    for (int signo : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(signo == SIGHUP ? "SIGHUP" : "SIGINT");
        ServiceOptions o;
        o.ignoredSignals = {signo};
        Service s(o);
        ASSERT_EQ(kill(s.pid(), signo), 0);
        s.logMark();
        EXPECT_EQ(s.log().find("stopping on"), std::string::npos) << s.log();
        EXPECT_EQ(s.get("/health").body, "ok");
        ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
        EXPECT_EQ(s.waitExit(5000), 0);
        EXPECT_NE(s.log().find("stopping on SIGTERM"), std::string::npos);
    }
}

// A stop ends within its time whatever holds the loop: a read that hangs on a failing disk,
// under the thread that answers everyone, neither delays the stop's line nor keeps the
// process alive past it (a supervisor would otherwise kill it with no line).
TEST(Stop, AStopEndsWithinItsTimeWhateverHoldsTheLoop) {
#if !defined(__linux__) || !defined(QH_HUNG_READ)
    GTEST_SKIP() << "a read is made to hang through LD_PRELOAD, which needs Linux's dynamic loader";
#else
    ServiceOptions o;
    o.env = {std::string("LD_PRELOAD=") + QH_HUNG_READ, "ASAN_OPTIONS=verify_asan_link_order=0"};
    Service s(o);
    const std::string file = realPath(s.cacheRoot()) + "/hung-disk.bin";
    writeFile(file, "bytes on a disk that stopped answering");
    Client reader(s.port());
    reader.send(formatRequest("GET", "/file?path=" + urlEncode(file), "", "", true));
    for (int i = 0; i < 500 && !exists(file + ".held"); ++i)
        usleep(10000);
    ASSERT_TRUE(exists(file + ".held")) << "the read never began";
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    // The read hangs for a minute; the stop's 10 s and 3 s are over long before.
    EXPECT_EQ(s.waitExit(20000), 1);
    EXPECT_TRUE(s.waitLog("stop: 1 request still unfinished 13s after SIGTERM", 1000)) << s.log();
#endif
}

// Connections that wait for a request are closed at once; with nothing in flight the process
// ends straight away, after one line.
TEST(Stop, NothingInFlight) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string name = signo == SIGTERM  ? "SIGTERM"
                                 : signo == SIGINT ? "SIGINT"
                                                   : "SIGHUP";
        SCOPED_TRACE(name);
        Service s;
        Client idle(s.port());
        auto r = idle.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->closed);
        const std::size_t mark = s.logMark();
        ASSERT_EQ(kill(s.pid(), signo), 0);
        EXPECT_EQ(s.waitExit(5000), 0);
        EXPECT_TRUE(idle.waitClosed(1000));
        std::size_t at = mark;
        EXPECT_EQ(s.messagesSince(at, 1),
                  std::vector<std::string>{"stopping on " + name +
                                           ": 0 requests in flight, given 10s to finish"});
        EXPECT_TRUE(connectRefused(s.port()));
    }
}

// A request in flight is answered, with the connection closed after it; meanwhile nothing
// new is accepted.
TEST(Stop, RequestInFlightFinishes) {
    Service s;
    const std::string target = s.cacheRoot() + "/up.bin";
    const std::string body(3 << 20, 'n');
    Client up(s.port());
    up.send(uploadHead(target, body.size()) + body.substr(0, 1 << 20));
    awaitWriteLogged(s);
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    ASSERT_TRUE(s.waitLog("stopping on SIGTERM: 1 request in flight, given 10s to finish"))
        << s.log();
    EXPECT_TRUE(connectRefused(s.port()));
    EXPECT_TRUE(s.running());
    up.send(body.substr(1 << 20));
    auto r = up.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(s.waitExit(5000), 0);
    EXPECT_EQ(readFile(target), body);
    EXPECT_FALSE(exists(target + ".tmp"));
}

// A write still unfinished when the grace period ends is ended as if its client had left: the
// target stays as it was and the temporary file is removed; the process still ends with 0.
TEST(Stop, UnfinishedWriteIsEndedAfterTheGracePeriod) {
    Service s;
    const std::string target = s.cacheRoot() + "/big.bin";
    writeFile(target, "previous");
    Client up(s.port());
    up.send(uploadHead(target, 64 << 20) + std::string(3 << 20, 'u'));
    awaitWriteLogged(s);
    ASSERT_TRUE(awaitFileOpenIn(s.pid(), realPath(s.cacheRoot())))
        << "the upload never reached its file";
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.waitExit(30000), 0) << s.log();
    EXPECT_TRUE(up.waitClosed(1000));
    EXPECT_EQ(readFile(target), "previous");
    EXPECT_FALSE(exists(target + ".tmp"));
    auto lines = logMessages(s.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stopping on SIGTERM: 1 request in flight, given 10s to finish");
}

// A second signal during the grace period ends the process at once, after one line.
TEST(Stop, SecondSignalEndsAtOnce) {
    Service s;
    const std::string target = s.cacheRoot() + "/big.bin";
    Client up(s.port());
    up.send(uploadHead(target, 64 << 20) + std::string(1 << 20, 'u'));
    awaitWriteLogged(s);
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    ASSERT_TRUE(s.waitLog("stopping on SIGTERM")) << s.log();
    ASSERT_EQ(kill(s.pid(), SIGINT), 0);
    EXPECT_EQ(s.waitExit(5000), 1);
    auto lines = logMessages(s.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "stop: SIGINT during the stop: ending at once with 1 request unfinished");
}

// A closed terminal (SIGHUP) takes the same clean stop: the upload in flight is answered and
// stored whole, and no temporary file is left. The terminal may send it twice (the system, and
// the shell passing it on): the second changes nothing.
TEST(Stop, HangUpStopsCleanlyEvenWhenItComesTwice) {
    Service s;
    const std::string target = s.cacheRoot() + "/up.bin";
    const std::string body(40 << 20, 'h');
    Client up(s.port());
    up.send(uploadHead(target, body.size()) + body.substr(0, 1 << 20));
    awaitWriteLogged(s);
    ASSERT_EQ(kill(s.pid(), SIGHUP), 0);
    ASSERT_TRUE(s.waitLog("stopping on SIGHUP: 1 request in flight, given 10s to finish"))
        << s.log();
    ASSERT_EQ(kill(s.pid(), SIGHUP), 0);
    up.send(body.substr(1 << 20));
    auto r = up.read(false, 20000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(s.waitExit(5000), 0) << s.log();
    EXPECT_EQ(readFile(target), body);
    EXPECT_FALSE(exists(target + ".tmp"));
    auto lines = logMessages(s.log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "write ok: " + target + " (" + std::to_string(body.size()) + " bytes)");
}

// Signals that end a process by default but that nothing here uses are ignored: an upload in
// flight goes on and is stored, and nothing is logged. SIGQUIT still ends the process as it
// always does (with a core dump, where one may be written).
TEST(Stop, SignalsNothingHereUsesChangeNothing) {
    ServiceOptions o;
    o.limits = {{RLIMIT_CORE, 0}};
    Service s(o);
    const std::string target = s.cacheRoot() + "/up.bin";
    const std::string body(8 << 20, 'q');
    std::vector<int> ignored = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO};
#if defined(__linux__)
    for (int signo : {SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX})
        ignored.push_back(signo);
#endif
    Client up(s.port());
    up.send(uploadHead(target, body.size()) + body.substr(0, 1 << 20));
    awaitWriteLogged(s);
    const std::size_t mark = s.logMark();
    for (int signo : ignored) {
        SCOPED_TRACE(signo);
        ASSERT_EQ(kill(s.pid(), signo), 0);
        usleep(20000);
        ASSERT_TRUE(s.running());
    }
    up.send(body.substr(1 << 20));
    auto r = up.read(false, 20000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(readFile(target), body);
    std::size_t at = mark;
    EXPECT_EQ(s.messagesSince(at, 1),
              std::vector<std::string>{"write ok: " + target + " (" + std::to_string(body.size()) +
                                       " bytes)"});
    EXPECT_EQ(s.get("/health").body, "ok");
    ASSERT_EQ(kill(s.pid(), SIGQUIT), 0);
    EXPECT_EQ(s.waitExit(5000), 128 + SIGQUIT);
}

// A stop asked for while the service is still starting (here held up for up to 2 s by a log
// that takes nothing) is carried out once it serves: its line, and status 0, not a death by
// the signal with no line.
TEST(Stop, StopSignalDuringStartUpIsCarriedOut) {
    for (int signo : {SIGHUP, SIGTERM}) {
        const std::string name = signo == SIGHUP ? "SIGHUP" : "SIGTERM";
        SCOPED_TRACE(name);
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        // Filled to the brim: the start-up line cannot be written until the test reads.
        fcntl(pipes[1], F_SETFL, fcntl(pipes[1], F_GETFL) | O_NONBLOCK);
        const std::string filler(4096, '.');
        std::size_t filled = 0;
        while (write(pipes[1], filler.data(), filler.size()) > 0)
            filled += filler.size();
        fcntl(pipes[1], F_SETFL, fcntl(pipes[1], F_GETFL) & ~O_NONBLOCK);
        ServiceOptions o;
        o.stderrKind = ServiceOptions::Stderr::Given;
        o.stderrFd = pipes[1];
        o.waitReady = false;
        Service s(o);
        close(pipes[1]);
        usleep(300 * 1000);
        ASSERT_TRUE(s.running());
        ASSERT_EQ(kill(s.pid(), signo), 0);
        std::string log;
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(pipes[0], buf, sizeof buf)) > 0)
                log.append(buf, static_cast<std::size_t>(n));
        });
        const int status = s.waitExit(10000);
        reader.join();
        close(pipes[0]);
        EXPECT_EQ(status, 0);
        auto lines = logMessages(log.substr(std::min(filled, log.size())));
        // Without a certificate (the plain run of the suites) start-up says so in one line.
        const bool plainOnly = suiteScheme() == Scheme::http;
        ASSERT_EQ(lines.size(), plainOnly ? 3u : 2u) << log.substr(std::min(filled, log.size()));
        EXPECT_EQ(lines[0].rfind("launchd-activated on 127.0.0.1:", 0), 0u) << lines[0];
        if (plainOnly) {
            EXPECT_EQ(lines[1].rfind("plain HTTP only: ", 0), 0u) << lines[1];
            lines.erase(lines.begin() + 1);
        }
        EXPECT_EQ(lines[1], "stopping on " + name + ": 0 requests in flight, given 10s to finish");
    }
}
