// Encoded text must be valid JSON that decodes back to the input, with each byte that does
// not start well-formed UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/json.hpp"

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 (independent of the encoder's own).
size_t wellFormed(const std::string& s, size_t i) {
    // Reads bytes as unsigned: where plain char is signed, a lead byte such as 0xE2 would compare
    // as negative and miss every range below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    size_t n;
    // Bounds for the second byte only; later bytes take the full 80..BF. Four lead bytes narrow
    // them to shut out overlong forms, surrogates and values past U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c == 0xE0) {
        n = 3;
        // E0 80 AF would otherwise pass as a three-byte spelling of "/".
        lo = 0xA0;
    } else if (c == 0xED) {
        n = 3;
        // ED A0 80 would be U+D800, the first surrogate.
        hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF)
        n = 3;
    else if (c == 0xF0) {
        n = 4;
        lo = 0x90;
    } else if (c == 0xF4) {
        n = 4;
        // F4 90 80 80 would be U+110000, one past the last code point.
        hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3)
        n = 4;
    else
        return 0;
    // Must come before the reads of b(i + 1) and beyond, since a sequence may be cut off by the
    // end of the text.
    if (i + n > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    return n;
}

std::string expected(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        size_t n = wellFormed(in, i);
        // Only one byte is skipped, so a broken sequence gives one U+FFFD for each of its bytes:
        // E2 82 41 becomes two of them and then "A".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(in, i, n);
            i += n;
        }
    }
    return out;
}

// Three bytes are enough, as the caller passes four hex digits at most: 20AC gives E2 82 AC.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one JSON string starting at s[i] == '"'; aborts on anything a JSON parser rejects.
std::string decodeString(const std::string& s, size_t& i) {
    if (s[i] != '"')
        std::abort();
    std::string out;
    for (++i; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            // Leaves i just past the closing quote, where the caller expects the colon, comma or
            // brace.
            ++i;
            return out;
        }
        if (c < 0x20)
            std::abort();
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i >= s.size())
            std::abort();
        switch (s[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                // i stands on the "u", so the last digit is at i + 4.
                if (i + 4 >= s.size())
                    std::abort();
                unsigned cp = static_cast<unsigned>(std::stoul(s.substr(i + 1, 4), nullptr, 16));
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    std::abort();  // never emitted
                appendUtf8(out, cp);
                // Stops on the last digit; the loop's own ++i steps past it.
                i += 4;
                break;
            }
            default:
                std::abort();
        }
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    // Cutting at a third may split a character, so the key can need replacements that the value
    // does not.
    std::string key = in.substr(0, in.size() / 3);
    // The number is negative for inputs under five bytes: size 3 gives -2.
    qh::JsonObject obj{{key, in}, {"n", static_cast<int64_t>(size) - 5}, {"t", size % 2 == 0}};
    std::string js = qh::encodeJSON(obj);
    // The output is pure printable ASCII or well-formed UTF-8, with no raw control bytes.
    if (expected(js) != js)
        std::abort();
    size_t i = 0;
    if (js[i++] != '{')
        std::abort();
    bool first = true;
    std::string lastKey;
    // At the end of the text js[i] is the terminating NUL, so a truncated object enters the body
    // and aborts there.
    while (js[i] != '}') {
        if (!first && js[i++] != ',')
            std::abort();
        std::string k = decodeString(js, i);
        if (!first && !(lastKey < k))
            std::abort();  // ascending byte order, no duplicates
        lastKey = k;
        first = false;
        if (js[i++] != ':')
            std::abort();
        if (js[i] == '"') {
            std::string v = decodeString(js, i);
            if (k == expected(key) && v != expected(in))
                std::abort();
        } else {
            // A literal runs to the next comma or brace, and is checked against the possible
            // values without regard to its key.
            size_t j = i;
            while (j < js.size() && js[j] != ',' && js[j] != '}')
                ++j;
            std::string lit = js.substr(i, j - i);
            if (lit != "true" && lit != "false" &&
                lit != std::to_string(static_cast<int64_t>(size) - 5))
                std::abort();
            i = j;
        }
    }
    // The closing brace must be the last byte, with nothing after it.
    if (i + 1 != js.size())
        std::abort();
    return 0;
}
