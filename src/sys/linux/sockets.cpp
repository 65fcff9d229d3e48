// Linux makes a socket close-on-exec and non-blocking in the call that makes it, so that no
// descriptor is ever without the flags and no second call is spent.
#include <sys/socket.h>

#include "sys/platform.hpp"

namespace qh {

int openStreamSocket(int family, const char*& call) {
    call = "socket";
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int acceptNonBlocking(int listenFd) {
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

}  // namespace qh
