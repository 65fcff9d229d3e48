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
        // Code points HFS+ leaves out of names: zero-width joiner, byte-order mark, and the
        // ends of the ranges U+200C–200F, U+202A–202E, U+206A–206F.
        {{"/c", "ab"},
         {"/c",
          "a\xE2\x80\x8D"
          "b"},
         {"/c",
          "A\xEF\xBB\xBF"
          "B"},
         {"/c",
          "\xE2\x80\x8C"
          "ab\xE2\x80\x8F"},
         {"/c",
          "a\xE2\x80\xAA"
          "b\xE2\x80\xAE"},
         {"/c",
          "a\xE2\x81\xAA"
          "b\xE2\x81\xAF.tmp"}},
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
        // Just outside the ignorable ranges.
        {{"/c", "ab"},
         {"/c",
          "a\xE2\x80\x8B"
          "b"}},
        {{"/c", "ab"},
         {"/c",
          "a\xE2\x80\xAF"
          "b"}},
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

// A name longer than any volume holds fails at its open whatever its key, so its key is its
// bytes: putting a long run of combining marks in canonical order would cost the square of its
// length, on the thread that answers everyone. Up to that length, names are folded.
TEST(WriteTurnKey, NamesNoVolumeHoldsAreKeyedAsTheyAre) {
    auto marks = [](std::size_t pairs) {
        std::string s = "e";
        for (std::size_t i = 0; i < pairs; ++i)
            s += "\xCC\x81\xCC\x96";  // U+0301 (class 230) before U+0316 (class 220)
        return s;
    };
    const std::string longName = marks(8000);  // 32,001 bytes
    EXPECT_EQ(keyOf({"/c", longName}), "/c/" + longName);
    EXPECT_EQ(keyOf({"/c", longName + ".tmp"}), "/c/" + longName);
    // 1,021 bytes: a name some volume may hold, folded into canonical order (every mark of
    // class 220 before every mark of class 230).
    std::string reordered = "e";
    for (int i = 0; i < 255; ++i)
        reordered += "\xCC\x96";
    for (int i = 0; i < 255; ++i)
        reordered += "\xCC\x81";
    EXPECT_EQ(keyOf({"/c", marks(255)}), "/c/" + reordered);
    EXPECT_EQ(keyOf({"/c", marks(255)}), keyOf({"/c", reordered}));
    // Both sides of the line: a name of exactly longestNameBytes is folded, one byte more is not.
    const std::string atLimit = marks(255) + std::string(qh::longestNameBytes - 1021, 'A');
    ASSERT_EQ(atLimit.size(), qh::longestNameBytes);
    EXPECT_EQ(keyOf({"/c", atLimit}), "/c/" + reordered + std::string(3, 'a'));
    const std::string over = atLimit + "A";
    EXPECT_EQ(keyOf({"/c", over}), "/c/" + over);
}

}  // namespace
