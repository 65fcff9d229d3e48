/*
 * Turns a flat map of strings, integers and booleans into one compact JSON object. encodeJSON
 * reserves an output string and sends keys and string values through appendJSONString, which
 * copies runs of ordinary bytes and breaks them only where an escape or replacement is due. A
 * table built at compile time settles ASCII bytes, and the rest go through the UTF-8 decoder. The
 * helpers append to the caller's string and keep no state between calls.
 */
#include "http/json.hpp"

#include <array>
#include <charconv>

#include "text/utf8.hpp"

namespace qh {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// ASCII bytes that go out unchanged. <, > and & are escaped so a reply cannot be read as markup
// if a browser ever sniffs it.
constexpr std::array<bool, 128> makePlainTable() {
    std::array<bool, 128> t{};
    // Controls below 0x20 keep the false they were initialised with. 0x7f counts as plain, since
    // JSON does not require it to be escaped.
    for (int c = 0x20; c < 0x80; ++c)
        t[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'})
        t[static_cast<unsigned char>(c)] = false;
    return t;
}
constexpr auto plainBytes = makePlainTable();

void appendUnicodeEscape(std::string& out, unsigned code) {
    const char esc[6] = {'\\',
                         'u',
                         hexDigits[(code >> 12) & 0xF],
                         hexDigits[(code >> 8) & 0xF],
                         hexDigits[(code >> 4) & 0xF],
                         hexDigits[code & 0xF]};
    out.append(esc, sizeof esc);
}

void appendValue(std::string& out, const JsonValue& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        appendJSONString(out, *s);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room and its error code needs no check.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, *n);
        out.append(buf, res.ptr);
    } else {
        out += std::get<bool>(value) ? "true" : "false";
    }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    std::size_t runStart = 0;  // bytes [runStart, i) are pending and pass unchanged
    // Does not move runStart: whoever flushes must set it past the bytes it replaces, or they
    // would be copied as well.
    auto flush = [&] { out.append(text.data() + runStart, i - runStart); };

    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (plainBytes[b]) {
                ++i;
                continue;
            }
            flush();
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    appendUnicodeEscape(out, b);
                    break;
            }
            runStart = ++i;
            continue;
        }
        const Utf8Char ch = decodeUtf8(text, i);
        if (ch.length == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one and a valid
            // character after a stray byte survives.
            flush();
            out += "\\ufffd";
            runStart = ++i;
        } else if (ch.codePoint == 0x2028 || ch.codePoint == 0x2029) {
            // Valid JSON, but they end a line in JavaScript source.
            flush();
            appendUnicodeEscape(out, ch.codePoint);
            runStart = i += ch.length;
        } else {
            i += ch.length;
        }
    }
    flush();
    out += '"';
}

std::string encodeJSON(const JsonObject& object) {
    // Two for the braces, then four per member for the key's quotes, the colon and a comma.
    // Escapes may need more, in which case the string simply grows.
    std::size_t estimate = 2;
    for (const auto& [key, value] : object) {
        estimate += key.size() + 4;
        if (const auto* s = std::get_if<std::string>(&value))
            estimate += s->size() + 2;
        else
            estimate += 20;
    }
    std::string out;
    out.reserve(estimate);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first)
            out += ',';
        first = false;
        appendJSONString(out, key);
        out += ':';
        appendValue(out, value);
    }
    out += '}';
    return out;
}

}  // namespace qh
