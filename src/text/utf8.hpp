#pragma once
// One strict UTF-8 decoder shared by the JSON encoder and the log quoting, so both agree
// byte for byte on what counts as well-formed.
#include <cstddef>
#include <string_view>

namespace qh {

struct Utf8Char {
    char32_t codePoint;
    std::size_t length;  // 0: the byte at the position does not begin a well-formed sequence
};

// Decodes the sequence starting at s[i] (i < s.size()). Overlong forms, surrogates, values above
// U+10FFFF and truncated sequences are ill-formed; the caller then moves on by one byte.
inline Utf8Char decodeUtf8(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return {b0, 1};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong below U+0800
        if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong below U+10000
        if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 0};
    }
    if (s.size() - i <= need)
        return {0, 0};
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned char b = byte(i + k);
        const unsigned char min = (k == 1) ? lo : 0x80;
        const unsigned char max = (k == 1) ? hi : 0xBF;
        if (b < min || b > max)
            return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

}  // namespace qh
