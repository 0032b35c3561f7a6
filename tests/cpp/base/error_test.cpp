#include <gtest/gtest.h>

#include <type_traits>

#include "base/error.hpp"
#include "base/try.hpp"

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

// A lower component's error: an enum plus fields with its own display text.
struct LowerError {
    int code = 0;
    std::string detail;
    std::string to_string() const { return "code " + std::to_string(code) + ": " + detail; }
};

std::expected<int, LowerError> lower(bool ok) {
    if (!ok) return std::unexpected(LowerError{7, "tensor has no data"});
    return 3;
}

Result<int> upper(bool ok) { return CORVANE_TRY(lower(ok)) * 2; }

TEST(Error, TakesTheDisplayTextOfALowerError) {
    const Error e(LowerError{2, "bad shape"});
    EXPECT_EQ(e.message(), "code 2: bad shape");
    EXPECT_EQ(e.to_string(), "code 2: bad shape");
    EXPECT_EQ(Error(LowerError{1, "x"}).context("outer").to_string(), "outer: code 1: x");
    // Only explicitly: a lower error never turns into an Error by accident.
    static_assert(!std::is_convertible_v<LowerError, Error>);
    static_assert(!std::is_constructible_v<Error, int>);

    EXPECT_EQ(upper(true).value(), 6);
    ASSERT_FALSE(upper(false));
    EXPECT_EQ(upper(false).error().to_string(), "code 7: tensor has no data");
    ASSERT_EQ(upper(false).error().chain().size(), 1u);
}

}  // namespace
}  // namespace corvane
