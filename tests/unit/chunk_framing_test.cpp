/*
 * Runs checkChunkFraming over a table of chunked-body fragments, finished and unfinished, and
 * compares each verdict with the expected one, so both limits are tested at their last accepted
 * byte and the first one past it.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/chunk_framing.hpp"

namespace {

using qh::ChunkFraming;

TEST(ChunkFraming, Table) {
    // Small limits, so each boundary is a few bytes long: a line of 8, trailers of 16.
    struct Case {
        std::string what, pending;
        ChunkFraming want;
    };
    // The line limit leaves out the line's own CRLF: "1;abcdef" is exactly 8 bytes and passes, a
    // ninth fails even before any CR arrives. The trailer limit counts every byte after the last
    // chunk's line, CRLFs and the closing empty line included: "X: 123456789" is 12, plus 2 and 2
    // makes 16.
    const Case cases[] = {
        {"nothing yet", "", ChunkFraming::ok},
        {"a short line, unfinished", "1f;a=", ChunkFraming::ok},
        {"a line at the limit, unfinished", "1;abcdef", ChunkFraming::ok},
        {"a line at the limit, its CR arrived", "1;abcdef\r", ChunkFraming::ok},
        {"a line past the limit, unfinished", "1;abcdefg", ChunkFraming::lineTooLong},
        {"a line past the limit, finished", "1;abcdefg\r\nx\r\n", ChunkFraming::lineTooLong},
        {"leading zeros past the limit", "000000001", ChunkFraming::lineTooLong},
        {"a finished line at the limit, then body", "1;abcdef\r\n" + std::string(100, 'x'),
         ChunkFraming::ok},
        {"the previous chunk's CRLF is not counted", "\r\n1;abcdef", ChunkFraming::ok},
        {"a bare LF does not end the line", "1\n" + std::string(7, 'x'), ChunkFraming::lineTooLong},
        {"last chunk, no trailers", "0\r\n\r\n", ChunkFraming::ok},
        {"last chunk, trailers coming", "0\r\nX: 1234567", ChunkFraming::ok},
        {"last chunk with zeros and an extension", "000;e=1\r\nX: 1\r\n\r\n", ChunkFraming::ok},
        {"trailers at the limit", "0\r\nX: 123456789\r\n\r\n", ChunkFraming::ok},
        {"trailers past the limit", "0\r\nX: 1234567890\r\n\r\n", ChunkFraming::trailersTooLarge},
        {"trailers past the limit, unfinished", "0\r\n" + std::string(17, 'x'),
         ChunkFraming::trailersTooLarge},
        {"many short trailer lines", "0\r\nA: 1\r\nB: 2\r\nC: 3\r\n",
         ChunkFraming::trailersTooLarge},
        {"a nonzero chunk is not the last", "10\r\n" + std::string(100, 'x'), ChunkFraming::ok},
    };
    for (const Case& c : cases) {
        // Names the case in a failure, since the compared verdicts alone would not tell which row
        // broke.
        SCOPED_TRACE(c.what);
        // The line limit comes first, then the trailer limit; swapped, the 9-byte lines would
        // pass.
        EXPECT_EQ(qh::checkChunkFraming(c.pending, 8, 16), c.want);
    }
}

}  // namespace
