// What macOS and its C library spell only their own way, with no general form to fall back to.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <sys/syslimits.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/allocator.hpp"
#include "sys/platform.hpp"
#include "sys/sendfile.hpp"
#include "sys/stamp.hpp"

namespace qh {

std::string describeErrno(int err) {
    // XSI strerror_r: nonzero for an unknown number, although it still writes
    // "Unknown error: N" into the buffer.
    char buf[256];
    if (::strerror_r(err, buf, sizeof buf) != 0)
        return {};
    return buf;
}

// XNU's fstat fills the birth time where the volume keeps one and zeroes it elsewhere
// (vn_stat). Its generation number, st_gen, reads 0 for anyone but the superuser, which this
// per-user service never is, so it is not taken.
void readStatTimes(const struct stat& st, FileStamp& out) {
    out.modified = {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
    out.changed = {st.st_ctimespec.tv_sec, st.st_ctimespec.tv_nsec};
    out.born = {st.st_birthtimespec.tv_sec, st.st_birthtimespec.tv_nsec};
    out.hasBirth = out.born != Timestamp{};
}

// The system allocator returns freed memory on its own schedule; it has nothing to tune here.
void tuneAllocator() {}

SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length) {
    constexpr int noFlags = 0;
    off_t len = static_cast<off_t>(boundedChunk(length));
    int rc = ::sendfile(fd, sock, static_cast<off_t>(offset), &len, nullptr, noFlags);
    // Darwin reports a partial send together with EAGAIN; the bytes did go out.
    if (rc < 0 && len == 0)
        return {0, errno};
    return {static_cast<std::uint64_t>(len), 0};
}

// sendfile takes no MSG_NOSIGNAL; the socket itself is told.
void keepSigpipeAway(int fd) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}

// POLLHUP is the input's end, a reset included; a reset leaves its error on the socket.
const short inputEndedEvent = POLLHUP;
const short bothEndedEvent = 0;

rlim_t descriptorCeiling(rlim_t hard) {
    // Before macOS 11, setrlimit refused a soft limit above the per-process ceiling, even
    // under an unlimited hard limit; later kernels take it and enforce the smaller of the two
    // (XNU's dosetrlimit). Asking for no more than the ceiling works on both.
    rlim_t ceiling = OPEN_MAX;
    int perProcess = 0;
    std::size_t len = sizeof perProcess;
    if (::sysctlbyname("kern.maxfilesperproc", &perProcess, &len, nullptr, 0) == 0 &&
        perProcess > 0)
        ceiling = static_cast<rlim_t>(perProcess);
    return std::min(hard, ceiling);
}

// macOS's own terminating signal, SIGEMT, ends the process with a core image, as SIGQUIT does:
// it keeps its default. Nothing else of its own needs ignoring.
void ignoreOwnSignals() {}

}  // namespace qh
