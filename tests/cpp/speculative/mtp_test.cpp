/*
 * Tests the MTP head and its proposer against the formula target's fixtures. Cycle runs a target
 * over a prompt and fills the ProposerContext a proposer receives: the last hidden row, the greedy
 * next token (checked against the target's own argmax) and k. MtpHead tests drive step and rewind
 * directly and inspect the KV cache the head keeps between steps. MtpProposer tests compare each
 * proposal with continuation(), using either hand-built matrices or embedding and lm_head weights
 * read from a target file. Error cases compare full messages through error_of.
 */
#include "speculative/mtp.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "heads_support.hpp"

namespace corvane::speculative {
namespace {

using namespace testing;

// Names the head's hidden output "mtp_hidden". with_state false leaves mtp_state_output as the
// default config gives it, which the plain-head case relies on.
MtpHeadConfig legacy_config(bool with_state = true) {
    MtpHeadConfig config;
    config.mtp_hidden_output = "mtp_hidden";
    if (with_state) config.mtp_state_output = "mtp_state";
    return config;
}

// embed is the identity. lm row t has its only 1 at column perm(t), pairing each running-sum value
// with the token the target emits after it; e.g. row 2 has its 1 at column 13.
MtpTargetWeights matrix_weights() {
    std::vector<float> embed, lm(kVocab * kVocab, 0.0F);
    for (std::uint32_t t = 0; t < kVocab; ++t) {
        auto row = one_hot(t);
        embed.insert(embed.end(), row.begin(), row.end());
        lm[t * kVocab + perm(t)] = 1.0F;
    }
    MtpTargetWeights w;
    w.embedding = std::make_shared<const EmbeddingMatrix>(embedder_weights_from_vec(embed, kVocab, kVocab).value());
    w.lm_head = std::make_shared<const LmHeadMatrix>(lm_head_weights_from_vec(lm, kVocab, kVocab).value());
    return w;
}

MtpTargetWeights initializer_weights(const std::string& target) {
    // Loads both matrices from the target file's initializers by name. The vocab-major flag is
    // carried along so the proposer reads lm_head in the layout it was stored in.
    auto inits = load_target_initializers(target_path(target), "model.embed_tokens.weight", "lm_head.weight", kVocab);
    MtpTargetWeights w;
    w.embedding = inits->embedding;
    w.lm_head = inits->lm_head;
    w.lm_head_vocab_major = inits->lm_head_vocab_major;
    return w;
}

// The cycle the driver would hand the proposer after the target step over `prompt`.
struct Cycle {
    // Members are declared in this order so that hidden exists before context's span is pointed at
    // it. A copied context still refers to the original Cycle's hidden.
    std::vector<std::uint32_t> prompt;
    std::vector<float> hidden;
    ProposerContext context;

