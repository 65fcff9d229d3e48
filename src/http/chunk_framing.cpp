#include "http/chunk_framing.hpp"

namespace qh {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A last-chunk line: one or more zeros, then no other hexadecimal digit.
bool isLastChunkLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '0')
        ++i;
    return i > 0 && (i == line.size() || !isHexDigit(line[i]));
}

}  // namespace

ChunkFraming checkChunkFraming(std::string_view pending, std::size_t lineLimit,
                               std::size_t trailerLimit) {
    if (pending.starts_with("\r\n"))
        pending.remove_prefix(2);
    // Lines end with CRLF only, as the parser reads them: a bare LF does not end one.
    const std::size_t eol = pending.find("\r\n");
    if (eol == std::string_view::npos) {
        std::size_t sofar = pending.size();
        if (pending.ends_with('\r'))
            --sofar;
        return sofar > lineLimit ? ChunkFraming::lineTooLong : ChunkFraming::ok;
    }
    const std::string_view line = pending.substr(0, eol);
    if (line.size() > lineLimit)
        return ChunkFraming::lineTooLong;
    if (!isLastChunkLine(line))
        return ChunkFraming::ok;
    // The trailer section runs to the first empty line; with no trailer fields it is that
    // empty line alone.
    const std::string_view trailers = pending.substr(eol + 2);
    std::size_t size = trailers.size();
    if (trailers.starts_with("\r\n")) {
        size = 2;
    } else if (const std::size_t end = trailers.find("\r\n\r\n"); end != std::string_view::npos) {
        size = end + 4;
    }
    return size > trailerLimit ? ChunkFraming::trailersTooLarge : ChunkFraming::ok;
}

}  // namespace qh
