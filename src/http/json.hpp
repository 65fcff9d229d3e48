#pragma once
// Compact JSON for the flat objects this service replies with.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace qh {

using JsonValue = std::variant<std::string, std::int64_t, bool>;
// std::string compares through char_traits<char>, which orders as unsigned bytes, so members come
// out in ascending byte-wise key order as clients expect.
using JsonObject = std::map<std::string, JsonValue>;

// "{...}" with no whitespace and members in key order.
std::string encodeJSON(const JsonObject& object);

// Appends `text` as a quoted JSON string: HTML-significant characters, controls, U+2028/U+2029
// escaped; each byte outside well-formed UTF-8 replaced by \ufffd.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace qh
