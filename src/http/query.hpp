#pragma once
// URL query and path decoding as the HTTP layer hands them to the endpoints.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// Each key's values in order of appearance. Transparent ordering allows look-ups by string_view.
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// Bounds the work and memory a single request target can cost us.
inline constexpr std::size_t maxQueryPieces = 10000;

// Pieces separated by "&"; malformed pieces (a ";" or a bad percent escape) are dropped silently,
// and a query of more than maxQueryPieces pieces yields no keys at all.
Query parseQuery(std::string_view rawQuery);

// The first value of `key`, or empty text when the key is absent.
std::string_view firstValue(const Query& query, std::string_view key);

// Resolves %XX escapes of a URL path into bytes (%00 included); "+" is an ordinary character in a
// path. nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> decodePath(std::string_view escapedPath);

}  // namespace qh
