#include <gtest/gtest.h>

#include "base/error.hpp"

namespace corvane {
namespace {

TEST(Error, ChainJoinsOutermostFirst) {
    Error e = Error("file not found").context("failed to load model 'm' from '/x'").context("load failed");
    EXPECT_EQ(e.message(), "load failed");
    EXPECT_EQ(e.to_string(), "load failed: failed to load model 'm' from '/x': file not found");
    ASSERT_EQ(e.chain().size(), 3u);
    EXPECT_EQ(e.chain().back(), "file not found");
}

TEST(Error, FailFormats) {
    Result<int> r = fail("{} must be greater than zero", "max_sessions");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "max_sessions must be greater than zero");
}

}  // namespace
}  // namespace corvane
