#include "cache/turn_key.hpp"

#include <algorithm>

#include "cache/atomic_file.hpp"
#include "sys/fold.hpp"

namespace qh {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points HFS+ leaves out of a name when it compares names: U+200C–U+200F, U+202A–U+202E,
// U+206A–U+206F and U+FEFF. "a\u200Db" and "ab" are one entry there, so they share a key.
std::size_t ignorableAt(std::string_view s, std::size_t i) {
    if (i + 3 > s.size())
        return 0;
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    const bool ignorable = (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x8C && b2 <= 0x8F) ||
                           (b0 == 0xE2 && b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) ||
                           (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xAA && b2 <= 0xAF) ||
                           (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF);
    return ignorable ? 3 : 0;
}

// One element as a volume that ignores case, normalization and HFS+'s ignorable code points
// compares it. Most names are ASCII, whose folding is a lower-casing.
void appendFolded(std::string& key, std::string_view element) {
    if (isAscii(element)) {
        for (char c : element)
            key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return;
    }
    if (element.size() > longestNameBytes) {
        key += element;
        return;
    }
    const std::string folded = foldedName(element);
    for (std::size_t i = 0; i < folded.size();) {
        if (const std::size_t skip = ignorableAt(folded, i)) {
            i += skip;
            continue;
        }
        key += folded[i++];
    }
}

}  // namespace

std::string writeTurnKey(std::string_view dir, std::string_view name) {
    std::string key;
    key.reserve(dir.size() + name.size() + 1);
    // The directory is folded too: on such a volume one directory has many spellings.
    while (!dir.empty()) {
        const std::size_t slash = dir.find('/');
        appendFolded(key, dir.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        key += '/';
        dir.remove_prefix(slash + 1);
    }
    key += '/';
    const std::size_t nameStart = key.size();
    appendFolded(key, name);
    std::string_view stem = std::string_view(key).substr(nameStart);
    while (stem.size() > tempSuffix.size() && stem.ends_with(tempSuffix))
        stem.remove_suffix(tempSuffix.size());
    key.resize(nameStart + stem.size());
    return key;
}

}  // namespace qh
