// fsync on macOS stops at the drive's cache, which may write the rename that follows before
// the body. A barrier keeps the body ahead of every later write, which is what a replace needs
// (old or new body, never a mix), at about fsync's cost; F_FULLFSYNC would empty the drive's
// whole cache on every write. Only APFS and HFS+ have the barrier: on FAT, exFAT, UDF or a
// network volume F_FULLFSYNC is next, which orders the body ahead of the rename by emptying
// the cache, and plain fsync, which orders nothing, comes last.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "sys/fs.hpp"
#include "sys/platform.hpp"

namespace qh {

namespace {

// One fcntl flush request: 0 when done, -1 when the volume has no such request (ENOTSUP, or a
// request it does not know), else the flush's own failure, an I/O error among them.
int flushRequest(int fd, int request) {
    for (;;) {
        if (::fcntl(fd, request) == 0)
            return 0;
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL)
            return -1;
        return err;
    }
}

}  // namespace

int flushFile(int fd) {
    for (const int request : {F_BARRIERFSYNC, F_FULLFSYNC}) {
        const int r = flushRequest(fd, request);
        if (r >= 0)
            return r;
    }
    return fsyncRetrying(fd);
}

// macOS has no call that starts a range's writeback without waiting for it.
void startWriteback(int, std::uint64_t, std::uint64_t) {}

}  // namespace qh