    // hidden_width is the target's hidden row length: 16 for the plain target, 32 for the BSHC
    // target with hc_mult 2.
    Cycle(std::vector<std::uint32_t> tokens, std::uint64_t k, const std::string& target = "target.onnx",
          std::size_t hidden_width = kVocab)
        : prompt(std::move(tokens)) {
        auto run = run_target(target, prompt);
        hidden = run.last_row("hidden_states", hidden_width);
        context.session_tokens = prompt;
        // E.g. prompt {3, 7, 1, 12}: 7 + 15 + 3 + 25 = 50, which is 2 mod 16, so the greedy token
        // is perm(2) = 13.
        context.greedy_next_token = continuation(prompt, 1)[0];
        auto logits = run.last_row("logits");
        // Ties the fixture target to the formula: the first maximal logit must be the token
        // continuation() predicts.
        EXPECT_EQ(static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()),
                  *context.greedy_next_token);
        context.last_hidden_state = std::span<const float>(hidden);
        context.k = k;
    }
};

TEST(MtpHead, DiscoveryAndConstructionChecks) {
    struct Case {
        const char* model;
        MtpHeadConfig config;
        const char* message;
    };
    // c is taken by value, so each case starts from a fresh legacy_config with one field changed.
    auto with = [](MtpHeadConfig c, auto change) {
        change(c);
        return c;
    };
    // Each case breaks exactly one requirement: a zero hc_mult, an output name the model lacks, a
    // BSHC or rank mismatch, a zero declared hidden size, or a model of another kind.
    const std::vector<Case> cases = {
        {"mtp.onnx", with(legacy_config(), [](auto& c) { c.hc_mult = 0; }), "MTP hc_mult must be greater than zero"},
        {"mtp.onnx", with(legacy_config(), [](auto& c) { c.mtp_hidden_output = "hidden_out"; }),
         "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)"},
        {"mtp.onnx", with(legacy_config(), [](auto& c) { c.mtp_state_output = "nope"; }),
         "MTP recurrent state output 'nope' was not found"},
        {"mtp.onnx", with(legacy_config(), [](auto& c) { c.bshc = true; }),
         "MTP hidden_states input must be rank 4 for BSHC, got rank 3"},
        {"mtp_bshc2.onnx", with(legacy_config(), [](auto& c) { c.hc_mult = 2; }),
         "legacy MTP hidden_states input must be rank 3, got rank 4"},
        {"mtp_zero_hidden.onnx", legacy_config(false),
         "MTP head inputs_embeds 'inputs_embeds' declares a hidden size of 0; the hidden size must be greater than "
         "zero"},
        {"eagle3.onnx", legacy_config(),
         "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(error_of(MtpHead::create(open(head_path(c.model)), c.config)),
                  std::string("Invalid argument: ") + c.message);
    }
    // The valid head reports its discovered layout: hidden 16, one KV head of width 4, one layer
    // whose key and value pairs grow along axis 2.
    auto head = MtpHead::create(open(head_path("mtp.onnx")), legacy_config()).value();
    EXPECT_EQ(head.io().hidden_size, 16);
    EXPECT_EQ(head.io().kv_heads, 1);
    EXPECT_EQ(head.io().head_dim, 4);
    EXPECT_EQ(head.io().num_layers, 1U);
    ASSERT_EQ(head.io().kv_pairs.size(), 2U);
    EXPECT_EQ(head.io().kv_pairs[0].past_input, "past_key_values.0.key");
    EXPECT_EQ(head.io().kv_pairs[0].present_output, "present.0.key");
    EXPECT_EQ(head.io().kv_pairs[0].sequence_axis, 2U);
    EXPECT_EQ(head.io().attention_mask, "attention_mask");
    EXPECT_EQ(head.io().state_output, "mtp_state");
}

TEST(MtpHead, StepsCarryTheirKvAndRewindToViews) {
    auto head = MtpHead::create(open(head_path("mtp.onnx")), legacy_config()).value();
    // inputs_embeds must be a non-zero multiple of the hidden size, and hidden_states must equal
    // that length times hc_mult.
    EXPECT_EQ(error_of(head.step(std::vector<float>(5), std::vector<float>(5), 0)),
              "Invalid argument: inputs_embeds length 5 must be a non-zero multiple of hidden 16");
    EXPECT_EQ(error_of(head.step(one_hot(1), std::vector<float>(8), 0)),
              "Invalid argument: hidden_states length 8 must equal inputs_embeds length 16 * hc_mult 1");
    std::vector<float> state = one_hot(3);
    for (std::int64_t p = 0; p < 3; ++p) {
        // With this fixture the expected index grows by 5 per position: 3 + 5 = 8 at p = 0, 13 at
        // p = 1, then 18 mod 16 = 2 at p = 2. The state output equals the hidden output here.
        auto [hidden, next] = head.step(one_hot(2), state, p).value();
        EXPECT_EQ(hidden, one_hot((3 + 2 * 2 + 1 + 5 * static_cast<std::uint32_t>(p)) % kVocab));
        EXPECT_EQ(next, hidden);
        state = next;
    }
    // Three steps leave three cached positions, and the key grows along its sequence axis to [1,
    // 1, 3, 4].
    EXPECT_EQ(head.cached_len(), 3U);
    EXPECT_EQ(head.kv_cache().at("past_key_values.0.key")->shape(), (ort::OrtTensor::Shape{1, 1, 3, 4}));
    // Rewinding to a larger length fails, rewinding to the current length succeeds, and a shorter
    // length leaves aliases into the existing storage instead of copies.
    EXPECT_EQ(error_of(head.rewind(4)), "Invalid argument: cannot rewind MTP cache from 3 to larger length 4");
    ASSERT_TRUE(head.rewind(3));
    ASSERT_TRUE(head.rewind(1));
    EXPECT_EQ(head.cached_len(), 1U);
    const auto& view = *head.kv_cache().at("past_key_values.0.value");
    EXPECT_EQ(view.shape(), (ort::OrtTensor::Shape{1, 1, 1, 4}));
    EXPECT_TRUE(std::holds_alternative<ort::OrtTensor::Alias>(view.storage()));
    EXPECT_EQ(view.f32_data().value(), std::vector<float>(4, 2.0F));  // the token fed first
    // The next step sees one cached position, and binds the view as its past.
    ASSERT_TRUE(head.step(one_hot(2), state, 1));
    EXPECT_EQ(head.kv_cache().at("past_key_values.0.key")->shape(), (ort::OrtTensor::Shape{1, 1, 2, 4}));
    // Rewinding to 0 drops every entry from the cache map instead of keeping empty tensors.
    ASSERT_TRUE(head.rewind(0));
    EXPECT_TRUE(head.kv_cache().empty());
    EXPECT_EQ(head.cached_len(), 0U);
}

TEST(MtpHead, EmptyKvInputsAndRewindShapes) {
    // Declared [1, 8, -1, 64]: the first step binds an empty [1, 8, 0, 64] past.
    auto wide = MtpHead::create(open(head_path("mtp_kv8x64.onnx")), legacy_config()).value();
    ASSERT_TRUE(wide.step(one_hot(1), one_hot(0), 0));
    EXPECT_EQ(wide.kv_cache().at("past_key_values.0.key")->shape(), (ort::OrtTensor::Shape{1, 8, 1, 64}));
    EXPECT_EQ(error_of(wide.rewind(1)), "Invalid argument: MTP KV rewind requires a leading batch of 1");
    EXPECT_EQ(wide.cached_len(), 1U);  // a failed rewind leaves the cache as it was

    // The rank-3 KV layout rewinds as well: the cache after two steps is trimmed to one position,
    // shaped [1, 1, 64].
    auto rank3 = MtpHead::create(open(head_path("mtp_kv_rank3.onnx")), legacy_config()).value();
    ASSERT_TRUE(rank3.step(one_hot(1), one_hot(0), 0));
    ASSERT_TRUE(rank3.step(one_hot(1), one_hot(3), 1));
    ASSERT_TRUE(rank3.rewind(1));
    EXPECT_EQ(rank3.kv_cache().at("past_key_values.0.key")->shape(), (ort::OrtTensor::Shape{1, 1, 64}));

    auto dynamic = MtpHead::create(open(head_path("mtp_kv_dynamic_heads.onnx")), legacy_config()).value();
    // A dynamic head count cannot be filled in for an empty past, so binding fails. The first step
    // reports the same error because it has to build those empty pasts too.
    EXPECT_EQ(error_of(dynamic.bind_kv_inputs()),
              "Invalid argument: cannot infer static dimension 1 for empty MTP KV input 'past_key_values.0.key'");
    EXPECT_EQ(error_of(dynamic.step(one_hot(1), one_hot(0), 0)),
              "Invalid argument: cannot infer static dimension 1 for empty MTP KV input 'past_key_values.0.key'");

    auto stateless_config = legacy_config();
    // A stateless head keeps no KV between steps, so its cache stays empty and its length stays 0.
    stateless_config.stateless = true;
    auto stateless = MtpHead::create(open(head_path("mtp.onnx")), stateless_config).value();
    ASSERT_TRUE(stateless.step(one_hot(1), one_hot(0), 0));
    ASSERT_TRUE(stateless.step(one_hot(1), one_hot(0), 1));
    EXPECT_TRUE(stateless.kv_cache().empty());
    EXPECT_EQ(stateless.cached_len(), 0U);
}

TEST(MtpProposer, AgreeingHeadProposesTheTargetsNextTokens) {
    const std::vector<std::uint32_t> prompt{3, 7, 1, 12};
    for (const char* target : {"", "target.onnx", "target_bf16.onnx", "external/target.onnx"}) {
        SCOPED_TRACE(target);
        // An empty target name selects the hand-built matrices; the other three load weights from
        // f32, bf16 and external-data target files.
        auto weights = *target ? initializer_weights(target) : matrix_weights();
        auto proposer = MtpProposer::create(open(head_path("mtp.onnx")), legacy_config(), weights, false).value();
        Cycle cycle(prompt, 5);
        EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation(prompt, 5));
        // k of 5 drafts the greedy token plus four head steps.
        EXPECT_EQ(proposer.head().cached_len(), 4U);  // the head's own KV covers this proposal's steps
        // The next cycle starts from a reset head.
        Cycle next({3, 7, 1, 12, 9}, 3);
        next.context.step = 1;
        // k of 3 runs two head steps. A cached length of 2 rather than 6 shows the first cycle's
        // KV was discarded.
        EXPECT_EQ(proposer.propose(next.context).value().ids, continuation(next.prompt, 3));
        EXPECT_EQ(proposer.head().cached_len(), 2U);
    }
}

