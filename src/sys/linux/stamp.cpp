// statx in place of fstat: the same one call, and it also gives the birth time on the volumes
// that keep one (ext4 with large inodes, XFS, Btrfs, tmpfs from 5.x).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>

#include "sys/platform.hpp"
#include "sys/stamp.hpp"

namespace qh {

namespace {

// Kernels before 4.11 lack statx (ENOSYS), and the seccomp profiles of older container runtimes
// refuse a call they do not know with EPERM, which statx of an open descriptor cannot mean
// otherwise. Once seen, fstat is used from then on.
std::atomic<bool> statxRefused{false};

Timestamp fromStatx(const struct statx_timestamp& t) {
    return {t.tv_sec, t.tv_nsec};
}

}  // namespace

int stampInOneCall(int fd, FileStamp& out) {
    if (statxRefused.load(std::memory_order_relaxed))
        return ENOSYS;
    struct statx sx {};
    constexpr unsigned wanted = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, wanted, &sx) != 0) {
        if (errno == ENOSYS || errno == EPERM) {
            statxRefused.store(true, std::memory_order_relaxed);
            return ENOSYS;
        }
        return errno;
    }
    out.mode = sx.stx_mode;
    // As fstat would give it, so that a tag does not depend on which call made it.
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    out.size = sx.stx_size;
    out.modified = fromStatx(sx.stx_mtime);
    out.changed = fromStatx(sx.stx_ctime);
    out.hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    out.born = out.hasBirth ? fromStatx(sx.stx_btime) : Timestamp{};
    return 0;
}

}  // namespace qh
