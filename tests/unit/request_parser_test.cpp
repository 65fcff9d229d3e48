// The request parser's field store: every field is found again with its exact bytes, whatever
// the lengths of its name and value, and the store starts empty for the next request.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "http/limits.hpp"
#include "http/request_parser.hpp"

namespace {

// Parses one request's header from the bytes with the store; the error Beast reported.
boost::system::error_code parseHeader(qh::RequestParser& p, const std::string& bytes) {
    p.header_limit(qh::headerLimit);
    boost::system::error_code ec;
    p.put(boost::asio::buffer(bytes), ec);
    return ec;
}

}  // namespace

// Lengths on either side of each point where a stored length takes another byte.
TEST(RequestParser, FieldsOfEveryLengthComeBackWhole) {
    const std::vector<std::size_t> lengths = {0, 1, 127, 128, 129, 16383, 16384, 16385, 700000};
    std::string head = "GET / HTTP/1.1\r\n";
    std::vector<std::pair<std::string, std::string>> sent;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string name(1, 'N');
        name += std::to_string(i);
        name += std::string(i % 2 ? lengths[i] % 4000 : 0, 'n');
        std::string value(lengths[i], static_cast<char>('a' + i));
        head += name + ": " + value + "\r\n";
        sent.emplace_back(name, value);
    }
    head += "\r\n";
    qh::RequestStore store;
    qh::RequestParser p(store);
    ASSERT_FALSE(parseHeader(p, head));
    ASSERT_TRUE(p.is_header_done());
    for (const auto& [name, value] : sent) {
        EXPECT_TRUE(p.hasField(name)) << name;
        EXPECT_EQ(p.field(name), value) << name;
    }
    EXPECT_FALSE(p.hasField("Absent"));
    EXPECT_EQ(p.field("Absent"), "");
}

TEST(RequestParser, LookupsIgnoreCaseAndTakeTheFirstValue) {
    qh::RequestStore store;
    qh::RequestParser p(store);
    ASSERT_FALSE(
        parseHeader(p,
                    "POST / HTTP/1.1\r\nhost: one\r\nHOST: two\r\nTransfer-Encoding: gzip\r\n"
                    "transfer-encoding: chunked\r\n\r\n"));
    EXPECT_EQ(p.field("Host"), "one");
    // Two fields name two codings: chunked is not alone.
    EXPECT_FALSE(p.chunkedAlone());
}

// A connection's next request sees none of the fields of the one before, however many it had.
TEST(RequestParser, NextRequestStartsWithoutTheFieldsBefore) {
    qh::RequestStore store;
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 20000; ++i)
        many += "a:b\r\n";
    many += "Origin: x\r\n\r\n";
    {
        qh::RequestParser p(store);
        ASSERT_FALSE(parseHeader(p, many));
        EXPECT_EQ(p.field("a"), "b");
        EXPECT_EQ(p.field("Origin"), "x");
    }
    qh::RequestParser p(store);
    ASSERT_FALSE(parseHeader(p, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_FALSE(p.hasField("a"));
    EXPECT_FALSE(p.hasField("Origin"));
    EXPECT_EQ(p.field("Host"), "h");
}
