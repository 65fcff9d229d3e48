// Linux flushes with fsync, and can start a range's writeback early without waiting for it
// (sync_file_range), so that the flush before a rename finds little left to do.
#include <fcntl.h>

#include <cstdint>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

int flushFile(int fd) {
    return fsyncRetrying(fd);
}

void startWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                      SYNC_FILE_RANGE_WRITE);
}

}  // namespace qh
