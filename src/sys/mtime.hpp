#pragma once
// The nanoseconds of a file's modification time, which each system keeps under its own name.
#include <sys/stat.h>

#include <cstdint>

namespace qh {

std::int64_t mtimeNanos(const struct stat& st);

}  // namespace qh
