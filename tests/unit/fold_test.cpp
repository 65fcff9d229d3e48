// One name as a volume that ignores case and normalization compares it: fully case-folded,
// decomposed, the same when folded again, and bytes that are not UTF-8 left as they are.
#include <gtest/gtest.h>

#include <string>

#include "sys/fold.hpp"

namespace {

TEST(FoldedName, IsCaseFoldedDecomposedAndStable) {
    EXPECT_EQ(qh::foldedName("\xC3\x89t\xC3\xA9"), "e\xCC\x81te\xCC\x81");  // Été
    EXPECT_EQ(qh::foldedName("Stra\xC3\x9F"
                             "e"),
              "strasse");  // full folding: ß
    EXPECT_EQ(qh::foldedName(qh::foldedName("\xE1\xBE\xB3")),
              qh::foldedName("\xCE\xB1\xCD\x85"));  // ᾳ, α + ypogegrammeni
    EXPECT_EQ(qh::foldedName(std::string("a\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(qh::foldedName("\xC3"), "\xC3");  // truncated sequence: as it is
    EXPECT_EQ(qh::foldedName(""), "");
}

}  // namespace
