#pragma once
// The file endpoints' numbers that more than one unit uses, or that the tests probe.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qh {

// The largest body /write and /reflect take (200 MiB); one byte more fails the request.
inline constexpr std::int64_t maxBodySize = 209715200;
// /write reads a body into batches of this size and stores each in one hand-off to the pool.
// A body announced to fit one batch is read whole before its file is opened (unless it pauses
// on the way); a longer one opens its file first and streams. Neither takes its name's turn
// before its body is whole.
inline constexpr std::size_t writeBatch = std::size_t{1} << 20;
// Directories the endpoints make, less the process's umask.
inline constexpr mode_t newDirMode = 0755;
// Up to this size /file reads a file whole and sends it with its header in one write.
inline constexpr std::uint64_t wholeReadLimit = std::uint64_t{16} * 1024;

}  // namespace qh
