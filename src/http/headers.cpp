#include "http/headers.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace qh {

namespace {

using header_chars::isLetter;
using header_chars::isToken;

// Writes the canonical form of a key over its copy at `out`. A name holding anything but token
// characters is left exactly as given.
void canonicalizeInPlace(char* out, std::string_view key) {
    bool upper = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto c = static_cast<unsigned char>(key[i]);
        if (!isToken(c)) {
            key.copy(out, key.size());
            return;
        }
        if (isLetter(c))
            out[i] = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
        upper = (c == '-');
    }
}

}  // namespace

// Whether `stored` (a canonical key) is the key `asked` names, without building the canonical
// form of `asked` (this runs for every header of every reply). Two token names have the same
// canonical form exactly when they are equal but for ASCII case; other names stay as given.
bool Headers::sameKey(std::string_view stored, std::string_view asked) {
    if (stored.size() != asked.size())
        return false;
    bool token = true;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const auto a = static_cast<unsigned char>(asked[i]);
        const auto s = static_cast<unsigned char>(stored[i]);
        if (!isToken(a))
            token = false;
        if (a == s)
            continue;
        if (!isLetter(a) || (a | 0x20) != (s | 0x20))
            return false;
    }
    // Equal but for case: the same key only if both are tokens, in which case `stored` (equal
    // to `asked` up to case) is a token too. A non-token name must match exactly.
    return token || stored == asked;
}

std::uint32_t Headers::append(std::string_view value) {
    const auto at = static_cast<std::uint32_t>(text_.size());
    text_.append(value);
    return at;
}

void Headers::set(HeaderKey key, std::string_view value) {
    if (frozen_)
        return;
    auto first = std::find_if(spans_.begin(), spans_.end(),
                              [&](const Span& s) { return named(s, key.text()); });
    if (first == spans_.end()) {
        add(key, value);
        return;
    }
    // The old value's bytes stay behind unused: a reply replaces few fields, and only once.
    first->valueAt = append(value);
    first->valueLen = static_cast<std::uint32_t>(value.size());
    spans_.erase(std::remove_if(std::next(first), spans_.end(),
                                [&](const Span& s) { return named(s, key.text()); }),
                 spans_.end());
}

void Headers::add(HeaderKey key, std::string_view value) {
    if (frozen_)
        return;
    if (spans_.capacity() == 0) {
        // Room at once for what a reply usually carries, instead of growing by doubling.
        spans_.reserve(12);
        text_.reserve(384);
    }
    const std::uint32_t keyAt = append(key.text());
    if (!key.canonical())
        canonicalizeInPlace(text_.data() + keyAt, key.text());
    const std::uint32_t valueAt = append(value);
    spans_.push_back(Span{keyAt, static_cast<std::uint32_t>(key.text().size()), valueAt,
                          static_cast<std::uint32_t>(value.size())});
}

void Headers::del(std::string_view key) {
    if (frozen_)
        return;
    spans_.erase(
        std::remove_if(spans_.begin(), spans_.end(), [&](const Span& s) { return named(s, key); }),
        spans_.end());
}

std::string_view Headers::get(std::string_view key) const {
    for (const auto& s : spans_)
        if (named(s, key))
            return field(s).value;
    return {};
}

bool Headers::has(std::string_view key) const {
    return std::any_of(spans_.begin(), spans_.end(), [&](const Span& s) { return named(s, key); });
}

}  // namespace qh
