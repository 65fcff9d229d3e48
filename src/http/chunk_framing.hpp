#pragma once
// Bounds on the parts of a chunked body that are not body bytes: a chunk-size line with its
// extensions, and the trailer section after the last chunk. The parser underneath buffers
// each of them whole before it looks at it, so without a bound a client could make one
// connection buffer as much as it cares to send.
#include <cstddef>
#include <string_view>

namespace qh {

enum class ChunkFraming { ok, lineTooLong, trailersTooLarge };

// Judges `pending`, the bytes buffered but not yet parsed while the parser stands between two
// chunks (at a chunk-size line, or after the last chunk at the trailer section). A line
// longer than lineLimit (its CRLF and the CRLF that ends the previous chunk not counted) is
// too long, whether or not it has ended yet; a trailer section longer than trailerLimit (its
// closing empty line counted) is too large. Anything else is left to the parser.
ChunkFraming checkChunkFraming(std::string_view pending, std::size_t lineLimit,
                               std::size_t trailerLimit);

}  // namespace qh
