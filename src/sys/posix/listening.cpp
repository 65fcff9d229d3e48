// Where the socket option answers, it says whether a socket listens.
#include <sys/socket.h>

#include "sys/platform.hpp"

namespace qh {

Listening socketListening(int fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0)
        return Listening::unknown;
    return accepting != 0 ? Listening::yes : Listening::no;
}

}  // namespace qh
