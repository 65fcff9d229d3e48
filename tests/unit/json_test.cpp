/*
 * Pins the exact bytes of the JSON encoder, from single strings up to whole objects. The string
 * tests go through a small helper that collects what the appending call writes, and the object
 * tests compare the full encoded text. Both are tables of input and expected output, so a change
 * in escaping, number format or key order shows up as a failing row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http/json.hpp"

namespace {

// Starts from an empty string, so the result is exactly what one call appended, quotes included.
std::string jsonString(std::string_view s) {
    std::string out;
    qh::appendJSONString(out, s);
    return out;
}

TEST(Json, StringEscapes) {
    using namespace std::string_literals;
    struct Case {
        std::string in, want;
    };
    // The s suffix keeps bytes after an embedded NUL, where a plain literal would end. Some
    // literals are split because a hex escape takes every hex digit that follows: "\x82A" would
    // read as one escape, not as 0x82 and then A.
    const Case cases[] = {
        {"", R"("")"},
        {"plain text 0-9 ~!@#$%^*()_+{}[]|:;',./?`",
         R"("plain text 0-9 ~!@#$%^*()_+{}[]|:;',./?`")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1f\x0b\x1b"s, R"("\u0001\u001f\u000b\u001b")"},
        {"nul\0byte"s, R"("nul\u0000byte")"},
        {"/ and \x7f", "\"/ and \x7f\""},
        // Well-formed UTF-8 of every length passes unchanged.
        {"é€😀\xc2\x80\xef\xbf\xbd", "\"é€😀\xc2\x80\xef\xbf\xbd\""},
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
        {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},          // U+D7FF, just below the surrogates
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        // Each byte that does not begin a well-formed sequence becomes one \ufffd.
        {"\xff", R"("\ufffd")"},
        {"a\xfe\xff"
         "b",
         R"("a\ufffd\ufffdb")"},
        {"\x80", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong 3-byte
        {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong 4-byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
        {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        // Truncated sequences: the lead byte is replaced and decoding resumes right after it.
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xe2\x82"
         "A",
         R"("\ufffd\ufffdA")"},
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
        {"\xc3"
         "\xc3\xa9",
         "\"\\ufffd\xc3\xa9\""},
        {"\xe2\x82\xe2\x82\xac", "\"\\ufffd\\ufffd\xe2\x82\xac\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(jsonString(c.in), c.want);
    }
}

// The encoder must append: text already in the buffer stays unquoted and unescaped.
TEST(Json, AppendKeepsExistingContent) {
    std::string out = "prefix:";
    qh::appendJSONString(out, "x<");
    EXPECT_EQ(out, R"(prefix:"x\u003c")");
}

TEST(Json, ObjectShapes) {
    struct Case {
        qh::JsonObject obj;
        std::string want;
    };
    // The smallest 64-bit value has its own row because its magnitude does not fit the signed
    // type, so negating it before printing would overflow. The path and bytes row lists its keys
    // out of order and expects them sorted.
    const Case cases[] = {
        {{}, "{}"},
        {{{"error", std::string("open /x: permission denied")}},
         R"({"error":"open /x: permission denied"})"},
        {{{"path", std::string("/c/a.txt")}, {"bytes", std::int64_t{42}}},
         R"({"bytes":42,"path":"/c/a.txt"})"},
        {{{"ok", true}}, R"({"ok":true})"},
        {{{"ok", false}}, R"({"ok":false})"},
        {{{"n", std::int64_t{0}}}, R"({"n":0})"},
        {{{"n", std::numeric_limits<std::int64_t>::min()}}, R"({"n":-9223372036854775808})"},
        {{{"n", std::numeric_limits<std::int64_t>::max()}}, R"({"n":9223372036854775807})"},
        {{{"n", std::int64_t{-7}}}, R"({"n":-7})"},
        // Keys are escaped like values.
        {{{"a\"<", std::string("\n")}}, R"({"a\"\u003c":"\n"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qh::encodeJSON(c.obj), c.want);
    }
}

TEST(Json, KeysInByteOrder) {
    // A signed-char comparison would put the 0x80+ keys first.
    qh::JsonObject obj{{"\xc3\xa9", std::int64_t{3}}, {"z", std::int64_t{2}},
                       {"Z", std::int64_t{1}},        {"\xff", std::int64_t{4}},
                       {"", std::int64_t{0}},         {"zz", std::int64_t{5}}};
    // Order follows the raw key bytes: empty, 5a, 7a, 7a 7a, c3 a9, ff. Sorting the escaped text
    // instead would move the last key, since its backslash (5c) falls between Z and z.
    EXPECT_EQ(qh::encodeJSON(obj),
              "{\"\":0,\"Z\":1,\"z\":2,\"zz\":5,\"\xc3\xa9\":3,\"\\ufffd\":4}");
}

}  // namespace
