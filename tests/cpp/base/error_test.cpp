#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include <fmt/format.h>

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

// A wrap keeps the lower error in the chain, and message() reads exactly as the text the outer
// step once built by formatting the lower error's display text into its own ("outer: lower").
TEST(Error, AWrapReadsAsTheFlattenedText) {
    const Error plain("sequence 7 not found");
    const Error with_context = Error("file not found").context("failed to read '/m'");
    const Error wrapped = Error("bad (code: 2)").wrap("ORT run failed");
    struct Case {
        Error lower;
        std::string outer;
    };
    const Case cases[] = {
        {plain, "Failed to advance KV sequence 7"},
        {with_context, "Failed to load metadata"},
        {wrapped, "Continuous static-cache prefill failed"},
        {Error(LowerError{3, "no data"}), "Failed to read logits tensor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outer);
        const Error flattened(fmt::format("{}: {}", c.outer, c.lower.to_string()));
        const Error kept = c.lower.wrap(c.outer);
        EXPECT_EQ(kept.message(), flattened.message());
        EXPECT_EQ(kept.to_string(), flattened.to_string());
        EXPECT_EQ(kept.chain().front(), c.outer);
        EXPECT_EQ(kept.chain().size(), c.lower.chain().size() + 1);
        // A context over either shows only itself, and the same whole text in to_string().
        EXPECT_EQ(kept.context("load failed").message(), "load failed");
        EXPECT_EQ(kept.context("load failed").to_string(), flattened.context("load failed").to_string());
    }
}

TEST(Error, FailWithWrapsErrorsAndLowerErrors) {
    Result<int> from_error = fail_with(Error("sequence 3 not found"), "Failed to remove KV sequence {}", 3);
    EXPECT_EQ(from_error.error().message(), "Failed to remove KV sequence 3: sequence 3 not found");
    EXPECT_EQ(from_error.error().chain().size(), 2u);
    Result<int> from_lower = fail_with(LowerError{4, "bad"}, "Failed to read tensor");
    EXPECT_EQ(from_lower.error().message(), "Failed to read tensor: code 4: bad");
    EXPECT_EQ(from_lower.error().chain().back(), "code 4: bad");
}

}  // namespace
}  // namespace corvane
