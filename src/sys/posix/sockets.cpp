// The general way to a close-on-exec, non-blocking socket: made, then set, in separate calls.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/platform.hpp"

namespace qh {

namespace {

// fd, made close-on-exec and non-blocking; or -1 with errno set, fd closed. -1 in, -1 out.
int nonBlockingOrClosed(int fd) {
    if (fd < 0 || setNonBlockingCloexec(fd))
        return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

int openStreamSocket(int family, const char*& call) {
    call = "socket";
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    call = "fcntl";
    return nonBlockingOrClosed(fd);
}

int acceptNonBlocking(int listenFd) {
    return nonBlockingOrClosed(::accept(listenFd, nullptr, nullptr));
}

}  // namespace qh
