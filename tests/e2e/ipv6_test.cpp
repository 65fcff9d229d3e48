// The standalone service on the IPv6 loopback as well, for clients whose "localhost" is ::1
// first; and the IPv4 socket stays the one it cannot do without.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "harness.hpp"
#include "sys/version.hpp"

using namespace e2e;

namespace {

sockaddr_in6 loopback6(int port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    in6.sin6_addr = in6addr_loopback;
    return in6;
}

// Whether this machine has an IPv6 loopback to bind: containers and hosts with IPv6 turned
// off have none.
bool haveIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 in6 = loopback6(0);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
    close(fd);
    return ok;
}

// 127.0.0.1:47823 and [::1]:47823 both free, or a reason to skip.
std::string portsTaken() {
    for (int family : {AF_INET, AF_INET6}) {
        const int fd = socket(family, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(qh::standalonePort);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 in6 = loopback6(qh::standalonePort);
        const bool free = family == AF_INET
                              ? bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0
                              : bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
        close(fd);
        if (!free)
            return family == AF_INET ? "127.0.0.1:47823 is taken" : "[::1]:47823 is taken";
    }
    return "";
}

#define REQUIRE_IPV6_AND_PORTS()                                           \
    if (!haveIpv6Loopback())                                               \
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to bind"; \
    if (const std::string taken = portsTaken(); !taken.empty())            \
    GTEST_SKIP() << taken << " on this machine"

// Connects to [::1]:port; -1 with errno when that fails.
int connect6(int port) {
    // Not inherited by a service the test starts later (macOS has no SOCK_CLOEXEC).
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in6 in6 = loopback6(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool refused4(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// One request over IPv6 with Connection: close; the whole reply as it came.
std::string roundTrip6(int port, const std::string& request) {
    const int fd = connect6(port);
    if (fd < 0)
        return "connect: " + std::string(strerror(errno));
    std::string reply;
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            reply.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

}  // namespace

// Both loopbacks answer, one log line says so, and a stop closes both listeners at once, even
// while a request keeps the process alive.
TEST(Startup, StandaloneAlsoOnTheIpv6Loopback) {
    REQUIRE_IPV6_AND_PORTS();
    ServiceOptions o;
    o.fd3 = ServiceOptions::Fd3::Closed;
    o.waitReady = false;
    Service s(o);
    ASSERT_TRUE(s.waitLog("standalone bind on [::1]:47823\n")) << s.log();
    auto lines = logMessages(s.log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "standalone bind on 127.0.0.1:47823 (build " + std::string(qh::buildVersion) + ")");
    EXPECT_EQ(lines[1], "standalone bind on [::1]:47823");

    const std::string reply = roundTrip6(
        qh::standalonePort, "GET /health HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    ASSERT_TRUE(s.waitLog("GET /health")) << s.log();

    // A write in flight keeps the process serving it after the stop begins.
    const std::string target = s.cacheRoot() + "/v6.bin";
    Client up(qh::standalonePort);
    up.send("POST /write?path=" + urlEncode(target) +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    ASSERT_TRUE(s.waitLog("POST /write\n")) << s.log();
    ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
    ASSERT_TRUE(s.waitLog("stopping on SIGTERM: 1 request in flight")) << s.log();
    EXPECT_TRUE(s.running());
    EXPECT_EQ(connect6(qh::standalonePort), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(refused4(qh::standalonePort));
    up.send("67890");
    auto r = up.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(s.waitExit(5000), 0);
}

// Something else on [::1]:47823 costs the IPv6 socket alone: one line says why, and the
// service serves IPv4.
TEST(Startup, StandaloneWhenTheIpv6PortIsTaken) {
    REQUIRE_IPV6_AND_PORTS();
    const int holder = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    // Address reuse, as the service's own bind has: a connection of an earlier test may still
    // linger on the port.
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 in6 = loopback6(qh::standalonePort);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&in6), sizeof in6), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ServiceOptions o;
    o.fd3 = ServiceOptions::Fd3::Closed;
    o.waitReady = false;
    Service s(o);
    ASSERT_TRUE(s.waitLog("serving IPv4 only")) << s.log();
    auto lines = logMessages(s.log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "serving IPv4 only: listen tcp [::1]:47823: bind: address already in use");
    Client c(qh::standalonePort);
    auto r = c.roundTrip("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(s.running());
    close(holder);
}
