#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace {

std::vector<std::pair<std::string, std::string>> fields(const qh::Headers& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : h.entries())
        out.emplace_back(e.key, e.value);
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A key from outside the code, in whatever case it came.
qh::HeaderKey given(std::string_view key) {
    return qh::HeaderKey::anyCase(key);
}

// Keys written in the code must already be canonical: the build refuses any other.
static_assert(qh::isCanonicalHeaderKey("Content-Type"));
static_assert(qh::isCanonicalHeaderKey("Etag"));
static_assert(!qh::isCanonicalHeaderKey("ETag"));
static_assert(!qh::isCanonicalHeaderKey("content-type"));
static_assert(!qh::isCanonicalHeaderKey("Content-type"));
static_assert(qh::isCanonicalHeaderKey("odd name"));  // not a token: kept as given

TEST(Headers, KeysMatchWhateverTheirCase) {
    qh::Headers h;
    h.set(given("content-type"), "a");
    h.set(given("CONTENT-TYPE"), "b");
    h.add(given("x-multi"), "1");
    h.add("X-Multi", "2");
    EXPECT_EQ(fields(h), (Fields{{"Content-Type", "b"}, {"X-Multi", "1"}, {"X-Multi", "2"}}));
    EXPECT_EQ(h.get("cOnTeNt-TyPe"), "b");
    EXPECT_EQ(h.get("x-multi"), "1");
    EXPECT_TRUE(h.has("X-MULTI"));
    EXPECT_FALSE(h.has("X-Mult"));

    // set keeps one value of a key given several; del removes them all.
    h.set(given("x-MULTI"), "3");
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
    h.set(given("odd name"), "2");
    EXPECT_EQ(fields(h), (Fields{{"Odd Name", "1"}, {"odd name", "2"}}));
    qh::Headers stored;
    stored.add(given("x-ÿ-y"), "3");
    stored.add(given("wWW-aUTHENTICATE"), "4");
    EXPECT_EQ(fields(stored), (Fields{{"x-ÿ-y", "3"}, {"Www-Authenticate", "4"}}));
}

TEST(Headers, ValuesSurviveTheirStoreGrowing) {
    // Many replaced values, each longer than the room a reply starts with: every earlier view
    // of the store moves, and what is read back must be the last value of each key.
    qh::Headers h;
    h.set("Content-Type", "text/plain");
    for (int i = 0; i < 50; ++i) {
        h.set("Etag", std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i));
        h.add("Vary", std::to_string(i));
    }
    EXPECT_EQ(h.get("Content-Type"), "text/plain");
    EXPECT_EQ(h.get("etag"), std::string(40, 'x') + "49");
    EXPECT_EQ(h.get("Vary"), "0");
    std::size_t varies = 0;
    for (const auto e : h.entries())
        varies += e.key == "Vary";
    EXPECT_EQ(varies, 50U);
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
