#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "http/conditional.hpp"

namespace {

using qh::FilePlan;
using qh::RangeRequest;

// 1994-11-06 08:49:37 UTC, the date of RFC 9110's examples.
constexpr std::int64_t rfcExample = 784111777;

TEST(HttpDate, ParsesTheThreeFormsAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", rfcExample},
        {"Sun Nov  6 08:49:37 1994", rfcExample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        // A two-digit year more than 50 years ahead is in the past century; one within 50 years
        // is this century's.
        {"Friday, 01-Jan-99 00:00:00 GMT", 915148800},
        {"Monday, 01-Jan-30 00:00:00 GMT", 1893456000},
        {"Sun Nov 16 08:49:37 1994", rfcExample + 10 * 86400},
        // The day name is not checked against the date, as other servers do not.
        {"Mon, 06 Nov 1994 08:49:37 GMT", rfcExample},
        {"Sun, 06 Nov 1994 08:49:60 GMT", rfcExample + 23},
        // Not a date, or not one of the three forms exactly.
        {"", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"784111777", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qh::parseHttpDate(c.text), c.want) << c.text;
}

TEST(HttpDate, FormatsIMFFixdateThatParsesBack) {
    EXPECT_EQ(qh::formatHttpDate(rfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(qh::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    for (std::int64_t t :
         {std::int64_t{0}, rfcExample, std::int64_t{1835481599}, std::int64_t{4102444800}})
        EXPECT_EQ(qh::parseHttpDate(qh::formatHttpDate(t)), t) << t;
}

TEST(HttpDate, FormatsAsTheCLibraryDoes) {
    // Every weekday, month end, leap day and century rule from 1900 to past 2400, and times
    // before the epoch, against gmtime and strftime.
    for (std::int64_t t = -2208988800; t < 13569465600; t += 86400 * 13 + 3599) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char want[64];
        const std::size_t n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(qh::formatHttpDate(t), std::string(want, n)) << t;
    }
    for (std::int64_t t : {std::int64_t{951782400}, std::int64_t{951868799},
                           std::int64_t{4107542400}, std::int64_t{-1}})
        EXPECT_EQ(qh::parseHttpDate(qh::formatHttpDate(t)), t) << t;
}

TEST(ETag, ChangesWithEveryPartOfTheFileState) {
    const std::string base = qh::makeETag(1, 2, 3, 4, 5);
    EXPECT_EQ(base.front(), '"');
    EXPECT_EQ(base.back(), '"');
    EXPECT_EQ(base.find('"', 1), base.size() - 1);
    for (const std::string& other :
         {qh::makeETag(9, 2, 3, 4, 5), qh::makeETag(1, 9, 3, 4, 5), qh::makeETag(1, 2, 9, 4, 5),
          qh::makeETag(1, 2, 3, 9, 5), qh::makeETag(1, 2, 3, 4, 9)})
        EXPECT_NE(other, base);
    // No two states may share a tag through the way the numbers are joined.
    EXPECT_NE(qh::makeETag(0x12, 3, 4, 5, 6), qh::makeETag(1, 0x23, 4, 5, 6));
    // The tag is itself a valid entity tag.
    EXPECT_TRUE(qh::noneMatchHits(base, base));
}

TEST(ETag, Comparisons) {
    EXPECT_TRUE(qh::strongMatch("\"a\"", "\"a\""));
    EXPECT_FALSE(qh::strongMatch("W/\"a\"", "\"a\""));
    EXPECT_FALSE(qh::strongMatch("W/\"a\"", "W/\"a\""));
    EXPECT_FALSE(qh::strongMatch("\"a\"", "\"b\""));
    EXPECT_TRUE(qh::weakMatch("W/\"a\"", "\"a\""));
    EXPECT_TRUE(qh::weakMatch("W/\"a\"", "W/\"a\""));
    EXPECT_FALSE(qh::weakMatch("W/\"a\"", "\"b\""));
}

TEST(IfNoneMatch, Table) {
    const std::string tag = "\"abc\"";
    struct Case {
        std::string field;
        bool hits;
    };
    const Case cases[] = {
        {"\"abc\"", true},
        {"W/\"abc\"", true},
        {"*", true},
        {" * ", true},
        {"\"x\", \"abc\"", true},
        {"\"x\",W/\"abc\"", true},
        {" , ,\"x\" ,\t\"abc\" ,", true},
        {"\"abcd\"", false},
        {"\"ABC\"", false},
        {"abc", false},
        {"\"x\"", false},
        {"\"\"", false},
        {"w/\"abc\"", false},
        // Past the first malformed member nothing matches.
        {"\"x\" junk, \"abc\"", false},
        {"\"x, \"abc\"", false},
        {"\"x\" \"abc\"", false},
        {"*, \"abc\"", false},
        {"\"a\x01\", \"abc\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qh::noneMatchHits(c.field, tag), c.hits) << c.field;
}

TEST(Range, Table) {
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string field;
        std::uint64_t size;
        RangeRequest::Kind kind;
        std::uint64_t first = 0, length = 0;
    };
    const Case cases[] = {
        {"bytes=0-9", 100, RangeRequest::satisfiable, 0, 10},
        {"bytes=10-", 100, RangeRequest::satisfiable, 10, 90},
        {"bytes=-10", 100, RangeRequest::satisfiable, 90, 10},
        {"bytes=99-99", 100, RangeRequest::satisfiable, 99, 1},
        {"bytes=0-0", 1, RangeRequest::satisfiable, 0, 1},
        // A last position past the end, or a suffix longer than the file, is cut to the file.
        {"bytes=90-1000", 100, RangeRequest::satisfiable, 90, 10},
        {"bytes=-1000", 100, RangeRequest::satisfiable, 0, 100},
        {"bytes=5-99999999999999999999999", 100, RangeRequest::satisfiable, 5, 95},
        {"bytes=-99999999999999999999999", 100, RangeRequest::satisfiable, 0, 100},
        // The unit is case-insensitive; whitespace around the list's members and empty members
        // are allowed.
        {"Bytes=0-1", 100, RangeRequest::satisfiable, 0, 2},
        {"BYTES=0-1", 100, RangeRequest::satisfiable, 0, 2},
        {"bytes= 0-1 ", 100, RangeRequest::satisfiable, 0, 2},
        {"bytes=,0-1,", 100, RangeRequest::satisfiable, 0, 2},
        {"bytes=0-" + std::to_string(huge), 100, RangeRequest::satisfiable, 0, 100},
        // Wholly past the end, or a suffix of nothing.
        {"bytes=100-", 100, RangeRequest::unsatisfiable},
        {"bytes=100-200", 100, RangeRequest::unsatisfiable},
        {"bytes=99999999999999999999999-", 100, RangeRequest::unsatisfiable},
        {"bytes=-0", 100, RangeRequest::unsatisfiable},
        {"bytes=0-", 0, RangeRequest::unsatisfiable},
        {"bytes=0-0", 0, RangeRequest::unsatisfiable},
        // An empty file has no last bytes to give: sent whole.
        {"bytes=-5", 0, RangeRequest::ignored},
        // Several ranges are answered with the whole file, satisfiable or not.
        {"bytes=0-1,5-6", 100, RangeRequest::ignored},
        {"bytes=0-1, -1", 100, RangeRequest::ignored},
        {"bytes=200-300,400-", 100, RangeRequest::ignored},
        // Malformed: ignored.
        {"", 100, RangeRequest::ignored},
        {"bytes=", 100, RangeRequest::ignored},
        {"bytes=-", 100, RangeRequest::ignored},
        {"bytes=5", 100, RangeRequest::ignored},
        {"bytes=9-5", 100, RangeRequest::ignored},
        {"bytes=a-5", 100, RangeRequest::ignored},
        {"bytes=0-5x", 100, RangeRequest::ignored},
        {"bytes=+1-5", 100, RangeRequest::ignored},
        {"bytes=-+5", 100, RangeRequest::ignored},
        {"bytes=0 - 5", 100, RangeRequest::ignored},
        {"bytes=--5", 100, RangeRequest::ignored},
        {"bytes=0-1-2", 100, RangeRequest::ignored},
        {"bytes 0-5", 100, RangeRequest::ignored},
        {"items=0-5", 100, RangeRequest::ignored},
        {"bytesx=0-5", 100, RangeRequest::ignored},
        {"=0-5", 100, RangeRequest::ignored},
    };
    for (const auto& c : cases) {
        const RangeRequest r = qh::parseRange(c.field, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.field << " of " << c.size;
        if (c.kind == RangeRequest::satisfiable) {
            EXPECT_EQ(r.first, c.first) << c.field;
            EXPECT_EQ(r.length, c.length) << c.field;
        }
    }
}

// The precedence of RFC 9110 13.2.2 for a GET or HEAD of a file.
TEST(FilePlan, Precedence) {
    const std::string tag = "\"t1\"";
    const std::string date = qh::formatHttpDate(rfcExample);
    const std::string earlier = qh::formatHttpDate(rfcExample - 1);
    const std::string later = qh::formatHttpDate(rfcExample + 1);
    const qh::FileValidators file{tag, rfcExample, 1000};
    // The fields as the client sent them: If-None-Match, If-Modified-Since, Range, If-Range.
    struct Fields {
        std::string ifNoneMatch, ifModifiedSince, range, ifRange;
    };
    struct Case {
        std::string what;
        Fields req;
        FilePlan::Answer answer;
        std::uint64_t first = 0, length = 0;
    };
    const Case cases[] = {
        {"nothing asked", {}, FilePlan::whole},
        {"matching tag", {tag, "", "", ""}, FilePlan::notModified},
        {"weak form of the tag", {"W/" + tag, "", "", ""}, FilePlan::notModified},
        {"any tag", {"*", "", "", ""}, FilePlan::notModified},
        {"other tag", {"\"t0\"", "", "", ""}, FilePlan::whole},
        {"same second", {"", date, "", ""}, FilePlan::notModified},
        {"a later date", {"", later, "", ""}, FilePlan::notModified},
        {"an earlier date", {"", earlier, "", ""}, FilePlan::whole},
        {"an obsolete date form",
         {"", "Sunday, 06-Nov-94 08:49:37 GMT", "", ""},
         FilePlan::notModified},
        {"not a date", {"", "yesterday", "", ""}, FilePlan::whole},
        {"whitespace around the date", {"", " " + date + " ", "", ""}, FilePlan::notModified},
        // If-None-Match decides alone when present, matching or not, well-formed or not.
        {"other tag, matching date", {"\"t0\"", date, "", ""}, FilePlan::whole},
        {"malformed tag list, matching date", {"t1", date, "", ""}, FilePlan::whole},
        {"matching tag, earlier date", {tag, earlier, "", ""}, FilePlan::notModified},
        // A 304 outranks a range.
        {"matching tag and a range", {tag, "", "bytes=0-9", ""}, FilePlan::notModified},
        {"range", {"", "", "bytes=0-9", ""}, FilePlan::partial, 0, 10},
        {"range after a missed tag", {"\"t0\"", "", "bytes=10-19", ""}, FilePlan::partial, 10, 10},
        {"range after an earlier date", {"", earlier, "bytes=-10", ""}, FilePlan::partial, 990, 10},
        {"unsatisfiable range", {"", "", "bytes=1000-", ""}, FilePlan::unsatisfiable},
        {"malformed range", {"", "", "bytes=x", ""}, FilePlan::whole},
        {"several ranges", {"", "", "bytes=0-1,3-4", ""}, FilePlan::whole},
        // If-Range: a strong tag or the exact date keeps the range; anything else asks for the
        // whole file, an unsatisfiable range included; without a Range it means nothing.
        {"If-Range with the tag", {"", "", "bytes=0-9", tag}, FilePlan::partial, 0, 10},
        {"If-Range with the date", {"", "", "bytes=0-9", date}, FilePlan::partial, 0, 10},
        {"If-Range with another tag", {"", "", "bytes=0-9", "\"t0\""}, FilePlan::whole},
        {"If-Range with a weak tag", {"", "", "bytes=0-9", "W/" + tag}, FilePlan::whole},
        {"If-Range with a later date", {"", "", "bytes=0-9", later}, FilePlan::whole},
        {"If-Range with an earlier date", {"", "", "bytes=0-9", earlier}, FilePlan::whole},
        {"If-Range that is neither", {"", "", "bytes=0-9", "t1"}, FilePlan::whole},
        {"If-Range with the tag and more",
         {"", "", "bytes=0-9", tag + ", " + tag},
         FilePlan::whole},
        {"stale If-Range, unsatisfiable range", {"", "", "bytes=5000-", "\"t0\""}, FilePlan::whole},
        {"current If-Range, unsatisfiable range",
         {"", "", "bytes=5000-", tag},
         FilePlan::unsatisfiable},
        {"If-Range alone", {"", "", "", "\"t0\""}, FilePlan::whole},
    };
    for (const auto& c : cases) {
        const FilePlan p = qh::planFileReply(
            {c.req.ifNoneMatch, c.req.ifModifiedSince, c.req.range, c.req.ifRange}, file);
        EXPECT_EQ(p.answer, c.answer) << c.what;
        if (c.answer == FilePlan::partial) {
            EXPECT_EQ(p.first, c.first) << c.what;
            EXPECT_EQ(p.length, c.length) << c.what;
        }
    }
}

}  // namespace
