// Constrained generation on the tiny Llama decoder with its real 32000-token tokenizer:
// sampled text always satisfies the constraint, and a completed grammar ends the generation.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/entry/engine.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

// Every path in this suite is rooted at CORVANE_FIXTURES_DIR.
fs::path plain_dir() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "model_dirs" / "plain"; }

class EngineGrammarTest : public ::testing::Test {
  protected:
    // One engine is built for the whole suite and shared by its tests. A missing tokenizer.json
    // leaves engine_ null, and SetUp then skips each test. When the fixture exists but fails to
    // build, the suite throws.
    static void SetUpTestSuite() {
        if (!fs::exists(plain_dir() / "tokenizer.json")) return;
        auto options = ort::SessionOptions::defaults();
        options.intra_op_threads = 1;
        auto loaded = Engine::build(plain_dir(), EngineConfig{}, options);
        if (!loaded) throw std::runtime_error(loaded.error().to_string());
        engine_ = std::move(*loaded);
    }
    // Releasing the engine at the end of the suite frees it before static destruction.
    static void TearDownTestSuite() { engine_.reset(); }
    void SetUp() override {
        if (!engine_) GTEST_SKIP() << "engine model directories were not built";
    }

    // Temperature 1.0 with a seed samples from the full distribution, so only the constraint keeps
    // the text well formed. The default of 48 tokens leaves room for the constrained answer. A
    // failed generation throws with the engine's error text.
    static GenerationOutput sample(OutputConstraint constraint, std::uint64_t seed, std::uint64_t max_tokens = 48) {
        GenerationRequest request{PromptInput::text("Answer:"), {}};
        request.options.max_new_tokens = max_tokens;
        request.options.temperature = 1.0F;
        request.options.seed = seed;
        request.options.output_constraint = std::move(constraint);
        auto out = engine_->generate(request);
        if (!out) throw std::runtime_error(out.error().to_string());
        return std::move(*out);
    }

    static inline std::unique_ptr<Engine> engine_;
};

// The regex has a finite language, so after for example "yes, 123" the grammar is complete. The
// finish reason must then be eos, not length.
TEST_F(EngineGrammarTest, RegexOutputMatchesAndEndsWithEos) {
    const std::regex pattern("(yes|no), [0-9]{3}");
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        auto out = sample(OutputConstraint::regex("(yes|no), [0-9]{3}"), seed);
        EXPECT_TRUE(std::regex_match(out.text, pattern)) << "seed " << seed << ": " << out.text;
        EXPECT_EQ(out.finish_reason, FinishReason::eos()) << "seed " << seed;
    }
}

// The enum and the boolean type, with required keys and additionalProperties false, allow exactly
// two keys.
TEST_F(EngineGrammarTest, JsonSchemaOutputValidates) {
    const char* schema = R"({"type": "object",
        "properties": {"name": {"enum": ["ada", "bob"]}, "ok": {"type": "boolean"}},
        "required": ["name", "ok"], "additionalProperties": false})";
    for (std::uint64_t seed : {1, 2, 3}) {
        auto out = sample(OutputConstraint::json_schema(schema), seed, 64);
        // Parsing with exceptions off yields a discarded value for invalid JSON, which the next
        // assertion reports with the text.
        auto value = nlohmann::json::parse(out.text, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << "seed " << seed << ": " << out.text;
        ASSERT_TRUE(value.is_object());
        EXPECT_EQ(value.size(), 2U) << out.text;
        EXPECT_TRUE(value["name"] == "ada" || value["name"] == "bob") << out.text;
        EXPECT_TRUE(value["ok"].is_boolean()) << out.text;
    }
}

TEST_F(EngineGrammarTest, LarkOutputParses) {
    const std::regex language("(red|green) (cat|dog)s?");
    for (std::uint64_t seed : {5, 6, 7}) {
        // The optional "s" in the grammar lets both the singular and the plural answer match the
        // regex.
        auto out = sample(OutputConstraint::lark(R"(start: color " " animal "s"?
color: "red" | "green"
animal: "cat" | "dog")"),
                          seed);
        EXPECT_TRUE(std::regex_match(out.text, language)) << "seed " << seed << ": " << out.text;
    }
}

// An unparseable schema is refused before any token is decoded.
TEST_F(EngineGrammarTest, SchemaThatIsNotJsonFailsBeforeDecoding) {
    GenerationRequest request{PromptInput::text("Answer:"), {}};
    request.options.max_new_tokens = 4;
    request.options.output_constraint = OutputConstraint::json_schema("{not json");
    auto out = engine_->generate(request);
    ASSERT_FALSE(out);
    // The engine stays usable after the refusal.
    request.options.output_constraint.reset();
    // Clearing the constraint and generating again shows the refused request left nothing behind.
    EXPECT_TRUE(engine_->generate(request));
}

}  // namespace
}  // namespace corvane::engine
