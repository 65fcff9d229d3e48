#pragma once
// What a file reply answers to a request's validators and range: the request's If-None-Match,
// If-Modified-Since, Range and If-Range fields read against the file's ETag, modification time
// and size, with the precedence of RFC 9110 (13.2.2). Pure functions, so that every case can be
// tried in a table; the endpoint only gathers the fields and sends what the plan says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/stamp.hpp"

namespace qh {

// Validators vouch for content: a tag or date the client got for one content must never match
// another. A change stamps a file with the clock, cut to the volume's timestamp resolution, so
// a change made within that resolution of an earlier one may carry the same stamps. No
// validator is therefore issued for a file changed less than one resolution ago: whatever the
// service said of it then could also be said of a change made a moment later.

// The coarsest the volume's stamps may be, read from the stamps themselves: a nanosecond field
// that is a multiple of 10^k suggests steps of 10^k ns (exFAT: 10 ms), and a field of 0 is a
// volume that keeps whole seconds or less (ext2/ext3 with 128-byte inodes, HFS+, FAT), which
// is taken as the 2 s of FAT. Never below the clock's own step: Linux stamps files from a
// clock that moves once per tick (10 ms at the least common tick rate).
inline constexpr std::int64_t nanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t wholeSecondsResolution = 2 * nanosPerSecond;
inline constexpr std::int64_t coarsestClockTick = 10'000'000;
std::int64_t stampResolution(const FileStamp& file);

// What a reply describing the file may say of it at `now`.
struct Validators {
    // Strong, quotes included; empty while the file changed within its resolution of now.
    std::string etag;
    // Whole seconds; none while the file changed within its resolution of now, while the
    // modification second is less than a second (or the resolution) before now (RFC 9110
    // 8.8.2.2: such a date is weak), and for a date outside what an HTTP-date can say. A
    // modification time in the future is replaced by the change time, which is never later
    // than the reply's Date.
    std::optional<std::int64_t> lastModified;
};
Validators validatorsFor(const FileStamp& file, Timestamp now);

// The tag of a file's state: device and inode (a file replaced by a rename is another inode),
// size, modification and change times to the nanosecond, and the birth time where the volume
// keeps one (an inode freed and used again is born again).
std::string makeETag(const FileStamp& file);

// Whether an HTTP-date can say the time: years 1 to 9999.
inline constexpr std::int64_t earliestHttpDate = -62135596800;  // 0001-01-01 00:00:00
inline constexpr std::int64_t latestHttpDate = 253402300799;    // 9999-12-31 23:59:59
constexpr bool inHttpDateRange(std::int64_t unixSeconds) {
    return unixSeconds >= earliestHttpDate && unixSeconds <= latestHttpDate;
}

// Seconds since the epoch as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), for a time in
// the HTTP-date range (callers check inHttpDateRange).
std::string formatHttpDate(std::int64_t unixSeconds);

// An HTTP-date in any of the three forms a recipient must accept: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// None for anything else, an impossible date or a year 0 included.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// Entity-tag comparisons (RFC 9110 8.8.3.2): weak ignores the W/ prefix of either tag; strong
// needs both tags strong and equal. Tags are given with their quotes.
bool weakMatch(std::string_view a, std::string_view b);
bool strongMatch(std::string_view a, std::string_view b);

// Whether an If-None-Match field value ("*" or a list of entity tags) names the current tag,
// by weak comparison. A list that stops being well-formed matches nothing from there on.
bool noneMatchHits(std::string_view field, std::string_view etag);

// A Range field read against a file of `size` bytes.
struct RangeRequest {
    enum Kind {
        ignored,        // absent, malformed, not in bytes, or several ranges: the whole file
        satisfiable,    // one range inside the file: first and length
        unsatisfiable,  // one range wholly past the end (416)
    } kind = ignored;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
RangeRequest parseRange(std::string_view field, std::uint64_t size);

// The request fields that bear on a GET or HEAD of a file, as the client sent them (empty when
// absent).
struct FileConditions {
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view range;
    std::string_view ifRange;
};

// The file as the reply describes it.
struct FileValidators {
    std::string_view etag;                     // empty when none is sent
    std::optional<std::int64_t> lastModified;  // whole seconds, as Last-Modified says it
    std::uint64_t size = 0;
    std::int64_t now = 0;  // the reply's time, in whole seconds
};

struct FilePlan {
    enum Answer { whole, notModified, partial, unsatisfiable } answer = whole;
    std::uint64_t first = 0;   // partial: the first byte sent
    std::uint64_t length = 0;  // partial: how many bytes
};

FilePlan planFileReply(const FileConditions& request, const FileValidators& file);

}  // namespace qh
