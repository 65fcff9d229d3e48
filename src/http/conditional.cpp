#include "http/conditional.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>

namespace qh {

namespace {

constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isOws(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view s) {
    while (!s.empty() && isOws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isOws(s.back()))
        s.remove_suffix(1);
    return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// A cursor over a date's text: each step takes one expected piece or fails for good.
struct DateReader {
    std::string_view s;
    bool ok = true;

    void literal(std::string_view lit) {
        if (ok && s.substr(0, lit.size()) == lit) {
            s.remove_prefix(lit.size());
        } else {
            ok = false;
        }
    }
    int digits(std::size_t n) {
        int v = 0;
        if (!ok || s.size() < n) {
            ok = false;
            return 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') {
                ok = false;
                return 0;
            }
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // One of the names; its index, or -1.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok && i < N; ++i) {
            if (s.substr(0, names[i].size()) == names[i]) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return -1;
    }
    void timeOfDay(int& h, int& m, int& sec) {
        h = digits(2);
        literal(":");
        m = digits(2);
        literal(":");
        sec = digits(2);
    }
};

std::optional<std::int64_t> toSeconds(std::int64_t year, int month, int day, int h, int m, int s) {
    // Four digits can say year 0, which no HTTP-date means (and which the writer cannot say).
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
        return std::nullopt;
    // 60 is a leap second, which the grammar allows.
    if (h > 23 || m > 59 || s > 60)
        return std::nullopt;
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           std::int64_t{h} * 3600 + std::int64_t{m} * 60 + s;
}

std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
    DateReader r{text};
    r.name(dayNames);
    r.literal(", ");
    const int day = r.digits(2);
    r.literal(" ");
    const int month = r.name(monthNames) + 1;
    r.literal(" ");
    const int year = r.digits(4);
    r.literal(" ");
    int h = 0, m = 0, s = 0;
    r.timeOfDay(h, m, s);
    r.literal(" GMT");
    if (!r.ok || !r.s.empty())
        return std::nullopt;
    return toSeconds(year, month, day, h, m, s);
}

// A two-digit year that would lie more than 50 years ahead is the latest past year that ends
// in those digits (RFC 9110 5.6.7).
std::int64_t fullYear(int twoDigits) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    const std::int64_t thisYear = tm.tm_year + 1900;
    std::int64_t y = thisYear - thisYear % 100 + twoDigits;
    if (y > thisYear + 50)
        y -= 100;
    return y;
}

std::optional<std::int64_t> parseRfc850(std::string_view text) {
    DateReader r{text};
    r.name(longDayNames);
    r.literal(", ");
    const int day = r.digits(2);
    r.literal("-");
    const int month = r.name(monthNames) + 1;
    r.literal("-");
    const int year = r.digits(2);
    r.literal(" ");
    int h = 0, m = 0, s = 0;
    r.timeOfDay(h, m, s);
    r.literal(" GMT");
    if (!r.ok || !r.s.empty())
        return std::nullopt;
    return toSeconds(fullYear(year), month, day, h, m, s);
}

std::optional<std::int64_t> parseAsctime(std::string_view text) {
    DateReader r{text};
    r.name(dayNames);
    r.literal(" ");
    const int month = r.name(monthNames) + 1;
    r.literal(" ");
    int day = 0;
    if (!r.s.empty() && r.s.front() == ' ') {
        r.literal(" ");
        day = r.digits(1);
    } else {
        day = r.digits(2);
    }
    r.literal(" ");
    int h = 0, m = 0, s = 0;
    r.timeOfDay(h, m, s);
    r.literal(" ");
    const int year = r.digits(4);
    if (!r.ok || !r.s.empty())
        return std::nullopt;
    return toSeconds(year, month, day, h, m, s);
}

bool isEtagChar(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c != 0x7f);
}

// Takes one entity tag (W/ prefix and quotes included) off the front of s; empty when s does
// not start with a well-formed one.
std::string_view takeEntityTag(std::string_view& s) {
    std::size_t i = 0;
    if (s.substr(0, 2) == "W/")
        i = 2;
    if (i >= s.size() || s[i] != '"')
        return {};
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '"') {
            std::string_view tag = s.substr(0, j + 1);
            s.remove_prefix(j + 1);
            return tag;
        }
        if (!isEtagChar(static_cast<unsigned char>(s[j])))
            return {};
    }
    return {};
}

std::string_view opaque(std::string_view tag) {
    return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag;
}

// A decimal position; saturates rather than wraps, since a number past any file size means
// the same as the largest one. None when the text is not all digits or is empty.
std::optional<std::uint64_t> parsePosition(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            v = std::numeric_limits<std::uint64_t>::max();
        else
            v = v * 10 + d;
    }
    return v;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// If-Range (RFC 9110 13.1.5): an entity tag must match strongly, a date exactly, and only a
