#include "sys/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

namespace {

std::string addressText(const sockaddr_storage& ss, socklen_t len) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        std::string out(buf);
        out += ':';
        out += std::to_string(ntohs(in.sin_port));
        return out;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
        std::string out = "[";
        out += buf;
        out += "]:";
        out += std::to_string(ntohs(in6.sin6_port));
        return out;
    }
    if (ss.ss_family == AF_UNIX) {
        const auto& un = reinterpret_cast<const sockaddr_un&>(ss);
        std::size_t off = offsetof(sockaddr_un, sun_path);
        if (len <= off)
            return {};
        std::size_t n = len - off;
        // An abstract name starts with NUL; a path name is NUL-terminated within the length.
        if (un.sun_path[0] == '\0') {
            std::string out = "@";
            out.append(un.sun_path + 1, n - 1);
            return out;
        }
        return std::string(un.sun_path, strnlen(un.sun_path, n));
    }
    return {};
}

// A reply whose header and body go out in separate writes (a file sent from its descriptor)
// would otherwise leave the body behind Nagle's algorithm until the client's delayed
// acknowledgement of the header, some 40 ms per reply. Unix-domain sockets refuse the
// option, which is harmless.
void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

bool setNonBlockingCloexec(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return false;
    int fdfl = fcntl(fd, F_GETFD);
    return fdfl >= 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) >= 0;
}

bool adoptable(const OfferedSocket& s) {
    if (!s.stream || (s.family != AF_INET && s.family != AF_INET6 && s.family != AF_UNIX))
        return false;
    return s.vouched || s.listening != Listening::no;
}

namespace {

// fd as a listener, through a close-on-exec, non-blocking duplicate, when adoptable says so.
// fd itself is closed either way: nothing uses it again.
std::optional<Listener> adopt(int fd, bool vouched) {
    int type = 0;
    socklen_t tlen = sizeof type;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    int dup = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0 &&
        adoptable(OfferedSocket{type == SOCK_STREAM, ss.ss_family,
                                vouched ? Listening::unknown : socketListening(fd), vouched})) {
        dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup >= 0 && !setNonBlockingCloexec(dup)) {
            close(dup);
            dup = -1;
        }
    }
    close(fd);
    if (dup < 0)
        return std::nullopt;
    Listener l;
    l.fd = dup;
    l.family = ss.ss_family;
    l.network = ss.ss_family == AF_UNIX ? "unix" : "tcp";
    l.addrText = addressText(ss, slen);
    return l;
}

}  // namespace

std::vector<Listener> inheritedListener() {
    // Every socket launchd holds under the name is served (the on-demand job declares the port
    // on both loopbacks); one that cannot be adopted is closed and the others go on.
    std::vector<Listener> adopted;
    // launchd made them listen: the job description declares them as listening sockets.
    for (int fd : supervisorSockets()) {
        if (auto l = adopt(fd, true))
            adopted.push_back(std::move(*l));
    }
    if (!adopted.empty())
        return adopted;
    if (auto l = adopt(3, false))
        adopted.push_back(std::move(*l));
    return adopted;
}

namespace {

// TCP on the loopback of one family, with address reuse; an IPv6 socket takes IPv6 alone, so
// that it never contends with the IPv4 socket for the port.
Result<Listener> listenTcp(int family, int port) {
    const bool v6 = family == AF_INET6;
    std::string addr = (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    auto fail = [&](const char* call, int err) {
        return Result<Listener>::fail(
            Error{"listen tcp " + addr + ": " + call + ": " + errnoReason(err)});
    };
    const char* call = nullptr;
    int fd = openStreamSocket(family, call);
    if (fd < 0)
        return fail(call, errno);
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0)) {
        int e = errno;
        close(fd);
        return fail("setsockopt", e);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        in6.sin6_addr = in6addr_loopback;
        len = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(ss);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof in;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
        int e = errno;
        close(fd);
        return fail("bind", e);
    }
    if (listen(fd, SOMAXCONN) < 0) {
        int e = errno;
        close(fd);
        return fail("listen", e);
    }
    Listener l;
    l.fd = fd;
    l.family = family;
    l.network = "tcp";
    l.addrText = addr;
    return Result<Listener>::ok(std::move(l));
}

}  // namespace

Result<Listener> listenLoopback(int port) {
    return listenTcp(AF_INET, port);
}

Result<Listener> listenLoopback6(int port) {
    return listenTcp(AF_INET6, port);
}

Result<int> acceptConnection(int listenFd) {
    const int fd = acceptNonBlocking(listenFd);
    if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return Result<int>::ok(-1);
        return Result<int>::fail(Error{"accept: " + errnoReason(err), "accept", "", err});
    }
    keepSigpipeAway(fd);
    noDelay(fd);
    return Result<int>::ok(fd);
}

bool acceptIsTemporary(int err) {
    return err == ECONNRESET || err == ECONNABORTED || err == EINTR || err == EMFILE ||
           err == ENFILE || err == ETIMEDOUT || err == ENOBUFS || err == ENOMEM;
}

PeerState peerState(int fd) {
    PeerState s;
    pollfd p{fd, static_cast<short>(POLLIN | inputEndedEvent), 0};
    if (::poll(&p, 1, 0) <= 0)
        return s;
    int avail = 0;
    if (::ioctl(fd, FIONREAD, &avail) == 0 && avail > 0)
        s.pending = static_cast<std::size_t>(avail);
    if ((p.revents & (POLLERR | POLLNVAL | bothEndedEvent)) != 0) {
        s.input = PeerInput::failed;
    } else if ((p.revents & inputEndedEvent) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        const bool reset = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
        s.input = reset ? PeerInput::failed : PeerInput::ended;
    }
    return s;
}

MaybeError raiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return sysError("getrlimit", "RLIMIT_NOFILE", errno);
    const rlim_t want = descriptorCeiling(rl.rlim_max);
    if (rl.rlim_cur >= want)
        return std::nullopt;
    rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return sysError("setrlimit", "RLIMIT_NOFILE", errno);
    return std::nullopt;
}

}  // namespace qh
