/*
 * Sends a reply's bytes and sorts each outcome into progress, a wait or a failure. sendHeadAndFile
 * goes through the platform's sendHeadWithFile, which in the general build leads back to
 * sendHeadThenFile here. Views shrink as their bytes leave, but file progress is only returned, so
 * the caller must move offset and length on itself.
 */
#include "sys/sendfile.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

namespace {

// Bounded so one call cannot monopolise a loop thread on a fast local peer.
constexpr std::uint64_t maxBytesPerCall = std::uint64_t{4} << 20;  // 4 MiB

// Sends what it can of head without waiting; false with errno set when nothing could go.
bool sendSome(int sock, std::string_view& head, int flags) {
    const ssize_t n = ::send(sock, head.data(), head.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        return false;
    head.remove_prefix(static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// A length of 10 MiB gives 4 MiB; a shorter one than that passes unchanged.
std::uint64_t boundedChunk(std::uint64_t length) {
    return std::min(length, maxBytesPerCall);
}

SendResult sendHeadThenFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                            std::uint64_t length, int flags) {
    if (!head.empty()) {
        if (!sendSome(sock, head, flags))
            return {0, errno};
        // File bytes must not overtake the rest of the head, so a head sent in part ends the call
        // here.
        if (!head.empty())
            return {0, EAGAIN};
    }
    return sendFileChunk(sock, fd, offset, length);
}

Result<std::uint64_t> sendHeadAndFile(int sock, std::string_view& head, int fd,
                                      std::uint64_t offset, std::uint64_t length) {
    for (;;) {
        const std::size_t headBefore = head.size();
        const SendResult r = sendHeadWithFile(sock, head, fd, offset, length);
        // Progress is looked at before the error: if 200 of a 300-byte head went, the result is
        // {0, EAGAIN}, yet this returns ok(0) with 100 bytes left in head.
        if (r.sent > 0 || head.size() != headBefore)
            return Result<std::uint64_t>::ok(r.sent);
        if (r.err == EINTR)
            continue;
        if (r.err == EAGAIN || r.err == EWOULDBLOCK)
            return Result<std::uint64_t>::ok(0);
        if (r.err == 0)
            return Result<std::uint64_t>::fail(Error{"sendfile: the file ended before its length"});
        return Result<std::uint64_t>::fail(
            Error{"sendfile: " + errnoReason(r.err), "sendfile", "", r.err});
    }
}

MaybeError sendAvailable(int sock, std::string_view& a, std::string_view& b, int flags) {
    std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                             iovec{const_cast<char*>(b.data()), b.size()}};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = b.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(sock, &m, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        const int err = errno;
        // An interrupted call counts as a full socket: both views stay as they were, so the same
        // call can be made again.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return std::nullopt;
        return Error{"send: " + errnoReason(err), "send", "", err};
    }
    const auto sent = static_cast<std::size_t>(n);
    // The count covers both buffers: with 100 bytes in a, 50 in b and 120 sent, a loses 100 and b
    // loses 20.
    const std::size_t fromA = std::min(sent, a.size());
    a.remove_prefix(fromA);
    b.remove_prefix(sent - fromA);
    return std::nullopt;
}

}  // namespace qh