// validator the reply can vouch for holds at all: none is given for a file that changed just
// now, so a range is then never spliced onto what the client holds.
bool ifRangeHolds(std::string_view field, const FileValidators& file) {
    field = trimOws(field);
    if (field.substr(0, 2) == "W/" || field.substr(0, 1) == "\"") {
        std::string_view rest = field;
        std::string_view tag = takeEntityTag(rest);
        return !tag.empty() && rest.empty() && !file.etag.empty() && strongMatch(tag, file.etag);
    }
    const std::optional<std::int64_t> date = parseHttpDate(field);
    return date && file.lastModified && *date == *file.lastModified;
}

// The step that a nanosecond field suggests: the largest power of ten (up to a tenth of a
// second) that divides it, or whole seconds for a field of 0.
std::int64_t fieldResolution(std::int64_t nanos) {
    if (nanos == 0)
        return wholeSecondsResolution;
    std::int64_t step = 1;
    while (step < nanosPerSecond / 10 && nanos % (step * 10) == 0)
        step *= 10;
    return step;
}

// Whether `at` lies at least `span` nanoseconds before `now`.
bool settledBefore(Timestamp at, std::int64_t span, Timestamp now) {
    if (at.sec > now.sec)
        return false;
    // A span is two seconds at most; the test below then cannot overflow.
    if (at.sec < now.sec - 4)
        return true;
    return (now.sec - at.sec) * nanosPerSecond + (now.nsec - at.nsec) >= span;
}

}  // namespace

std::int64_t stampResolution(const FileStamp& file) {
    std::int64_t r = std::max({coarsestClockTick, fieldResolution(file.modified.nsec),
                               fieldResolution(file.changed.nsec)});
    if (file.hasBirth)
        r = std::max(r, fieldResolution(file.born.nsec));
    return r;
}

Validators validatorsFor(const FileStamp& file, Timestamp now) {
    const std::int64_t resolution = stampResolution(file);
    // The file's last change is its change time, which the system stamps on every change; a
    // modification time is taken too (a volume may keep no true change time), unless it lies
    // in the future, where it was set by hand or by another machine's clock.
    const bool modifiedInFuture = file.modified > now;
    Timestamp latest = file.changed;
    if (!modifiedInFuture)
        latest = std::max(latest, file.modified);
    if (!settledBefore(latest, resolution, now))
        return {};
    Validators v;
    v.etag = makeETag(file);
    // RFC 9110 8.8.2.1 would send Date in place of a future time; but a date within the second
    // of a change cannot tell it from the next one, so the change time, settled, is sent.
    const Timestamp modified = modifiedInFuture ? file.changed : file.modified;
    if (settledBefore({modified.sec, 0}, std::max(resolution, nanosPerSecond), now) &&
        inHttpDateRange(modified.sec))
        v.lastModified = modified.sec;
    return v;
}

std::string makeETag(const FileStamp& file) {
    // Built in place: every file reply makes one. Nine numbers of up to 16 hex digits, each
    // followed by one character, after the opening quote.
    char text[1 + 9 * 17];
    char* at = text;
    *at++ = '"';
    const auto put = [&at, &text](std::uint64_t n, char after) {
        char* const end = std::end(text) - 1;  // room for `after`, always
        at = std::to_chars(at, end, n, 16).ptr;
        *at++ = after;
    };
    const auto putTime = [&put](Timestamp t, char after) {
        put(static_cast<std::uint64_t>(t.sec), '.');
        put(static_cast<std::uint64_t>(t.nsec), after);
    };
    put(file.device, '-');
    put(file.inode, '-');
    put(file.size, '-');
    putTime(file.modified, '-');
    if (file.hasBirth) {
        putTime(file.changed, '-');
        putTime(file.born, '"');
    } else {
        putTime(file.changed, '"');
    }
    return std::string(text, at);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    // Outside the range the text would not be a date at all ("000/"); never written so, whoever
    // asks.
    unixSeconds = std::clamp(unixSeconds, earliestHttpDate, latestHttpDate);
    // The calendar by arithmetic (H. Hinnant's civil_from_days): the C library's conversion
    // costs more than the rest of a file reply's fields together.
    const std::int64_t days =
        unixSeconds >= 0 ? unixSeconds / 86400 : -((-unixSeconds + 86399) / 86400);
    const std::int64_t secs = unixSeconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned mday = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
    const std::int64_t civilYear =
        static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    std::tm tm{};
    tm.tm_wday = static_cast<int>(days >= -4 ? (days + 4) % 7 : (7 + (days + 4) % 7) % 7);
    tm.tm_mday = static_cast<int>(mday);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_year = static_cast<int>(civilYear - 1900);
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs / 60 % 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    // "Sun, 06 Nov 1994 08:49:37 GMT", written in place.
    char text[] = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    const auto two = [&text](std::size_t at, int n) {
        text[at] = static_cast<char>('0' + n / 10 % 10);
        text[at + 1] = static_cast<char>('0' + n % 10);
    };
    dayNames[static_cast<std::size_t>(tm.tm_wday)].copy(text, 3);
    two(5, tm.tm_mday);
    monthNames[static_cast<std::size_t>(tm.tm_mon)].copy(text + 8, 3);
    const int year = tm.tm_year + 1900;
    two(12, year / 100 % 100);
    two(14, year % 100);
    two(17, tm.tm_hour);
    two(20, tm.tm_min);
    two(23, tm.tm_sec);
    return std::string(text, sizeof text - 1);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    if (auto t = parseImfFixdate(text))
        return t;
    if (auto t = parseRfc850(text))
        return t;
    return parseAsctime(text);
}

