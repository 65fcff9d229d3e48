// With TCP_NODELAY on, a reply's head sent alone leaves as a segment of its own; held back
// with MSG_MORE it shares the first segment with the file's bytes.
#include <sys/socket.h>

#include "sys/platform.hpp"
#include "sys/sendfile.hpp"

namespace qh {

SendResult sendHeadWithFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length) {
    return sendHeadThenFile(sock, head, fd, offset, length, MSG_MORE);
}

}  // namespace qh
