#include "sys/sendfile.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>

#include "sys/platform.hpp"

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

namespace qh {

namespace {

// Bounded so one call cannot monopolise a loop thread on a fast local peer.
constexpr std::uint64_t maxBytesPerCall = std::uint64_t{4} << 20;  // 4 MiB

std::uint64_t chunkOf(std::uint64_t length) { return length < maxBytesPerCall ? length : maxBytesPerCall; }

#if !defined(__APPLE__)
// Sends what it can of head without waiting; false with errno set when nothing could go.
bool sendSome(int sock, std::string_view& head, int flags) {
#if defined(MSG_NOSIGNAL)
    flags |= MSG_NOSIGNAL;
#endif
    const ssize_t n = ::send(sock, head.data(), head.size(), flags | MSG_DONTWAIT);
    if (n < 0) return false;
    head.remove_prefix(static_cast<std::size_t>(n));
    return true;
}
#endif

// Copies up to `length` bytes of file `fd` from `offset` to the socket in the kernel.
SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t want = chunkOf(length);
#if defined(__linux__)
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(want));
    if (n < 0) return {0, errno};
    return {static_cast<std::uint64_t>(n), 0};
#else
    constexpr int noFlags = 0;
    off_t len = static_cast<off_t>(want);
    int rc = ::sendfile(fd, sock, static_cast<off_t>(offset), &len, nullptr, noFlags);
    // Darwin reports a partial send together with EAGAIN; the bytes did go out.
    if (rc < 0 && len == 0) return {0, errno};
    return {static_cast<std::uint64_t>(len), 0};
#endif
}

}  // namespace

SendResult sendHeadAndFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                           std::uint64_t length) {
    if (head.empty()) return sendFileChunk(sock, fd, offset, length);
#if defined(__APPLE__)
    // The header vector's bytes count in len on the way in and on the way out, ahead of the
    // file's.
    constexpr int headerVectors = 1;
    constexpr int noTrailers = 0;
    constexpr int noFlags = 0;
    iovec iov{const_cast<char*>(head.data()), head.size()};
    sf_hdtr hdtr{&iov, headerVectors, nullptr, noTrailers};
    off_t len = static_cast<off_t>(head.size() + chunkOf(length));
    const int rc = ::sendfile(fd, sock, static_cast<off_t>(offset), &len, &hdtr, noFlags);
    const int err = rc < 0 ? errno : 0;
    auto sent = static_cast<std::uint64_t>(len);
    const std::uint64_t ofHead = sent < head.size() ? sent : head.size();
    head.remove_prefix(static_cast<std::size_t>(ofHead));
    sent -= ofHead;
    return {sent, sent == 0 && ofHead == 0 ? err : 0};
#else
    int flags = 0;
#if QH_LINUX_FAST_PATHS
    // With TCP_NODELAY on, a header sent alone leaves as a segment of its own; held back
    // with MSG_MORE it shares the first segment with the file's bytes.
    flags = MSG_MORE;
#endif
    if (!sendSome(sock, head, flags)) return {0, errno};
    if (!head.empty()) return {0, EAGAIN};
    return sendFileChunk(sock, fd, offset, length);
#endif
}

}  // namespace qh
