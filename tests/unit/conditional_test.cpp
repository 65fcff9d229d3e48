#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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
        // The ends of what an HTTP-date can say; four digits can also say year 0, which is no
        // date.
        {"Mon, 01 Jan 0001 00:00:00 GMT", qh::earliestHttpDate},
        {"Fri, 31 Dec 9999 23:59:59 GMT", qh::latestHttpDate},
        {"Sat, 01 Jan 0000 00:00:00 GMT", std::nullopt},
        {"Sat Jan  1 00:00:00 0000", std::nullopt},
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

TEST(HttpDate, NeverWritesAYearItCannotSay) {
    struct Case {
        std::int64_t t;
        std::string want;
    };
    const Case cases[] = {
        {qh::earliestHttpDate, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {qh::latestHttpDate, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Beyond either end, the end itself.
        {qh::earliestHttpDate - 1, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {std::numeric_limits<std::int64_t>::min(), "Mon, 01 Jan 0001 00:00:00 GMT"},
        {qh::latestHttpDate + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qh::formatHttpDate(c.t), c.want) << c.t;
    EXPECT_FALSE(qh::inHttpDateRange(qh::earliestHttpDate - 1));
    EXPECT_TRUE(qh::inHttpDateRange(qh::earliestHttpDate));
    EXPECT_TRUE(qh::inHttpDateRange(qh::latestHttpDate));
    EXPECT_FALSE(qh::inHttpDateRange(qh::latestHttpDate + 1));
}

// Every field the tag is made of, and whether the volume keeps a birth time at all.
qh::FileStamp stampOf(std::uint64_t dev, std::uint64_t ino, std::uint64_t size,
                      qh::Timestamp modified, qh::Timestamp changed,
                      std::optional<qh::Timestamp> born = std::nullopt) {
    qh::FileStamp s;
    s.mode = 0100644;
    s.device = dev;
    s.inode = ino;
    s.size = size;
    s.modified = modified;
    s.changed = changed;
    s.hasBirth = born.has_value();
    s.born = born.value_or(qh::Timestamp{});
    return s;
}

TEST(ETag, ChangesWithEveryPartOfTheFileState) {
    for (const std::optional<qh::Timestamp> born :
         {std::optional<qh::Timestamp>{}, std::optional<qh::Timestamp>{qh::Timestamp{7, 8}}}) {
        const qh::FileStamp base = stampOf(1, 2, 3, {4, 5}, {6, 7}, born);
        const std::string tag = qh::makeETag(base);
        EXPECT_EQ(tag.front(), '"');
        EXPECT_EQ(tag.back(), '"');
        EXPECT_EQ(tag.find('"', 1), tag.size() - 1);
        // The tag is itself a valid entity tag.
        EXPECT_TRUE(qh::noneMatchHits(tag, tag)) << tag;
        std::vector<qh::FileStamp> others(7, base);
        others[0].device = 9;
        others[1].inode = 9;
        others[2].size = 9;
        others[3].modified.sec = 9;
        others[4].modified.nsec = 9;
        others[5].changed.sec = 9;
        others[6].changed.nsec = 9;
        if (born) {
            others.push_back(base);
            others.back().born.sec = 9;
            others.push_back(base);
            others.back().born.nsec = 9;
        }
        for (std::size_t i = 0; i < others.size(); ++i)
            EXPECT_NE(qh::makeETag(others[i]), tag) << "field " << i << " of " << tag;
    }
    // No two states may share a tag through the way the numbers are joined.
    EXPECT_NE(qh::makeETag(stampOf(0x12, 3, 4, {5, 6}, {7, 8})),
              qh::makeETag(stampOf(1, 0x23, 4, {5, 6}, {7, 8})));
    EXPECT_NE(qh::makeETag(stampOf(1, 2, 3, {4, 0x56}, {7, 8})),
              qh::makeETag(stampOf(1, 2, 3, {4, 5}, {0x67, 8})));
    // The widest stamp fits: every field at its largest, negative times included.
    const std::string wide = qh::makeETag(stampOf(~0ull, ~0ull, ~0ull, {-1, 999999999},
                                                  {-1, 999999999}, qh::Timestamp{-1, 999999999}));
    EXPECT_TRUE(qh::noneMatchHits(wide, wide)) << wide;
}

TEST(StampResolution, ReadFromTheNanoseconds) {
    constexpr std::int64_t unknown = qh::wholeSecondsResolution;
    constexpr std::int64_t tick = qh::coarsestClockTick;
    struct Case {
        std::string what;
        std::int64_t mtimeNanos, ctimeNanos;
        std::optional<std::int64_t> birthNanos;
        std::int64_t want;
    };
    const Case cases[] = {
        {"nanosecond stamps", 123456789, 987654321, std::nullopt, tick},
        {"nanosecond stamps with a birth time", 123456789, 987654321, 555555555, tick},
        {"whole seconds (ext2, HFS+)", 0, 0, std::nullopt, unknown},
        {"whole seconds with a birth time", 0, 0, 0, unknown},
        // One field of 0 is enough: a FAT volume keeps its modification time in 2 s steps and
        // its creation time, shown as the change time, in 10 ms steps.
        {"whole-second mtime beside a finer ctime", 0, 120000000, std::nullopt, unknown},
        {"whole-second birth time", 123456789, 987654321, 0, unknown},
        {"tenths of a second", 100000000, 900000000, std::nullopt, 100000000},
        {"10 ms steps (exFAT) take the coarser field", 120000000, 500000000, std::nullopt,
         100000000},
        {"microseconds stay at the clock's tick", 123456000, 654321000, std::nullopt, tick},
    };
    for (const auto& c : cases) {
        const qh::FileStamp s = stampOf(
            1, 2, 3, {100, c.mtimeNanos}, {100, c.ctimeNanos},
            c.birthNanos ? std::optional<qh::Timestamp>{{50, *c.birthNanos}} : std::nullopt);
        EXPECT_EQ(qh::stampResolution(s), c.want) << c.what;
    }
}

// When a reply may vouch for a file's content, and with what.
TEST(Validators, OnlyForContentThatHasSettled) {
    constexpr std::int64_t s = 1700000000;
    const qh::Timestamp now{s, 500000000};
    constexpr std::int64_t year2100 = 4102444800;
    struct Case {
        std::string what;
        qh::Timestamp modified, changed;
        bool etag;
        std::optional<std::int64_t> lastModified;
    };
    const Case cases[] = {
        {"settled long ago", {s - 100, 123456789}, {s - 100, 223456789}, true, s - 100},
        {"changed 5 ms ago", {s, 495000001}, {s, 495000001}, false, std::nullopt},
        {"changed 20 ms ago: a tag, but its second is not over",
         {s, 480000001},
         {s, 480000001},
         true,
         std::nullopt},
        {"last second, more than a second ago",
         {s - 1, 400000001},
         {s - 1, 400000001},
         true,
         s - 1},
        // A date is strong when its second is over before the reply's: how long ago within
        // that second does not matter.
        {"last second, less than a second ago",
         {s - 1, 600000001},
         {s - 1, 600000001},
         true,
         s - 1},
        // Whole-second stamps: nothing until 2 s have passed, whatever the fraction of now.
        {"whole seconds, 1 s ago", {s - 1, 0}, {s - 1, 0}, false, std::nullopt},
        {"whole seconds, 2 s ago", {s - 2, 0}, {s - 2, 0}, true, s - 2},
        // The change time is the system's own: an old modification time set by hand on a file
        // changed just now vouches for nothing.
        {"old mtime, ctime just now", {s - 1000, 1}, {s, 499000001}, false, std::nullopt},
        {"old mtime, ctime settled", {s - 1000, 1}, {s - 10, 1}, true, s - 1000},
        // A modification time in the future is never sent: the change time stands in for it.
        {"mtime in 2100", {year2100, 0}, {s - 10, 7}, true, s - 10},
        {"mtime a second ahead", {s + 1, 1}, {s - 10, 7}, true, s - 10},
        {"mtime in 2100, ctime just now", {year2100, 0}, {s, 499000001}, false, std::nullopt},
        // A change time ahead of the clock (the clock was set back): nothing is settled.
        {"ctime in the future", {s - 100, 1}, {s + 60, 1}, false, std::nullopt},
        // Dates an HTTP-date cannot say are left out; the tag still goes.
        {"mtime before year 1", {qh::earliestHttpDate - 1, 1}, {s - 10, 1}, true, std::nullopt},
        {"mtime in year 1", {qh::earliestHttpDate, 1}, {s - 10, 1}, true, qh::earliestHttpDate},
        {"mtime before 1970", {-86400, 1}, {s - 10, 1}, true, -86400},
    };
    for (const auto& c : cases) {
        const qh::FileStamp stamp = stampOf(1, 2, 3, c.modified, c.changed);
        const qh::Validators v = qh::validatorsFor(stamp, now);
        EXPECT_EQ(v.etag, c.etag ? qh::makeETag(stamp) : "") << c.what;
        EXPECT_EQ(v.lastModified, c.lastModified) << c.what;
        // Whatever is sent is never later than the reply's Date, at least a second before it
        // (a strong date, RFC 9110 8.8.2.2), and can be written.
        if (v.lastModified) {
            EXPECT_LE(*v.lastModified, now.sec - 1) << c.what;
            EXPECT_EQ(qh::parseHttpDate(qh::formatHttpDate(*v.lastModified)), *v.lastModified)
                << c.what;
        }
    }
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
    const qh::FileValidators file{tag, rfcExample, 1000, rfcExample + 3600};
    const std::string afterNow = qh::formatHttpDate(rfcExample + 3601);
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
        // A date later than the reply's own was not issued here and vouches for nothing.
        {"a date after now", {"", afterNow, "", ""}, FilePlan::whole},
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

// A file that changed just now has no validators: nothing the client holds can match it,
// but "*" (the file exists) still does, and a range without If-Range is still served.
TEST(FilePlan, WithoutValidators) {
    const std::string tag = "\"t1\"";
    const std::string date = qh::formatHttpDate(rfcExample);
    const qh::FileValidators file{"", std::nullopt, 1000, rfcExample};
    struct Case {
        std::string what;
        std::string ifNoneMatch, ifModifiedSince, range, ifRange;
        FilePlan::Answer answer;
    };
    const Case cases[] = {
        {"a tag", tag, "", "", "", FilePlan::whole},
        {"an empty tag", "\"\"", "", "", "", FilePlan::whole},
        {"any tag", "*", "", "", "", FilePlan::notModified},
        {"a date", "", date, "", "", FilePlan::whole},
        {"the latest date there is", "", "Fri, 31 Dec 9999 23:59:59 GMT", "", "", FilePlan::whole},
        {"a range", "", "", "bytes=0-9", "", FilePlan::partial},
        {"If-Range with a tag", "", "", "bytes=0-9", tag, FilePlan::whole},
        {"If-Range with an empty tag", "", "", "bytes=0-9", "\"\"", FilePlan::whole},
        {"If-Range with a date", "", "", "bytes=0-9", date, FilePlan::whole},
    };
    for (const auto& c : cases) {
        const FilePlan p =
            qh::planFileReply({c.ifNoneMatch, c.ifModifiedSince, c.range, c.ifRange}, file);
        EXPECT_EQ(p.answer, c.answer) << c.what;
    }
}

// If-Range by date holds only for a date the reply can still vouch for: the file's own
// Last-Modified, which is sent only once its second is over (RFC 9110 13.1.5, 8.8.2.2).
TEST(FilePlan, IfRangeDateOnlyWhenStrong) {
    constexpr std::int64_t s = 1700000000;
    const std::string date = qh::formatHttpDate(s);
    struct Case {
        std::string what;
        qh::Timestamp now;
        FilePlan::Answer answer;
    };
    const Case cases[] = {
        {"in the same second", {s, 900000000}, FilePlan::whole},
        {"a second on, on a whole-second volume", {s + 1, 900000000}, FilePlan::whole},
        {"two seconds on", {s + 2, 0}, FilePlan::partial},
    };
    for (const auto& c : cases) {
        const qh::FileStamp stamp = stampOf(1, 2, 1000, {s, 0}, {s, 0});
        const qh::Validators v = qh::validatorsFor(stamp, c.now);
        const FilePlan p = qh::planFileReply({"", "", "bytes=5-", date},
                                             {v.etag, v.lastModified, stamp.size, c.now.sec});
        EXPECT_EQ(p.answer, c.answer) << c.what;
    }
}

}  // namespace
