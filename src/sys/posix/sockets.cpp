// The general way to a close-on-exec, non-blocking socket: made, then set, in separate calls.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/platform.hpp"

namespace qh {

int openStreamSocket(int family, const char*& call) {
    call = "socket";
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (!setNonBlockingCloexec(fd)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        call = "fcntl";
        return -1;
    }
    return fd;
}

int acceptNonBlocking(int listenFd) {
    const int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    if (!setNonBlockingCloexec(fd)) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace qh
