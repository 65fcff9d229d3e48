// Which sockets handed over at start-up are served. The kernel's own answer to "does it
// listen" is looked at separately below, on a real socket, since the question has to be asked
// differently on a Mac (where the socket option is missing from the kernel).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sys/net.hpp"
#include "sys/platform.hpp"

namespace qh {
namespace {

TEST(Adoption, ServesAStreamSocketThatListensOrThatTheSupervisorVouchesFor) {
    struct Case {
        const char* what;
        OfferedSocket offered;
        bool served;
    };
    const Case cases[] = {
        {"TCP over IPv4, listening", {true, AF_INET, Listening::yes, false}, true},
        {"TCP over IPv6, listening", {true, AF_INET6, Listening::yes, false}, true},
        {"Unix-domain, listening", {true, AF_UNIX, Listening::yes, false}, true},
        {"bound or connected, not listening", {true, AF_INET, Listening::no, false}, false},
        // The kernel cannot say (a system without the query): taken as it is offered.
        {"listening state unknown", {true, AF_INET, Listening::unknown, false}, true},
        // launchd's sockets listen by its own contract, whatever a query would have said.
        {"vouched for, state unknown", {true, AF_INET, Listening::unknown, true}, true},
        {"vouched for, said not to listen", {true, AF_INET6, Listening::no, true}, true},
        {"a datagram socket", {false, AF_INET, Listening::unknown, false}, false},
        {"a datagram socket, vouched for", {false, AF_INET, Listening::unknown, true}, false},
        {"an unknown family", {true, AF_UNSPEC, Listening::yes, false}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adoptable(c.offered), c.served) << c.what;
}

TEST(Adoption, TheKernelTellsAListeningSocketFromABoundOne) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(socketListening(fd), Listening::no);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(socketListening(fd), Listening::yes);
    close(fd);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    EXPECT_EQ(socketListening(pipeFds[0]), Listening::unknown) << "not a socket";
    close(pipeFds[0]);
    close(pipeFds[1]);
}

}  // namespace
}  // namespace qh