TEST(MtpProposer, HeadVariants) {
    const std::vector<std::uint32_t> prompt{5, 0, 9};
    // A head that adds one at positions 2 mod 3: the proposal drifts from there on.
    auto disagree =
        MtpProposer::create(open(head_path("mtp_disagree.onnx")), legacy_config(), matrix_weights(), false).value();
    Cycle cycle(prompt, 5);  // positions 3, 4, 5, 6 for the four drafted tokens
    auto tokens = disagree.propose(cycle.context).value().ids;
    auto expected = continuation(prompt, 5);
    // The first three drafted tokens match; the head's added one first lands on the fourth.
    EXPECT_EQ(std::vector<std::uint32_t>(tokens.begin(), tokens.begin() + 3),
              std::vector<std::uint32_t>(expected.begin(), expected.begin() + 3));
    EXPECT_NE(tokens[3], expected[3]);

    auto f16 = MtpProposer::create(open(head_path("mtp_f16.onnx")), legacy_config(), matrix_weights(), false).value();
    // The f16 head must give the same proposal as the f32 head.
    EXPECT_EQ(f16.propose(cycle.context).value().ids, expected);

    // hc_mult 2 in the BSHC layout: a state of 2 x 16 values, bound as [1, 1, 2, 16].
    auto bshc_config = legacy_config();
    bshc_config.hc_mult = 2;
    bshc_config.bshc = true;
    auto bshc = MtpProposer::create(open(head_path("mtp_bshc2.onnx")), bshc_config, matrix_weights(), false).value();
    Cycle wide(prompt, 4, "target_bshc2.onnx", 2 * kVocab);
    EXPECT_EQ(bshc.propose(wide.context).value().ids, continuation(prompt, 4));
    // The 16-wide hidden row of the plain cycle fails, because this head needs hc_mult 2 times 16
    // values.
    EXPECT_EQ(error_of(bshc.propose(cycle.context)), "target_hidden length 16 != hc_mult 2 * hidden 16");

    // hc_mult 1 without a state output: the hidden output is the next state.
    auto plain =
        MtpProposer::create(open(head_path("mtp_plain.onnx")), legacy_config(false), matrix_weights(), false).value();
    EXPECT_EQ(plain.propose(cycle.context).value().ids, expected);
}

