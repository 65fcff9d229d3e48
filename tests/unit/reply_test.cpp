/*
 * Checks the three decisions behind the head of an HTTP reply: how the body's end is marked, which
 * Connection field is sent, and the exact bytes written. The body plan gives a framing and whether
 * the connection must close after the reply. The head writer takes a framing and a Connection
 * choice as inputs, which the tests here set by hand, so each function is checked apart from the
 * others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "http/limits.hpp"
#include "http/reply.hpp"

namespace {

using qh::BodyFraming;
using qh::ConnectionField;

// Passed in rather than read from a clock, so the expected heads can be compared byte for byte.
constexpr std::string_view date = "Thu, 01 Jan 2026 00:00:00 GMT";

TEST(PlanBody, Table) {
    struct Case {
        int status;
        bool hasLength, head, http10;
        std::optional<std::size_t> length;
        BodyFraming framing;
        bool closes;
    };
    // The limit is inclusive: a body of exactly this size gets a length, and one byte more makes
    // it chunked.
    const std::size_t small = qh::smallBodyLimit;
    // HTTP/1.0 has no chunked coding, so a larger body there is ended by closing the connection,
    // the one row where closes is true. A HEAD reply gets a length even above the limit, as no
    // body follows it. A length already given, an unknown length, and the statuses 204 and 304 all
    // leave the framing as given.
    const Case cases[] = {
        {200, false, false, false, small, BodyFraming::length, false},
        {200, false, false, false, small + 1, BodyFraming::chunked, false},
        {200, false, true, false, small + 1, BodyFraming::length, false},
        {200, false, false, true, small, BodyFraming::length, false},
        {200, false, false, true, small + 1, BodyFraming::asGiven, true},
        {200, true, false, false, small + 1, BodyFraming::asGiven, false},
        {200, false, false, false, std::nullopt, BodyFraming::asGiven, false},
        {204, false, false, false, 0, BodyFraming::asGiven, false},
        {304, false, false, true, small + 1, BodyFraming::asGiven, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " len " << c.length.value_or(0) << " head "
                                        << c.head << " http10 " << c.http10);
        const qh::BodyPlan plan = qh::planBody(c.status, c.hasLength, c.head, c.http10, c.length);
        EXPECT_EQ(plan.framing, c.framing);
        EXPECT_EQ(plan.closes, c.closes);
    }
}

TEST(ConnectionField, Table) {
    // The field is sent only where the outcome differs from the version's default: HTTP/1.1 keeps
    // the connection open unless told "close", and HTTP/1.0 closes it unless told "keep-alive".
    // The second argument selects HTTP/1.0.
    EXPECT_EQ(qh::connectionField(true, false), ConnectionField::none);
    EXPECT_EQ(qh::connectionField(false, false), ConnectionField::close);
    EXPECT_EQ(qh::connectionField(true, true), ConnectionField::keepAlive);
    EXPECT_EQ(qh::connectionField(false, true), ConnectionField::none);
}

TEST(AppendReplyHead, Table) {
    // Added in this order; Connection and Transfer-Encoding are the layer's to write.
    const std::pair<const char*, const char*> added[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"Vary", "Origin"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Vary", "Accept"},
        {"Connection", "close"},
        {"Transfer-Encoding", "gzip"}};
    // Vary is added twice with other fields around it, so sorting by key must still leave Origin
    // ahead of Accept.
    qh::Headers mixed;
    for (const auto& [key, value] : added)
        mixed.add(qh::HeaderKey::anyCase(key), value);
    qh::Headers withLength;
    withLength.set("Content-Length", "0");
    // A Date already among the headers wins, and the one passed to the call is then not written.
    qh::Headers withDate;
    withDate.set("Date", "yesterday");
    struct Case {
        const char* name;
        qh::ReplyHead head;
        // A reference to one of the locals above, which must outlive the table.
        const qh::Headers& headers;
        std::string want;
    };
    // Content-Length is written from the head only under length framing, so the 0 in the chunked
    // row never shows. Under asGiven the handler's own length passes through for a 200 but is
    // dropped for a 204. The fields added by the layer follow the sorted ones.
    const Case cases[] = {
        {"sorted, a key's values in order, layer fields dropped, length added",
         {200, false, BodyFraming::length, 15, ConnectionField::none},
         mixed,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nVary: Origin\r\n"
         "Vary: Accept\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 15\r\n"
         "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n"},
        {"chunked and closing",
         {500, false, BodyFraming::chunked, 0, ConnectionField::close},
         withDate,
         "HTTP/1.1 500 Internal Server Error\r\nDate: yesterday\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.0 kept alive",
         {200, true, BodyFraming::asGiven, 0, ConnectionField::keepAlive},
         withLength,
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"no body: the handler's length is dropped",
         {204, false, BodyFraming::asGiven, 0, ConnectionField::none},
         withLength,
         "HTTP/1.1 204 No Content\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n"},
        {"an unknown status has an empty reason",
         {299, false, BodyFraming::asGiven, 0, ConnectionField::none},
         withDate,
         "HTTP/1.1 299 \r\nDate: yesterday\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text already in the buffer must survive, since the head is appended and does not replace
        // it.
        std::string out = "kept|";
        qh::appendReplyHead(out, c.head, c.headers, date);
        EXPECT_EQ(out, "kept|" + c.want);
    }
}

}  // namespace
