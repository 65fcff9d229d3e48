// XNU declares SO_ACCEPTCONN but its getsockopt has no case for it (ENOPROTOOPT), so asking
// the socket option would call every socket "not listening". The kernel's description of the
// descriptor carries the socket's options instead, SO_ACCEPTCONN among them.
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/platform.hpp"

namespace qh {

Listening socketListening(int fd) {
    struct socket_fdinfo info {};
    const int got = proc_pidfdinfo(getpid(), fd, PROC_PIDFDSOCKETINFO, &info, sizeof info);
    if (got != static_cast<int>(sizeof info))
        return Listening::unknown;
    return (info.psi.soi_options & SO_ACCEPTCONN) != 0 ? Listening::yes : Listening::no;
}

}  // namespace qh