TEST(MtpProposer, ProposalChecks) {
    auto proposer = MtpProposer::create(open(head_path("mtp.onnx")), legacy_config(), matrix_weights(), false).value();
    Cycle cycle({1, 2}, 1);
    // k of 1 returns only the greedy token from the context.
    EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation({1, 2}, 1));
    EXPECT_EQ(proposer.head().cached_len(), 0U);  // k of 1 runs no step
    cycle.context.k = 0;
    // k of 0 still yields that one greedy token.
    EXPECT_EQ(proposer.propose(cycle.context).value().ids.size(), 1U);
    auto no_hidden = cycle.context;
    no_hidden.last_hidden_state = {};
    EXPECT_EQ(error_of(proposer.propose(no_hidden)), "MTP proposer requires the target model's last hidden state");
    auto no_greedy = cycle.context;
    no_greedy.greedy_next_token.reset();
    EXPECT_EQ(error_of(proposer.propose(no_greedy)), "MTP proposer requires the target model's greedy next token");

    // The last argument turns on accepted-prefix KV reuse; any proposal past step 0 is then
    // refused with this message.
    auto keeping = MtpProposer::create(open(head_path("mtp.onnx")), legacy_config(), matrix_weights(), true).value();
    cycle.context.step = 3;
    EXPECT_EQ(error_of(keeping.propose(cycle.context)),
              "MTP accepted_prefix KV reuse is not enabled: the frozen Merrow contract does not define "
              "correction-token/cache alignment");

    auto narrow = matrix_weights();
    narrow.embedding =
        std::make_shared<const EmbeddingMatrix>(embedder_weights_from_vec(std::vector<float>(8), 1, 8).value());
    EXPECT_EQ(error_of(MtpProposer::create(open(head_path("mtp.onnx")), legacy_config(), narrow, false)),
              "MTP head hidden size 16 does not match target embedding hidden size 8");
    // A model of the wrong kind fails inside session creation, and the proposer prefixes that
    // error with its own text.
    EXPECT_EQ(error_of(MtpProposer::create(open(head_path("eagle3.onnx")), legacy_config(), matrix_weights(), false)),
              "Failed to create MTP decode session: Invalid argument: model is not an MTP head (needs inputs_embeds + "
              "hidden_states inputs and an MTP hidden output)");
}

}  // namespace
}  // namespace corvane::speculative
