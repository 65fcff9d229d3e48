#pragma once
#include <cstdint>

namespace qh {

struct SendResult {
    std::uint64_t sent = 0;
    int err = 0;  // errno when nothing was sent; 0 with nothing sent means the file ended
};

// Copies up to `length` bytes of file `fd` from `offset` to the socket in the kernel.
SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace qh
