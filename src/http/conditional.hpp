#pragma once
// What a file reply answers to a request's validators and range: the request's If-None-Match,
// If-Modified-Since, Range and If-Range fields read against the file's ETag, modification time
// and size, with the precedence of RFC 9110 (13.2.2). Pure functions, so that every case can be
// tried in a table; the endpoint only gathers the fields and sends what the plan says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

// A strong entity tag, quotes included, from everything that changes when the file does: its
// device and inode (a file replaced by a rename is a new inode), its size and its modification
// time to the nanosecond (a rewrite in place).
std::string makeETag(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                     std::int64_t mtimeSeconds, std::int64_t mtimeNanos);

// Seconds since the epoch as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHttpDate(std::int64_t unixSeconds);

// An HTTP-date in any of the three forms a recipient must accept: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
// None for anything else, an impossible date included.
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
    std::string_view etag;
    std::int64_t lastModified = 0;  // whole seconds, as Last-Modified says it
    std::uint64_t size = 0;
};

struct FilePlan {
    enum Answer { whole, notModified, partial, unsatisfiable } answer = whole;
    std::uint64_t first = 0;   // partial: the first byte sent
    std::uint64_t length = 0;  // partial: how many bytes
};

FilePlan planFileReply(const FileConditions& request, const FileValidators& file);

}  // namespace qh
