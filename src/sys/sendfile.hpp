#pragma once
#include <cstdint>
#include <string_view>

#include "sys/error.hpp"

namespace qh {

// Copies up to `length` bytes of file `fd` from `offset` to the socket in the kernel, with
// `head` (a reply's header, or nothing) sent ahead of the file's bytes and sharing
// their first segment: Linux holds it back with MSG_MORE, macOS hands it to sendfile as its
// header vector, a generic build sends it on its own. `head` loses what was sent and the
// result counts file bytes only, so progress shows in either; with neither, the socket takes
// nothing for now: wait until it can take more. Fails when the connection has failed, or when
// the file ends before `length`.
Result<std::uint64_t> sendHeadAndFile(int sock, std::string_view& head, int fd,
                                      std::uint64_t offset, std::uint64_t length);

// Sends what the socket takes at once of a and then b, without waiting and without a signal
// for a peer that has gone, and advances the views past what went. Fails only when the
// connection has: a socket that took nothing is still good.
MaybeError sendAvailable(int sock, std::string_view& a, std::string_view& b, int flags = 0);

}  // namespace qh
