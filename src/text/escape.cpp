#include "text/escape.hpp"

#include "text/utf8.hpp"

namespace qh {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out += hexDigits[b >> 4];
    out += hexDigits[b & 0x0F];
}

// The escape for a byte below 0x20 or 0x7F, shared by quote and escapeControls.
void appendControl(std::string& out, unsigned char b) {
    switch (b) {
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            appendHexByte(out, b);
            break;
    }
}

bool isControlByte(unsigned char b) {
    return b < 0x20 || b == 0x7F;
}

// Characters above ASCII that would be invisible or reshape the line in a terminal. The table
// is taken from the Unicode Character Database, version 15.0.0 (UnicodeData.txt): the code
// points of general category Cc, Cf, Zs (all but U+0020), Zl, Zp and Co, and the
// noncharacters; U+2065, unassigned between two runs of format characters, joins their range.
// Other unassigned code points count as printable: telling them apart would need the full
// character tables, and a new release of the standard would then change what the log writes.
bool isPrintableNonAscii(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range hidden[] = {
        {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    if ((c & 0xFFFE) == 0xFFFE)
        return false;  // U+xFFFE and U+xFFFF of every plane
    for (const Range& r : hidden) {
        if (c < r.lo)
            return true;
        if (c <= r.hi)
            return false;
    }
    return true;
}

void appendCodePointEscape(std::string& out, char32_t c) {
    int digits = c > 0xFFFF ? 8 : 4;
    out += c > 0xFFFF ? "\\U" : "\\u";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(c >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b == '"' || b == '\\') {
                out += '\\';
                out += static_cast<char>(b);
            } else if (isControlByte(b)) {
                appendControl(out, b);
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        const Utf8Char ch = decodeUtf8(text, i);
        if (ch.length == 0) {
            appendHexByte(out, b);
            ++i;
            continue;
        }
        if (isPrintableNonAscii(ch.codePoint))
            out.append(text.substr(i, ch.length));
        else
            appendCodePointEscape(out, ch.codePoint);
        i += ch.length;
    }
    out += '"';
    return out;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Bytes that stand for themselves are copied a run at a time: every request's log line
    // passes through here.
    std::size_t runFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (isControlByte(b)) {
            out.append(text, runFrom, i - runFrom);
            appendControl(out, b);
            runFrom = i + 1;
            continue;
        }
        if (b < 0x80)
            continue;
        const Utf8Char ch = decodeUtf8(text, i);
        // A byte outside well-formed UTF-8 is text in no encoding a reader can be sure of: a
        // viewer that falls back to Latin-1 reads 0x85 as NEL, a line break.
        if (ch.length == 0) {
            out.append(text, runFrom, i - runFrom);
            appendHexByte(out, b);
            runFrom = i + 1;
            continue;
        }
        // Readers that honour Unicode line breaks end a line at NEL (a C1 control) and at
        // U+2028 and U+2029 too; the rest of C1 is as invisible as C0.
        if ((ch.codePoint >= 0x80 && ch.codePoint <= 0x9F) || ch.codePoint == 0x2028 ||
            ch.codePoint == 0x2029) {
            out.append(text, runFrom, i - runFrom);
            appendCodePointEscape(out, ch.codePoint);
            runFrom = i + ch.length;
        }
        i += ch.length - 1;
    }
    out.append(text, runFrom);
    return out;
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = hexDigits[b >> 4];
        out[2 * i + 1] = hexDigits[b & 0x0F];
    }
    return out;
}

}  // namespace qh
