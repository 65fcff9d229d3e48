#pragma once
// The nanoseconds of a file's modification time, which each system keeps under its own name.
#include <sys/stat.h>

#include <cstdint>

namespace qh {

inline std::int64_t mtimeNanos(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec.tv_nsec;
#else
    return st.st_mtim.tv_nsec;
#endif
}

}  // namespace qh
