// The general flush: fsync, whose promise is enough where the drive keeps no write of its own
// back; and no early start of the writeback, which few systems offer.
#include <cstdint>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

int flushFile(int fd) {
    return fsyncRetrying(fd);
}

void startWriteback(int, std::uint64_t, std::uint64_t) {}

}  // namespace qh
