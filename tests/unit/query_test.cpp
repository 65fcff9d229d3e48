/*
 * Feeds raw query strings and percent-encoded paths to the parser and compares the decoded results
 * whole. A query is split into pieces, and each key collects its values in the order they came.
 * The two decoders fail differently: a bad escape costs a query only the piece holding it, while a
 * path with one yields no value at all. A "+" becomes a space in a query but stays as it is in a
 * path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/query.hpp"

namespace {

using namespace std::string_literals;

TEST(Query, Table) {
    struct Case {
        std::string raw;
        // Maps are compared whole, so a piece that should have been dropped fails the case even
        // when the expected keys are right.
        qh::Query want;
    };
    // Rows with a NUL use the "s" suffix, since a plain literal would end at the NUL when
    // converted to a string.
    const Case cases[] = {
        {"", {}},
        {"path=a", {{"path", {"a"}}}},
        {"path=a&path=b", {{"path", {"a", "b"}}}},
        {"path=a;b", {}},
        {"path=a;b&x=1", {{"x", {"1"}}}},
        {"path=%zz&path=c", {{"path", {"c"}}}},
        {"path=a+b", {{"path", {"a b"}}}},
        {"path=%2Fx%2fy%20z%2B", {{"path", {"/x/y z+"}}}},
        {"path=a%00b", {{"path", {"a\0b"s}}}},
        {"path=%ff%C3%A9", {{"path", {"\xff\xc3\xa9"}}}},
        {"%70ath=1&p%61th=2", {{"path", {"1", "2"}}}},
        {"a+b=c", {{"a b", {"c"}}}},
        // A key without "=" has an empty value; only the first "=" splits.
        {"flag", {{"flag", {""}}}},
        {"k=", {{"k", {""}}}},
        {"=v", {{"", {"v"}}}},
        {"k=a=b", {{"k", {"a=b"}}}},
        {"k=%3D", {{"k", {"="}}}},
        // Empty pieces are skipped; a "#" is ordinary.
        {"&&k=1&&", {{"k", {"1"}}}},
        {"k=a#b", {{"k", {"a#b"}}}},
        // A bad escape in either half drops the piece, including a "%" at the very end.
        {"k=%", {}},
        {"k=%4", {}},
        {"k=%4g", {}},
        {"%zz=v&k=%41", {{"k", {"A"}}}},
        {"k%=v", {}},
        {"k=ok&k=%&k=also", {{"k", {"ok", "also"}}}},
        // Only a literal ";" drops a piece; an encoded one is data.
        {"k=%3B", {{"k", {";"}}}},
        {"k;=x&j=%3b", {{"j", {";"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(qh::parseQuery(c.raw), c.want);
    }
}

// The first piece is written before the loop, hence the start at 1: three pieces give
// "path=a&x=1&x=1".
std::string piecesQuery(std::size_t pieces) {
    std::string q = "path=a";
    for (std::size_t i = 1; i < pieces; ++i)
        q += "&x=1";
    return q;
}

TEST(Query, PieceLimit) {
    constexpr std::size_t limit = qh::maxQueryPieces;
    const qh::Query atLimit = qh::parseQuery(piecesQuery(limit));
    EXPECT_EQ(qh::firstValue(atLimit, "path"), "a");
    // One piece went to "path", so the rest are values of "x".
    EXPECT_EQ(atLimit.at("x").size(), limit - 1);

    // One piece too many empties the whole result, even "path", which came first.
    EXPECT_TRUE(qh::parseQuery(piecesQuery(limit + 1)).empty());
    // Empty pieces count too.
    EXPECT_TRUE(qh::parseQuery("path=a" + std::string(limit, '&')).empty());
    // With a limit of 3, "path=a&&" splits into "path=a" and two empty pieces, exactly the limit;
    // one more "&" goes over it.
    EXPECT_FALSE(qh::parseQuery("path=a" + std::string(limit - 1, '&')).empty());
}

TEST(Query, FirstValue) {
    const qh::Query q = qh::parseQuery("path=&path=later&x=1&x=2");
    EXPECT_EQ(qh::firstValue(q, "path"), "");  // a later non-empty value does not count
    EXPECT_EQ(qh::firstValue(q, "x"), "1");
    // A missing key and an empty first value both give "", so callers needing the difference must
    // look in the map.
    EXPECT_EQ(qh::firstValue(q, "missing"), "");
}

TEST(DecodePath, Table) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // Empty input decodes to an empty string, which is a value and not the nullopt of a bad
    // escape.
    const Case cases[] = {
        {"/file", "/file"},         {"/%66ile", "/file"},  {"/a+b", "/a+b"},
        {"/a%2Bb%2fc", "/a+b/c"},   {"/x%00y", "/x\0y"s},  {"/%e2%82%AC", "/\xe2\x82\xac"},
        {"/%ff", "/\xff"},          {"/%25", "/%"},        {"", ""},
        {"/%", std::nullopt},       {"/%4", std::nullopt}, {"/%g0", std::nullopt},
        {"/ok/%zz/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qh::decodePath(c.in), c.want);
    }
}

}  // namespace
