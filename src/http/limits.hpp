#pragma once
// The numbers of the wire contract (docs/API.md) that more than one unit of the layer uses.
#include <cstddef>

namespace qh {

// A request line and header block of up to 1 MiB, with 4 KiB of slack; a larger one is
// answered 431. Trailers get the same budget.
inline constexpr std::size_t headerLimit = std::size_t{1048576} + 4096;
// A chunk-size line with its extensions: a few KiB, as common servers allow.
inline constexpr std::size_t chunkLineLimit = 4096;
// A handler's reply body up to this size is measured and sent with a Content-Length; a
// larger one without a length goes out chunked (or close-delimited on HTTP/1.0).
inline constexpr std::size_t smallBodyLimit = 2048;

}  // namespace qh
