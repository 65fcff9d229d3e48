#pragma once
// Whether this build takes Linux's fast system calls: openat2, O_PATH with /proc/self/fd,
// MSG_MORE, sync_file_range, accept4 and SOCK_CLOEXEC, O_TMPFILE and copy_file_range. A
// generic build (QH_GENERIC) leaves them out, so that the general code, which a Mac takes
// wherever it has no twin of its own, runs and is tested here as well.
#if defined(__linux__) && !defined(QH_GENERIC)
#define QH_LINUX_FAST_PATHS 1
#else
#define QH_LINUX_FAST_PATHS 0
#endif
