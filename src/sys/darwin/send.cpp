// macOS's sendfile takes a reply's head as its header vector, so head and file share the
// first segment in one call.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>

#include "sys/platform.hpp"
#include "sys/sendfile.hpp"

namespace qh {

SendResult sendHeadWithFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length) {
    if (head.empty())
        return sendFileChunk(sock, fd, offset, length);
    // The header vector's bytes count in len on the way in and on the way out, ahead of the
    // file's.
    constexpr int headerVectors = 1;
    constexpr int noTrailers = 0;
    constexpr int noFlags = 0;
    iovec iov{const_cast<char*>(head.data()), head.size()};
    sf_hdtr hdtr{&iov, headerVectors, nullptr, noTrailers};
    off_t len = static_cast<off_t>(head.size() + boundedChunk(length));
    const int rc = ::sendfile(fd, sock, static_cast<off_t>(offset), &len, &hdtr, noFlags);
    const int err = rc < 0 ? errno : 0;
    auto sent = static_cast<std::uint64_t>(len);
    const std::uint64_t ofHead = sent < head.size() ? sent : head.size();
    head.remove_prefix(static_cast<std::size_t>(ofHead));
    sent -= ofHead;
    return {sent, sent == 0 && ofHead == 0 ? err : 0};
}

}  // namespace qh
