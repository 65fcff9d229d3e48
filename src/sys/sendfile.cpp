#include "sys/sendfile.hpp"

#include <cerrno>

#if defined(__linux__)
#include <sys/sendfile.h>
#else
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#endif

namespace qh {

SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length) {
    // Bounded so one call cannot monopolise a loop thread on a fast local peer.
    constexpr std::uint64_t maxChunk = 4u << 20;
    std::uint64_t want = length < maxChunk ? length : maxChunk;
#if defined(__linux__)
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(want));
    if (n < 0) return {0, errno};
    return {static_cast<std::uint64_t>(n), 0};
#else
    off_t len = static_cast<off_t>(want);
    int rc = ::sendfile(fd, sock, static_cast<off_t>(offset), &len, nullptr, 0);
    // Darwin reports a partial send together with EAGAIN; the bytes did go out.
    if (rc < 0 && len == 0) return {0, errno};
    return {static_cast<std::uint64_t>(len), 0};
#endif
}

}  // namespace qh