bool weakMatch(std::string_view a, std::string_view b) {
    return opaque(a) == opaque(b);
}

bool strongMatch(std::string_view a, std::string_view b) {
    return a.substr(0, 2) != "W/" && b.substr(0, 2) != "W/" && a == b;
}

bool noneMatchHits(std::string_view field, std::string_view etag) {
    field = trimOws(field);
    if (field == "*")
        return true;
    while (true) {
        while (!field.empty() && (isOws(field.front()) || field.front() == ','))
            field.remove_prefix(1);
        if (field.empty())
            return false;
        std::string_view tag = takeEntityTag(field);
        if (tag.empty())
            return false;
        if (weakMatch(tag, etag))
            return true;
        field = trimOws(field);
        if (!field.empty() && field.front() != ',')
            return false;
    }
}

RangeRequest parseRange(std::string_view field, std::uint64_t size) {
    field = trimOws(field);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos || !iequalsAscii(trimOws(field.substr(0, eq)), "bytes"))
        return {};
    std::string_view set = field.substr(eq + 1);
    // Empty list elements are allowed (RFC 9110 5.6.1); only the one real range counts.
    std::string_view range;
    while (!set.empty()) {
        const std::size_t comma = set.find(',');
        std::string_view element = trimOws(set.substr(0, comma));
        set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
        if (element.empty())
            continue;
        if (!range.empty())
            return {};  // several ranges: the whole file instead
        range = element;
    }
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return {};
    const std::string_view firstText = range.substr(0, dash), lastText = range.substr(dash + 1);
    if (firstText.empty()) {
        // The last n bytes. A zero-length file has none to give: it is sent whole (empty).
        const std::optional<std::uint64_t> n = parsePosition(lastText);
        if (!n)
            return {};
        if (*n == 0)
            return {RangeRequest::unsatisfiable};
        if (size == 0)
            return {};
        const std::uint64_t len = std::min(*n, size);
        return {RangeRequest::satisfiable, size - len, len};
    }
    const std::optional<std::uint64_t> first = parsePosition(firstText);
    if (!first)
        return {};
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!lastText.empty()) {
        const std::optional<std::uint64_t> l = parsePosition(lastText);
        if (!l || *l < *first)
            return {};
        last = *l;
    }
    if (*first >= size)
        return {RangeRequest::unsatisfiable};
    last = std::min(last, size - 1);
    return {RangeRequest::satisfiable, *first, last - *first + 1};
}

FilePlan planFileReply(const FileConditions& request, const FileValidators& file) {
    // If-None-Match, when present, decides alone: If-Modified-Since is then not looked at,
    // whatever it says (RFC 9110 13.2.2, steps 3 and 4).
    if (!request.ifNoneMatch.empty()) {
        if (noneMatchHits(request.ifNoneMatch, file.etag))
            return {FilePlan::notModified};
    } else if (!request.ifModifiedSince.empty() && file.lastModified) {
        // A date later than now was not sent by this service, which never dates a file after
        // its reply: it cannot vouch for the content (RFC 9110 13.1.3 lets it be ignored).
        const std::optional<std::int64_t> since = parseHttpDate(trimOws(request.ifModifiedSince));
        if (since && *since <= file.now && *file.lastModified <= *since)
            return {FilePlan::notModified};
    }
    if (request.range.empty())
        return {};
    const RangeRequest range = parseRange(request.range, file.size);
    if (range.kind == RangeRequest::ignored)
        return {};
    // A stale If-Range asks for the whole current file instead of a piece of another one.
    if (!request.ifRange.empty() && !ifRangeHolds(request.ifRange, file))
        return {};
    if (range.kind == RangeRequest::unsatisfiable)
        return {FilePlan::unsatisfiable};
    return {FilePlan::partial, range.first, range.length};
}

}  // namespace qh
