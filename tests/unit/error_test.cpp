/*
 * A failed result tests false and keeps its message; ok tests true.
 */
#include <gtest/gtest.h>
#include "sys/error.hpp"
TEST(ResultType, CarriesErrorOrValue) {
    auto r = qh::Result<int>::fail({"boom"});
    EXPECT_FALSE(r);
    EXPECT_EQ(r.err->message, "boom");
    EXPECT_TRUE(qh::Result<int>::ok(3));
}
