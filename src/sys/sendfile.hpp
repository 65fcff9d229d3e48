#pragma once
#include <cstdint>
#include <string_view>

namespace qh {

struct SendResult {
    std::uint64_t sent = 0;
    int err = 0;  // errno when nothing was sent; 0 with nothing sent means the file ended
};

// Copies up to `length` bytes of file `fd` from `offset` to the socket in the kernel, with
// `head` (a reply's header, or nothing) sent ahead of the file's bytes and sharing
// their first segment: Linux holds it back with MSG_MORE, macOS hands it to sendfile as its
// header vector, a generic build sends it on its own. `head` loses what was sent and the
// result counts file bytes only, so progress shows in either; with neither, EAGAIN means
// wait until the socket can take more.
SendResult sendHeadAndFile(int sock, std::string_view& head, int fd, std::uint64_t offset,
                           std::uint64_t length);

// Sends what the socket takes at once of a and then b, without waiting and without a signal
// for a peer that has gone, and advances the views past what went. 0 when the connection is
// still good (a socket that took nothing included), else the errno of its failure.
int sendAvailable(int sock, std::string_view& a, std::string_view& b, int flags = 0);

}  // namespace qh
