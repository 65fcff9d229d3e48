#pragma once
// What a file's validators are made from: which file it is and when it changed, read from an
// open descriptor in one call. Each system keeps these under names of its own.
#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <string_view>

#include "sys/error.hpp"

namespace qh {

// A point in time as the file system records it: seconds since the epoch and nanoseconds.
struct Timestamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

struct FileStamp {
    mode_t mode = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    Timestamp modified;  // mtime: anyone who may write the file may also set it to any value
    Timestamp changed;   // ctime: set by the system to its clock on every change, never by hand
    Timestamp born;      // the birth time, where the volume keeps one (hasBirth)
    bool hasBirth = false;
};

// The stamp of an open file: statx on Linux, which also gives the birth time where the volume
// keeps one, in the same call that fstat would be; fstat elsewhere. "fstat shown: reason".
Result<FileStamp> stampOpen(int fd, std::string_view shown);

}  // namespace qh
