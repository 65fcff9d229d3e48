#pragma once
// The numbers of the wire contract (docs/API.md) that more than one unit of the layer uses,
// or that the tests probe.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qh {

// A request line and header block of up to 1 MiB, with 4 KiB of slack; a larger one is
// answered 431. Trailers get the same budget.
inline constexpr std::size_t headerLimit = std::size_t{1048576} + 4096;
// A chunk-size line with its extensions: a few KiB, as common servers allow.
inline constexpr std::size_t chunkLineLimit = 4096;
// An unread body up to this size (counted as it comes over the wire, chunk framing included)
// is read and dropped after the reply to keep the connection; beyond it, closing is cheaper
// than reading.
inline constexpr std::uint64_t drainLimit = std::uint64_t{256} * 1024;
// A handler's reply body up to this size is measured and sent with a Content-Length; a
// larger one without a length goes out chunked (or close-delimited on HTTP/1.0).
inline constexpr std::size_t smallBodyLimit = 2048;

// A request whose header block or body stops arriving fails after this long without a byte
// of it (nginx's client_body_timeout is the model). A kept-alive connection with no request
// begun has no limit: clients reuse idle connections, and a close that races a reuse would
// fail the request sent on it.
inline constexpr std::chrono::seconds requestIdleLimit{60};

}  // namespace qh
