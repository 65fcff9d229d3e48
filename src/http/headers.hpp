#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

namespace header_chars {
inline constexpr std::array<bool, 256> token = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();
constexpr bool isToken(unsigned char c) {
    return token[c];
}
constexpr bool isLetter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
}  // namespace header_chars

// Whether a key is in the form it is stored in: each word of a token name capitalised, or a
// name outside the token set, which is kept as given.
constexpr bool isCanonicalHeaderKey(std::string_view key) {
    bool upper = true;
    bool canonical = true;
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (!header_chars::isToken(c))
            return true;
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z'))
            canonical = false;
        upper = (c == '-');
    }
    return canonical;
}

// The key a field is set under. One written in the code is checked to be canonical when the
// code is compiled, so storing it costs no work per character (every reply sets several); one
// that comes from elsewhere is made canonical as it is stored.
class HeaderKey {
public:
    template <std::size_t N>
    consteval HeaderKey(const char (&literal)[N]) : text_(literal, N - 1), canonical_(true) {
        if (!isCanonicalHeaderKey(text_))
            throw "a header key written in the code must be in canonical form";
    }
    static HeaderKey anyCase(std::string_view text) { return HeaderKey(text, false); }

    std::string_view text() const { return text_; }
    bool canonical() const { return canonical_; }

private:
    HeaderKey(std::string_view text, bool canonical) : text_(text), canonical_(canonical) {}
    std::string_view text_;
    bool canonical_;
};

struct HeaderField {
    std::string_view key;  // canonical
    std::string_view value;
};

// A reply's fields. Every reply sets a handful of them, most longer than a short string
// holds inline: their text lives in one buffer, so a reply costs one allocation for all of
// them instead of one or two per field.
class Headers {
public:
    void set(HeaderKey key, std::string_view value);
    void add(HeaderKey key, std::string_view value);
    void del(std::string_view key);
    // First value of the key, or empty.
    std::string_view get(std::string_view key) const;
    bool has(std::string_view key) const;
    // After this, changes are ignored: the headers have gone out with the status.
    void freeze() { frozen_ = true; }

    // One entry per value, in the order they were added; a key given several values appears
    // once per value. The views last until the next change.
    class Entries;
    Entries entries() const;

private:
    struct Span {
        std::uint32_t keyAt, keyLen, valueAt, valueLen;
    };
    HeaderField field(const Span& s) const {
        return {std::string_view(text_).substr(s.keyAt, s.keyLen),
                std::string_view(text_).substr(s.valueAt, s.valueLen)};
    }
    // Whether the field is stored under the key `asked` names; most fields are told apart by
    // their key's length alone.
    bool named(const Span& s, std::string_view asked) const {
        return s.keyLen == asked.size() &&
               sameKey(std::string_view(text_).substr(s.keyAt, s.keyLen), asked);
    }
    static bool sameKey(std::string_view stored, std::string_view asked);
    std::uint32_t append(std::string_view value);

    std::string text_;
    std::vector<Span> spans_;
    bool frozen_ = false;
};

class Headers::Entries {
public:
    class iterator {
    public:
        HeaderField operator*() const { return h_->field(*at_); }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_; }

    private:
        friend class Entries;
        iterator(const Headers* h, std::vector<Span>::const_iterator at) : h_(h), at_(at) {}
        const Headers* h_;
        std::vector<Span>::const_iterator at_;
    };
    iterator begin() const { return {h_, h_->spans_.begin()}; }
    iterator end() const { return {h_, h_->spans_.end()}; }
    std::size_t size() const { return h_->spans_.size(); }

private:
    friend class Headers;
    explicit Entries(const Headers* h) : h_(h) {}
    const Headers* h_;
};

inline Headers::Entries Headers::entries() const {
    return Entries(this);
}

}  // namespace qh
