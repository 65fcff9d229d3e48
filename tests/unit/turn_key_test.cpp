// The write turn key: spellings that a volume ignoring case and Unicode normalization (a Mac's
// default) takes as one entry share a key; names that any volume keeps apart do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/turn_key.hpp"

namespace {

struct Place {
    std::string dir, name;
};

std::string keyOf(const Place& p) {
    return qh::writeTurnKey(p.dir, p.name);
}

TEST(WriteTurnKey, SpellingsOfOneEntryShareAKey) {
    const std::vector<std::vector<Place>> groups = {
        // A target and its temporary file, the suffix in any case, and repeated.
        {{"/c", "x"},
         {"/c", "x.tmp"},
         {"/c", "x.TMP"},
         {"/c", "X.Tmp"},
         {"/c", "X"},
         {"/c", "x.tmp.TMP"}},
        // "Été.bin": precomposed and decomposed, either case.
        {{"/c", "\xC3\x89t\xC3\xA9.bin"},
         {"/c", "\xC3\xA9t\xC3\xA9.bin"},
         {"/c", "E\xCC\x81te\xCC\x81.bin"},
         {"/c", "e\xCC\x81T\xC3\xA9.BIN.tmp"}},
        // "café.bin" in NFC and NFD.
        {{"/c", "caf\xC3\xA9.bin"}, {"/c", "cafe\xCC\x81.bin"}, {"/c", "CAFE\xCC\x81.bin.Tmp"}},
        // Letters outside Latin-1: Greek with a final sigma, Cyrillic, Deseret (four bytes).
        {{"/c", "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3"},  // "ΣΊΣΥΦΟΣ"
         {"/c", "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"}},
        {{"/c", "\xD0\x81\xD0\x96"},
         {"/c", "\xD1\x91\xD0\xB6"},
         {"/c", "\xD0\xB5\xCC\x88\xD0\xB6"}},                      // "ЁЖ", "ёж"
        {{"/c", "\xF0\x90\x90\x80"}, {"/c", "\xF0\x90\x90\xA8"}},  // U+10400, U+10428
        // Singletons that decompose canonically: Kelvin sign and Ångström sign.
        {{"/c", "\xE2\x84\xAA"}, {"/c", "k"}, {"/c", "K.tmp"}},
        {{"/c", "\xE2\x84\xAB"}, {"/c", "\xC3\x85"}, {"/c", "\xC3\xA5"}, {"/c", "a\xCC\x8A"}},
        // The directory spelled in another case or normal form is the same directory there.
        {{"/Users/Me/Caf\xC3\xA9", "f"},
         {"/users/me/cafe\xCC\x81", "F"},
         {"/USERS/ME/CAFE\xCC\x81", "f.tmp"}},
    };
    for (const auto& group : groups) {
        const std::string first = keyOf(group.front());
        for (const Place& p : group)
            EXPECT_EQ(keyOf(p), first) << p.dir << "/" << p.name;
    }
}

TEST(WriteTurnKey, DistinctNamesKeepDistinctKeys) {
    // Each pair is two entries on every volume, case-insensitive or not.
    const std::vector<std::pair<Place, Place>> pairs = {
        {{"/c", "x"}, {"/c", "y"}},
        {{"/c", "x"}, {"/c", "x.tm"}},
        {{"/c", "x"}, {"/c", "x.tmpx"}},
        {{"/c", ".tmp"}, {"/c", ""}},
        {{"/c", "x"}, {"/d", "x"}},
        {{"/c", "e"}, {"/c", "\xC3\xA9"}},           // e, é
        {{"/c", "e\xCC\x81"}, {"/c", "e\xCC\x80"}},  // é, è decomposed
        {{"/c", "i"}, {"/c", "\xC4\xB1"}},           // i, dotless ı
        {{"/c", "\xFF"}, {"/c", "\xFE"}},            // not UTF-8: kept byte for byte
        {{"/c",
          "\xFF"
          "A"},
         {"/c",
          "\xFF"
          "B"}},
    };
    for (const auto& [a, b] : pairs)
        EXPECT_NE(keyOf(a), keyOf(b)) << a.dir << "/" << a.name << " vs " << b.dir << "/" << b.name;
}

}  // namespace
