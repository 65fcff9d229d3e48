// The forms in which outside text enters a log line or a message: quoted, with its controls
// escaped, or as hex. Every byte that could forge a line or hide in one comes out visible.
#include <gtest/gtest.h>

#include <string>

#include "text/escape.hpp"

namespace {

using namespace std::string_literals;

TEST(Quote, Table) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"yes", R"("yes")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<&> '`", R"("<&> '`")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
        // Printable non-ASCII stays as it is.
        {"é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\""},
        // Bytes outside well-formed UTF-8, one escape each.
        {"\xff", R"("\xff")"},
        {"a\xc3", R"("a\xc3")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\xe2\x82"
         "A",
         R"("\xe2\x82A")"},
        // Well-formed but invisible characters.
        {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
        {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},
        {"\u200b\u200f\u2028\u2029\u202a\u202e\u2060\u2064\ufeff",
         R"("\u200b\u200f\u2028\u2029\u202a\u202e\u2060\u2064\ufeff")"},
        {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qh::quote(c.in), c.want);
    }
}

TEST(EscapeControls, Table) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"/file?path=a b", "/file?path=a b"},
        // Only controls, line separators and bytes outside well-formed UTF-8 change; quotes,
        // backslashes and other non-ASCII characters pass as they are.
        {"a\"b\\c é € \u00a0\u200b\u202e 𝄞", "a\"b\\c é € \u00a0\u200b\u202e 𝄞"},
        // A lone continuation byte (NEL's second byte, which Latin-1 reads as NEL), a lead
        // byte cut short, overlong and surrogate forms, bytes that never occur in UTF-8.
        {"/a\x85"
         "b",
         R"(/a\x85b)"},
        {"\xff\xc2 \xe2\x80 \xc2\xc2\x85", R"(\xff\xc2 \xe2\x80 \xc2\u0085)"},
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xfe",
         R"(\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xfe)"},
        {"tail\xe2\x80", R"(tail\xe2\x80)"},
        {"/x\n2024/01/01 00:00:00 forged", R"(/x\n2024/01/01 00:00:00 forged)"},
        {"\r\t\a\b\f\v", R"(\r\t\a\b\f\v)"},
        {"\x00\x1b[31m\x7f"s, R"(\x00\x1b[31m\x7f)"},
        // C1 controls, NEL among them, and the Unicode line and paragraph separators.
        {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", R"(\u0080\u0085\u009f)"
                                             "\xc2\xa0"},
        {"/a\u2028[helper] 2024/01/01 00:00:00.000000 forged",
         R"(/a\u2028[helper] 2024/01/01 00:00:00.000000 forged)"},
        {"/a\u2029b\u2027\u202a", R"(/a\u2029b)"
                                  "\u2027\u202a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qh::escapeControls(c.in), c.want);
    }
}

TEST(HexBytes, Table) {
    EXPECT_EQ(qh::hexBytes(""), "");
    EXPECT_EQ(qh::hexBytes("\x00\x01\x7f\x80\xff"s), "00017f80ff");
    EXPECT_EQ(qh::hexBytes("\x89PNG"), "89504e47");
}

}  // namespace
