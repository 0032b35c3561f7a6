// Engine configuration helpers, the KV bridge's row extraction and the embedding pooling.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../decode/test_support.hpp"
#include "engine/embedding.hpp"
#include "engine/entry/engine.hpp"
#include "engine/engine_config.hpp"

namespace corvane::engine {
namespace {

using decode::testing::error_of;
using decode::testing::ScopedEnv;

// resolve_decode_backend(Auto) reads CORVANE_BACKEND. Surrounding spaces are trimmed and letter
// case is ignored, so "  ORT " gives ort and "Auto" gives auto. An unset variable means auto, but
// a variable set to the empty string is rejected like any other unknown name.
TEST(EngineConfig, DecodeBackendFromEnvironment) {
    struct Case {
        const char* value;
        std::string expected;  // "auto", "ort", "native" or the error text
    };
    // The last two values are not valid UTF-8, so they fail when the variable is read, before any
    // name is compared: a trailing 0xff byte, and an overlong two-byte form of 'o'.
    const std::vector<Case> cases = {
        {nullptr, "auto"},
        {"  ORT ", "ort"},
        {"native", "native"},
        {"Auto", "auto"},
        {"", "invalid CORVANE_BACKEND=; expected one of: auto, ort, native"},
        {"onnx", "invalid CORVANE_BACKEND=onnx; expected one of: auto, ort, native"},
        // Not UTF-8: a stray byte, and "ort" spelled with an overlong 'o'.
        {"ort\xff", "failed to read CORVANE_BACKEND: environment variable was not valid unicode"},
        {"\xc1\xafrt", "failed to read CORVANE_BACKEND: environment variable was not valid unicode"},
    };
    for (const auto& c : cases) {
        // A fresh ScopedEnv on each pass gives each case only its own value, or no variable at all
        // for nullptr.
        ScopedEnv env("CORVANE_BACKEND", c.value);
        auto r = resolve_decode_backend(EngineDecodeBackend::Auto);
        // The result is folded into the same strings the cases use, so one comparison covers
        // success and error.
        std::string got = !r                                  ? r.error().to_string()
                          : *r == EngineDecodeBackend::Ort    ? "ort"
                          : *r == EngineDecodeBackend::Native ? "native"
                                                              : "auto";
        EXPECT_EQ(got, c.expected) << (c.value ? c.value : "<unset>");
    }
    // With an explicit Ort argument the bogus environment value is not rejected: an explicit
    // backend is returned as given.
    ScopedEnv env("CORVANE_BACKEND", "bogus");
    EXPECT_EQ(resolve_decode_backend(EngineDecodeBackend::Ort).value(), EngineDecodeBackend::Ort);
}

// Only a positive integer that fits in u64 overrides the KV length. A leading '+' and surrounding
// spaces are accepted. Zero, a negative value, non-digits and 2^64 all give nullopt, meaning no
// override.
TEST(EngineConfig, KvLengthOverride) {
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {nullptr, std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"abc", std::nullopt},
        {"+2048", 2048},
        {" 512 ", 512},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("CORVANE_KV_MAX_LEN", value);
        EXPECT_EQ(kv_length_override(), expected) << (value ? value : "<unset>");
    }
}

TEST(EngineConfig, PageAccountingWithoutBridge) {
    // With no bridge, 16 pages account as (16, 16).
    EXPECT_EQ(kv_page_accounting(nullptr, 16, false).value(), (std::pair<std::uint64_t, std::uint64_t>{16, 16}));
    // With zero pages and the flag set, the result is raised to (1, 1) rather than left at zero.
    EXPECT_EQ(kv_page_accounting(nullptr, 0, true).value(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

// "AUTO" matches without regard to case. KB is decimal and GiB binary, so "1.5KB" is 1500 bytes
// and "2GiB" is 2147483648. A unitless integer is a byte count up to the u64 maximum. One that
// does not fit, such as 2^64, falls through to the fraction reading and fails the [0, 1] range, as
// "1.5" does. "20000000000GB" needs 2e19 bytes, which is above the u64 maximum of about 1.8e19, so
// it overflows.
TEST(EngineConfig, ResourceLimitParse) {
    using kv::ResourceLimit;
    struct Case {
        std::string text;
        std::variant<ResourceLimit, std::string> expected;  // the limit, or the reason
    };
    const std::vector<Case> cases = {
        {"AUTO", ResourceLimit::automatic()},
        {" 1024 ", ResourceLimit::of_bytes(1024)},
        {"1.5KB", ResourceLimit::of_bytes(1500)},
        {"0.5", ResourceLimit::of_fraction(0.5F)},
        {"2GiB", ResourceLimit::of_bytes(2147483648ULL)},
        {"+5GB", ResourceLimit::of_bytes(5000000000ULL)},
        {"18446744073709551615", ResourceLimit::of_bytes(18446744073709551615ULL)},
        {"1.5", "a unitless decimal is a fraction, but this value is outside [0, 1]"},
        {"18446744073709551616", "a unitless decimal is a fraction, but this value is outside [0, 1]"},
        {"8 GiB", "the numeric part 8  is not a valid non-negative number"},
        {"8TB", "the unit TB is not supported"},
        {"GB", "the integral byte quantity  does not fit in u64"},
        {"+GB", "the numeric part + is not a valid non-negative number"},
        {"+", "the value is neither an integer byte count nor a numeric fraction"},
        {"20000000000GB",
         "multiplying 20000000000 by the GB unit size (1000000000 bytes) overflows u64; use a smaller byte quantity or "
         "a smaller unit"},
    };
    for (const auto& c : cases) {
        auto r = parse_resource_limit(c.text);
        // get_if tells a success case from an error case. On error only the bare reason field is
        // compared here. to_string, checked below, wraps it.
        if (const auto* limit = std::get_if<ResourceLimit>(&c.expected)) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *limit) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().reason, std::get<std::string>(c.expected)) << c.text;
        }
    }
    // to_string quotes the input, adds the reason, and lists every accepted form of a limit.
    EXPECT_EQ(parse_resource_limit("8TB").error().to_string(),
              "invalid resource limit \"8TB\": the unit TB is not supported; use a byte count (for example "
              "8589934592), a binary/decimal byte string (for example 8GiB or 8GB), a fraction in [0, 1] (for "
              "example 0.9), or \"auto\"");
}

TEST(EngineConfig, FixedStateBudgetIsTheHostRamLimit) {
    // With the default config and no device, the budget is 4294967296 bytes, which is 4 GiB.
    EXPECT_EQ(resolve_fixed_state_budget(EngineConfig{}, nullptr).value(), 4294967296ULL);
    EngineConfig bad;
    // A fraction of 2.0 is outside [0, 1], so resolving the budget fails. Its message() names the
    // budget step, not the parse reason.
    bad.host_ram_limit = kv::ResourceLimit::of_fraction(2.0F);
    auto r = resolve_fixed_state_budget(bad, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to resolve the engine memory budget for decoder fixed state");
}

TEST(EngineConfig, ReadF32Weights) {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane_weights_{}", ::getpid());
    std::filesystem::create_directories(dir);
    const float values[2] = {1.5F, -2.0F};
    // The two floats are written as raw bytes in host order, so reading them back compares like
    // with like. odd.bin has 10 bytes, which is not a whole number of 4-byte floats.
    std::ofstream(dir / "ok.bin", std::ios::binary).write(reinterpret_cast<const char*>(values), sizeof values);
    std::ofstream(dir / "odd.bin", std::ios::binary) << "0123456789";
    EXPECT_EQ(read_f32_weights(dir / "ok.bin").value(), (std::vector<float>{1.5F, -2.0F}));
    EXPECT_EQ(error_of(read_f32_weights(dir / "odd.bin")),
              fmt::format("f32 weight file '{}' has byte length 10, which is not divisible by 4",
                          (dir / "odd.bin").string()));
    EXPECT_EQ(read_f32_weights(dir / "missing.bin").error().message(),
              fmt::format("Failed to read f32 weights from '{}'", (dir / "missing.bin").string()));
    std::filesystem::remove_all(dir);
}

TEST(EngineConfig, VramLimitErrorText) {
    EXPECT_EQ(VramLimitError{VramLimitError::OverrideDisabled{}}.to_string(),
              "runtime resource-limit override is disabled; set serving.memory.limits.allow_runtime_override: true or "
              "construct EngineConfig with allow_runtime_override = true before calling set_vram_limit");
}

TEST(Embedding, Pooling) {
    // The data is two positions with a hidden size of 2: rows [1, 2] and [3, 4]. Mean pooling
    // gives [2, 3] and last-token pooling gives [3, 4].
    std::vector<float> rows{1, 2, 3, 4};
    EXPECT_EQ(pool_hidden_states(rows, 2, 2, EmbeddingPooling::Mean, false).value(), (std::vector<float>{2, 3}));
    EXPECT_EQ(pool_hidden_states(rows, 2, 2, EmbeddingPooling::LastToken, false).value(), (std::vector<float>{3, 4}));
    // Normalizing the mean [2, 3] divides by sqrt(4 + 9) = sqrt(13).
    auto n = pool_hidden_states(rows, 2, 2, EmbeddingPooling::Mean, true).value();
    EXPECT_NEAR(n[0], 2 / std::sqrt(13.0), 1e-6);
    EXPECT_NEAR(n[1], 3 / std::sqrt(13.0), 1e-6);
    std::vector<float> zeros{0, 0};
    // An all-zero pooled vector comes back unchanged when normalized, with no division by a zero
    // norm.
    EXPECT_EQ(pool_hidden_states(zeros, 1, 2, EmbeddingPooling::Mean, true).value(), zeros);
    // 3 positions times a hidden size of 2 needs 6 values, but only 4 are given, so the shape is
    // refused.
    EXPECT_EQ(error_of(pool_hidden_states(rows, 3, 2, EmbeddingPooling::Mean, false)),
              "invalid hidden-state matrix: 4 values for 3 positions and hidden size 2");
}

// With no requested name, these cases show that the highest hidden_states.N wins: 12 over 7 and 3,
// whatever their order. A last-hidden-state name, matched without regard to case, wins over plain
// hidden_states. Two candidates that cannot be ranked, or none at all, are errors that list the
// outputs. A requested output must exist and be Float32 or Float16.
TEST(Embedding, SelectsHiddenOutput) {
    using ort::TensorElementType;
    auto f32 = [](std::string name) { return ort::IoInfo{std::move(name), TensorElementType::Float32, {1, -1, 8}}; };
    struct Case {
        std::vector<ort::IoInfo> outputs;
        std::optional<std::string> requested;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{f32("logits"), f32("hidden_states.3"), f32("hidden_states.12"), f32("hidden_states.7")},
         {},
         "hidden_states.12"},
        {{f32("Last_Hidden_State"), f32("hidden_states")}, {}, "Last_Hidden_State"},
        {{f32("hidden_states.x"), f32("pooler_hidden")},
         {},
         "model exposes multiple hidden-state outputs [\"hidden_states.x\", \"pooler_hidden\"]; set "
         "EmbeddingOptions::hidden_state_output explicitly"},
        {{f32("logits")},
         {},
         "model does not expose a usable per-token hidden-state output; available outputs: [\"logits\"]"},
        {{{"ids", TensorElementType::Int64, {1, 2}}},
         "ids",
         "hidden-state output 'ids' must be Float32 or Float16, got Int64"},
        {{f32("logits")},
         "h",
         "model does not expose requested hidden-state output 'h'; available outputs: [\"logits\"]"},
    };
    for (const auto& c : cases) {
        auto r = select_hidden_output(c.outputs, c.requested);
        // The selected name or the error text becomes one string, so one comparison covers each
        // case.
        EXPECT_EQ(r ? *r : r.error().to_string(), c.expected);
    }
}

TEST(Embedding, FirstDecimalNumber) {
    // The first run of digits is returned as a number: "present.12.key" gives 12.
    EXPECT_EQ(first_decimal_number("present.12.key"), 12U);
    EXPECT_EQ(first_decimal_number("key"), std::nullopt);
    // A 23-digit run is larger than u64 can hold, so nullopt comes back instead of a wrapped
    // value.
    EXPECT_EQ(first_decimal_number("a99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace corvane::engine
