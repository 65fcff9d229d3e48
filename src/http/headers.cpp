#include "http/headers.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace qh {

namespace {
constexpr std::array<bool, 256> tokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

bool isTokenChar(unsigned char c) { return tokenChars[c]; }

bool isAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

std::string canonicalHeaderKey(std::string_view key) {
    // Keys are nearly always written in canonical form already; only copy those.
    bool canonical = true;
    bool upper = true;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        // A name holding anything but token characters is left exactly as given.
        if (!isTokenChar(c)) return std::string(key);
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) canonical = false;
        upper = (c == '-');
    }
    std::string out(key);
    if (canonical) return out;
    upper = true;
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        ch = static_cast<char>(isAsciiLetter(c) ? (upper ? (c & ~0x20) : (c | 0x20)) : c);
        upper = (c == '-');
    }
    return out;
}

namespace {

// Whether `stored` (a canonical key) is the key `asked` names, without building the canonical
// form of `asked` (this runs for every header of every reply). Two token names have the same
// canonical form exactly when they are equal but for ASCII case; other names stay as given.
bool sameKey(std::string_view stored, std::string_view asked) {
    if (stored.size() != asked.size()) return false;
    bool token = true;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto a = static_cast<unsigned char>(asked[i]);
        const auto s = static_cast<unsigned char>(stored[i]);
        if (!isTokenChar(a)) token = false;
        if (a == s) continue;
        if (!isAsciiLetter(a) || (a | 0x20) != (s | 0x20)) return false;
    }
    // Equal but for case: the same key only if both are tokens, in which case `stored` (equal
    // to `asked` up to case) is a token too. A non-token name must match exactly.
    return token || stored == asked;
}

}  // namespace

void Headers::set(std::string_view key, std::string_view value) {
    if (frozen_) return;
    auto first = std::find_if(entries_.begin(), entries_.end(),
                              [&](const HeaderField& e) { return sameKey(e.key, key); });
    if (first == entries_.end()) {
        add(key, value);
        return;
    }
    first->value.assign(value);
    entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                  [&](const HeaderField& e) { return sameKey(e.key, key); }),
                   entries_.end());
}

void Headers::add(std::string_view key, std::string_view value) {
    if (frozen_) return;
    // A reply has a handful of headers: room for them at once instead of growing 1, 2, 4, 8.
    if (entries_.capacity() == 0) entries_.reserve(8);
    entries_.push_back(HeaderField{canonicalHeaderKey(key), std::string(value)});
}

void Headers::del(std::string_view key) {
    if (frozen_) return;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const HeaderField& e) { return sameKey(e.key, key); }),
                   entries_.end());
}

std::string_view Headers::get(std::string_view key) const {
    for (const auto& e : entries_)
        if (sameKey(e.key, key)) return e.value;
    return {};
}

bool Headers::has(std::string_view key) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const HeaderField& e) { return sameKey(e.key, key); });
}

}  // namespace qh
