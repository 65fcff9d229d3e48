// Stopping on SIGTERM or SIGINT: what is in flight finishes or is ended cleanly, nothing new
// is accepted, and the process ends with status 0.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "harness.hpp"

using namespace e2e;

namespace {

bool connectRefused(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

std::string uploadHead(const std::string& target, std::size_t length) {
    return "POST /write?path=" + urlEncode(target) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// Waits until the service has the upload in hand: its request line is logged.
void awaitWriteLogged(Service& s) { ASSERT_TRUE(s.waitLog("POST /write\n")) << s.log(); }

}  // namespace

// Connections that wait for a request are closed at once; with nothing in flight the process
// ends straight away, after one line.
TEST(Stop, NothingInFlight) {
    for (int signo : {SIGTERM, SIGINT}) {
        const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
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
                  std::vector<std::string>{"stopping on " + name + ": 0 requests in flight, given 10s to finish"});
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
    ASSERT_TRUE(s.waitLog("stopping on SIGTERM: 1 request in flight, given 10s to finish")) << s.log();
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
    for (int i = 0; i < 500 && !exists(target + ".tmp"); ++i) usleep(10000);
    ASSERT_TRUE(exists(target + ".tmp")) << "the upload never reached its temporary file";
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
    EXPECT_EQ(lines.back(), "stop: SIGINT during the stop: ending at once with 1 request unfinished");
}
