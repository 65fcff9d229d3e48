// What Linux and its C library spell only their own way, with no general form to fall back
// to: every Linux build takes these, the generic one included.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "sys/allocator.hpp"
#include "sys/platform.hpp"
#include "sys/sendfile.hpp"
#include "sys/stamp.hpp"

namespace qh {

#if __GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32)
std::string describeErrno(int err) {
    // strerrordesc_np returns static text and null for unknown numbers, so it is thread-safe
    // and needs no guessing at an "Unknown error N" text.
    const char* text = ::strerrordesc_np(err);
    return text ? std::string(text) : std::string();
}
#else
std::string describeErrno(int err) {
    // The GNU strerror_r formats unknown numbers as "Unknown error N" instead of failing.
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return {};
    return text;
}
#endif

// Where statx cannot be used; a plain stat holds no birth time on Linux.
void readStatTimes(const struct stat& st, FileStamp& out) {
    out.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    out.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// glibc hands a thread's free heap top back to the system once it reaches the trim threshold,
// keeping only the top pad, and both default to 128 KiB. After a burst of connections has
// grown a loop thread's heap, a reply buffer allocated and freed at the top then crosses the
// threshold each time: a madvise on the free and page faults on the next allocation, request
// after request (a tenth of small-file throughput was lost that way). A threshold well above
// the pad leaves room to breathe; memory is still returned once half a megabyte is free.
void tuneAllocator() {
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

SendResult sendFileChunk(int sock, int fd, std::uint64_t offset, std::uint64_t length) {
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(sock, fd, &off, static_cast<size_t>(boundedChunk(length)));
    if (n < 0)
        return {0, errno};
    return {static_cast<std::uint64_t>(n), 0};
}

// sendfile takes no flags; Linux has no per-socket setting, and the process ignores SIGPIPE.
void keepSigpipeAway(int) {}

// Linux tells an input that ended (POLLRDHUP) from a connection closed both ways, which while
// we still hold our side means a reset (POLLHUP).
const short inputEndedEvent = POLLRDHUP;
const short bothEndedEvent = POLLHUP;

rlim_t descriptorCeiling(rlim_t hard) {
    return hard;
}

void ignoreOwnSignals() {
    ignoreIfDefault(SIGPWR);
#if defined(SIGSTKFLT)  // not on every architecture
    ignoreIfDefault(SIGSTKFLT);
#endif
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        ignoreIfDefault(signo);
}

}  // namespace qh
