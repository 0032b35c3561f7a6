/*
 * Tests the request-level checks: `GenerateOptions::validate`, `validate_mtp_proposer_spec` and
 * `PromptInput::text`. The table-driven tests each start from an options value or spec that
 * passes. Each case applies one lambda mutation and compares the exact message that comes back.
 * When a case breaks two rules at once, the expected message shows which rule is checked first, so
 * these tables pin the checking order as well as the wording.
 */
#include "engine/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace corvane::engine {
namespace {

// Quiet NaN and infinity probe the finiteness checks; `-kInf` is used as well, so both signs are
// covered.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only `max_new_tokens` is set here. The "defaults pass" case shows that every other default field
// is accepted as it stands.
GenerateOptions valid_options() {
    GenerateOptions options;
    options.max_new_tokens = 8;
    return options;
}

// Success becomes the literal "ok" so that passing and failing cases share one expected-string
// column.
std::string message_of(const GenerateOptions& options) {
    auto result = options.validate();
    return result ? std::string("ok") : result.error().to_string();
}

// Cases that break two fields expect only the first rule's message. For example, `max_new_tokens`
// 0 together with temperature -1 reports `max_new_tokens`, so validate stops at the first failing
// rule.
TEST(GenerateOptionsValidate, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(GenerateOptions&)> change;
        std::string expected;
    };
    // These base specs are captured by reference and copied inside the lambdas before mutation.
    // `eagle` passes unchanged, but `shared` deliberately carries an empty second group 'g1', so
    // using it as-is fails.
    MtpSpeculationSpec mtp{"head.onnx", "hidden", "emb.bin", "lm.bin", 10, 4, 2, false};
    Eagle3SpeculationSpec eagle{"head.onnx", {"lo", "mid", "hi"}, "emb.bin", 10, 4, 2, false};
    SharedKvSpeculationSpec shared{"p.onnx", "hidden", "emb.bin", {{"g0", {0}}, {"g1", {}}}, 8, 10, 2};
    // Float edges: -0.0 temperature passes, while -1e-45 fails, so the sign test treats negative
    // zero as zero. -0.0 repetition_penalty fails because it is not greater than zero. top_p 3
    // passes because only finiteness and sign are checked. min_p NaN combined with
    // repetition_penalty 0 reports min_p, which places the min_p rule ahead of repetition_penalty.
    const std::vector<Case> cases = {
        {"defaults pass", [](auto&) {}, "ok"},
        {"max_new_tokens 0 reported before temperature", [](auto& o) { o.max_new_tokens = 0, o.temperature = -1; },
         "max_new_tokens must be greater than zero"},
        {"negative zero temperature passes", [](auto& o) { o.temperature = -0.0F; }, "ok"},
        {"tiny negative temperature", [](auto& o) { o.temperature = -1e-45F; },
         "temperature must be finite and non-negative"},
        {"infinite temperature", [](auto& o) { o.temperature = kInf; }, "temperature must be finite and non-negative"},
        {"NaN top_p", [](auto& o) { o.top_p = kNaN; }, "top_p must be finite and non-negative"},
        {"top_p above 1 passes", [](auto& o) { o.top_p = 3; }, "ok"},
        {"min_p 0 passes", [](auto& o) { o.min_p = 0; }, "ok"},
        {"min_p 1 passes", [](auto& o) { o.min_p = 1; }, "ok"},
        {"min_p NaN by rule 4", [](auto& o) { o.min_p = kNaN, o.repetition_penalty = 0; },
         "min_p must be finite and between 0 and 1"},
        {"min_p above 1", [](auto& o) { o.min_p = 1.5F; }, "min_p must be finite and between 0 and 1"},
        {"repetition_penalty 0", [](auto& o) { o.repetition_penalty = 0; },
         "repetition_penalty must be finite and greater than zero"},
        {"repetition_penalty -0", [](auto& o) { o.repetition_penalty = -0.0F; },
         "repetition_penalty must be finite and greater than zero"},
        {"tiny positive repetition_penalty passes", [](auto& o) { o.repetition_penalty = 1e-45F; }, "ok"},
        {"frequency_penalty infinite", [](auto& o) { o.frequency_penalty = -kInf; },
         "frequency_penalty must be finite"},
        {"presence_penalty NaN", [](auto& o) { o.presence_penalty = kNaN; }, "presence_penalty must be finite"},
        {"max_context 0", [](auto& o) { o.max_context = 0; }, "max_context must be greater than zero when provided"},
        {"max_context 1 passes", [](auto& o) { o.max_context = 1; }, "ok"},
        {"num_speculative_tokens 0", [](auto& o) { o.num_speculative_tokens = 0; },
         "num_speculative_tokens must be greater than zero when provided"},
        {"prompt lookup both zero names ngram",
         [](auto& o) {
             // When both fields are zero, the ngram message wins, so ngram is checked before
             // max_tokens.
             o.speculation = SpeculationMethod{SpeculationMethod::PromptLookup{0, 0}};
         },
         "prompt-lookup ngram must be greater than zero"},
        {"prompt lookup max_tokens",
         [](auto& o) {
             // With the first field non-zero, the zero second field is reported as max_tokens.
             o.speculation = SpeculationMethod{SpeculationMethod::PromptLookup{2, 0}};
         },
         "prompt-lookup max_tokens must be greater than zero"},
        {"draft model passes", [](auto& o) { o.speculation = SpeculationMethod{SpeculationMethod::DraftModel{}}; },
         "ok"},
        {"mtp empty head",
         [&](auto& o) {
             // Both head_model and vocab_size are broken here, and only head_model is reported.
             auto spec = mtp;
             spec.head_model.clear();
             spec.vocab_size = 0;
             o.speculation = SpeculationMethod{spec};
         },
         "MTP head_model must not be empty"},
        {"mtp zero sizes",
         [&](auto& o) {
             // Only hidden_size is zeroed, yet the message names both sizes, so one combined rule
             // covers them.
             auto spec = mtp;
             spec.hidden_size = 0;
             o.speculation = SpeculationMethod{spec};
         },
         "MTP vocab_size and hidden_size must be greater than zero"},
        {"eagle3 second name empty",
         [&](auto& o) {
             auto spec = eagle;
             // The list still holds three entries; one empty name is enough to fail.
             spec.target_hidden_outputs[1].clear();
             o.speculation = SpeculationMethod{spec};
         },
         "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
        {"eagle3 four names",
         [&](auto& o) {
             auto spec = eagle;
             // A fourth name fails even though all four names are non-empty: the count must be
             // exactly three.
             spec.target_hidden_outputs.push_back("x");
             o.speculation = SpeculationMethod{spec};
         },
         "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
        {"eagle3 valid", [&](auto& o) { o.speculation = SpeculationMethod{eagle}; }, "ok"},
        {"shared kv second group has no layers", [&](auto& o) { o.speculation = SpeculationMethod{shared}; },
         "shared-KV proposer shared_kv group 'g1' must list at least one target layer"},
        {"shared kv no groups",
         [&](auto& o) {
             // An empty group list gets its own message, separate from the message for a group
             // with no layers.
             auto spec = shared;
             spec.shared_kv.clear();
             o.speculation = SpeculationMethod{spec};
         },
         "shared-KV proposer requires at least one shared_kv binding group"},
    };
    // Each case mutates a fresh copy from `valid_options`, so no change carries into the next
    // case.
    for (const auto& c : cases) {
        auto options = valid_options();
        c.change(options);
        EXPECT_EQ(message_of(options), c.expected) << c.name;
    }
}

// A chain size of 1 shows the validation error is returned without any wrapping context entries.
TEST(GenerateOptionsValidate, ErrorIsAPlainMessage) {
    auto options = valid_options();
    options.max_new_tokens = 0;
    auto result = options.validate();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain().size(), 1U);
}

// `base` is asserted valid before the table runs, so each failure can only come from that case's
// own mutation.
TEST(MtpProposerSpec, RulesInOrder) {
    MtpHeadSpec base;
    base.spec = {"head.onnx", "hidden", "emb", "lm", 10, 4, 2, false};
    base.mtp_hidden_output = "mtp_hidden";
    // The embedding uses a File source and the lm_head an Initializer source, so the emptiness
    // checks are exercised for both source kinds.
    base.embedding = {MtpWeightSource::File{"emb.bin"}};
    base.lm_head = {MtpWeightSource::Initializer{"lm_head.weight"}};
    ASSERT_TRUE(validate_mtp_proposer_spec(base));
    struct Case {
        std::function<void(MtpHeadSpec&)> change;
        std::string expected;
    };
    // Order is pinned again. Zero tokens with an empty hidden output reports tokens first. hc_mult
    // 2 under the default layout fails the BSH rule. Switching the layout to Bshc then demands
    // mtp_state_output. An explicitly empty state output fails while leaving it unset passes. With
    // both weight sources empty, the embedding is reported first.
    const std::vector<Case> cases = {
        {[](auto& s) { s.spec.num_speculative_tokens = 0, s.mtp_hidden_output.clear(); },
         "MTP num_speculative_tokens must be greater than zero"},
        {[](auto& s) { s.mtp_hidden_output.clear(); }, "MTP mtp_hidden_output must not be empty"},
        {[](auto& s) { s.mtp_state_output = ""; }, "MTP mtp_state_output must not be empty when provided"},
        {[](auto& s) { s.hc_mult = 0; }, "MTP hc_mult must be greater than zero"},
        {[](auto& s) { s.hc_mult = 2; }, "MTP BSH target_hidden_layout requires hc_mult == 1"},
        {[](auto& s) { s.hc_mult = 2, s.target_hidden_layout = MtpHiddenLayout::Bshc; },
         "MTP hc_mult > 1 requires mtp_state_output"},
        {[](auto& s) { s.embedding = {MtpWeightSource::File{""}}, s.lm_head = {MtpWeightSource::File{""}}; },
         "MTP embedding_weights must not be empty"},
        {[](auto& s) { s.lm_head = {MtpWeightSource::Initializer{""}}; }, "MTP lm_head_weights must not be empty"},
    };
    for (const auto& c : cases) {
        auto spec = base;
        c.change(spec);
        auto result = validate_mtp_proposer_spec(spec);
        // The cases carry no name, so the expected message labels the failure instead.
        ASSERT_FALSE(result) << c.expected;
        EXPECT_EQ(result.error().to_string(), c.expected);
    }
}

// The prompt must own its own copy: editing the source string after the call leaves the stored
// text "hello".
TEST(PromptInput, TextCopiesTheString) {
    std::string text = "hello";
    auto prompt = PromptInput::text(text);
    text[0] = 'j';
    EXPECT_EQ(std::get<std::string>(prompt.value), "hello");
}

}  // namespace
}  // namespace corvane::engine
