// Linux's file calls that save work: a descriptor that only names a directory needs no
// permission on it (O_PATH), a file can be made without a name (O_TMPFILE), and data can be
// copied in the kernel (copy_file_range).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/platform.hpp"

namespace qh {

const int dirOnlyFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openLinkableNamelessInOneCall(int dir, mode_t mode, int& fd) {
    do {
        fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return 0;
    // Some file systems cannot make one; the named form serves them.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
        return ENOSYS;
    return errno;
}

// The same for a file that only this process reads and writes.
int openNamelessInOneCall(int dir, int& fd) {
    return openLinkableNamelessInOneCall(dir, 0600, fd);
}

// Through /proc first: linking a descriptor itself (AT_EMPTY_PATH) asks for a capability a
// user's service does not have; the link that /proc shows is followed without one.
int linkNamelessAt(int fd, int dir, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int viaProc = errno;
    if (viaProc != ENOENT && viaProc != EACCES && viaProc != EPERM)
        return viaProc;
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
        return 0;
    return viaProc;
}

std::uint64_t copyInKernel(int from, int to, std::uint64_t length) {
    std::uint64_t done = 0;
    while (done < length) {
        loff_t in = static_cast<loff_t>(done);
        ssize_t n = ::copy_file_range(from, &in, to, nullptr, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

}  // namespace qh
