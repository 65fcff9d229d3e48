#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace {

std::vector<std::pair<std::string, std::string>> fields(const qh::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : h.entries()) out.emplace_back(e.key, e.value);
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Headers, KeysMatchWhateverTheirCase) {
    qh::Headers h;
    h.set("content-type", "a");
    h.set("CONTENT-TYPE", "b");
    h.add("x-multi", "1");
    h.add("X-Multi", "2");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "b"}, {"X-Multi", "1"}, {"X-Multi", "2"}}));
    EXPECT_EQ(h.get("cOnTeNt-TyPe"), "b");
    EXPECT_EQ(h.get("x-multi"), "1");
    EXPECT_TRUE(h.has("X-MULTI"));
    EXPECT_FALSE(h.has("X-Mult"));

    // set keeps one value of a key given several; del removes them all.
    h.set("x-MULTI", "3");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "b"}, {"X-Multi", "3"}}));
    h.add("X-Multi", "4");
    h.del("x-multi");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "b"}}));
}

TEST(Headers, NamesOutsideTheTokenSetMatchOnlyExactly) {
    qh::Headers h;
    h.set("Odd Name", "1");
    EXPECT_EQ(h.get("Odd Name"), "1");
    EXPECT_EQ(h.get("odd name"), "");
    h.set("odd name", "2");
    EXPECT_EQ(fields(h), (Fields{{"Odd Name", "1"}, {"odd name", "2"}}));
    EXPECT_EQ(qh::canonicalHeaderKey("x-ÿ-y"), "x-ÿ-y");
    EXPECT_EQ(qh::canonicalHeaderKey("wWW-aUTHENTICATE"), "Www-Authenticate");
}

TEST(Headers, FrozenHeadersIgnoreChanges) {
    qh::Headers h;
    h.set("A", "1");
    h.freeze();
    h.set("A", "2");
    h.add("B", "3");
    h.del("A");
    EXPECT_EQ(fields(h), (Fields{{"A", "1"}}));
}

}  // namespace
