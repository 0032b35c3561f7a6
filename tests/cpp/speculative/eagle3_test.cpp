/*
 * Exercises the EAGLE-3 draft head and proposer against small ONNX fixtures: probing a model for
 * the head's tensors, single decode steps with their length checks and KV cache, the NaN-aware
 * arg-max, and multi-token proposals. Cycle runs the target once on a prompt. It packs the three
 * hidden-state rows, the high row as the recycled state, and the greedy next token into a
 * ProposerContext. Proposals are judged against continuation, the target's own greedy tokens, so
 * an agreeing head must reproduce them exactly.
 */
#include "speculative/eagle3.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "heads_support.hpp"

namespace corvane::speculative {
namespace {

using namespace testing;

// Fixture for one proposal cycle. context holds spans over states and last, so it is valid only
// while this Cycle is alive and unmoved.
struct Cycle {
    std::vector<std::uint32_t> prompt;
    std::vector<std::vector<float>> states;
    std::vector<float> last;
    ProposerContext context;

    Cycle(std::vector<std::uint32_t> tokens, std::uint64_t k) : prompt(std::move(tokens)) {
        auto run = run_target("target.onnx", prompt);
        // The rows go in low, middle, high order, the order the proposer's three-state check
        // expects.
        for (const char* name : {"hidden_states.0", "hidden_states.1", "hidden_states.2"})
            states.push_back(run.last_row(name));
        last = states.back();
        context.session_tokens = prompt;
        // The greedy token is the target's first continuation token, and the proposer returns it
        // ahead of its drafts.
        context.greedy_next_token = continuation(prompt, 1)[0];
        context.hidden_states = std::span<const std::vector<float>>(states);
        context.last_hidden_state = std::span<const float>(last);
        context.k = k;
    }
};

// The fused width of 48 is three target layers of 16. A model with no KV inputs probes with zero
// heads, dimension and layers. A non-EAGLE model probes to an empty result, not an error.
TEST(Eagle3Head, Discovery) {
    auto info = probe_eagle3_head(*open(head_path("eagle3.onnx"))).value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hidden_size, 16);
    EXPECT_EQ(info->fused_hidden_size, 48);
    EXPECT_EQ(info->vocab_size, 16);
    EXPECT_EQ(info->kv_heads, 2);
    EXPECT_EQ(info->head_dim, 4);
    EXPECT_EQ(info->num_layers, 1U);
    EXPECT_EQ(info->kv_element_type, ort::TensorElementType::Float32);
    // A dotted prefix in any letter case is found; a trailing suffix is not.
    auto prefixed = discover_eagle3_head_io(*open(head_path("eagle3_prefixed.onnx"))).value();
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->inputs_embeds, "model.Inputs_Embeds");
    EXPECT_FALSE(probe_eagle3_head(*open(head_path("eagle3_suffixed.onnx"))).value());
    // Probing this model only reports no head, but create turns the same model into an error that
    // names every required tensor.
    EXPECT_EQ(error_of(Eagle3Head::create(open(head_path("eagle3_suffixed.onnx")), 1, false)),
              "Invalid argument: model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, "
              "draft_logits, and next_hidden)");
    EXPECT_EQ(error_of(probe_eagle3_head(*open(head_path("eagle3_f16.onnx")))),
              "Invalid argument: EAGLE-3 tensor 'inputs_embeds' must be Float32, got Float16");
    auto no_kv = probe_eagle3_head(*open(head_path("eagle3_no_kv.onnx"))).value();
    EXPECT_EQ(no_kv->kv_heads, 0);
    EXPECT_EQ(no_kv->head_dim, 0);
    EXPECT_EQ(no_kv->num_layers, 0U);
    EXPECT_FALSE(probe_eagle3_head(*open(head_path("mtp.onnx"))).value());
}

// step takes embeddings, fused hidden, recycled hidden and a position. Lengths are checked against
// hidden 16 and fused 48 per sequence row before the model runs.
TEST(Eagle3Head, StepChecksAndCache) {
    auto head = Eagle3Head::create(open(head_path("eagle3.onnx")), 1, false).value();
    const auto fused = std::vector<float>(48, 0.0F);
    EXPECT_EQ(error_of(head.step(std::vector<float>(), fused, {}, 0)),
              "Invalid argument: inputs_embeds length 0 must be a non-zero multiple of hidden 16");
    EXPECT_EQ(error_of(head.step(one_hot(1), fused, std::vector<float>(8), 0)),
              "Invalid argument: recycled_hidden length must match inputs_embeds length");
    EXPECT_EQ(error_of(head.step(one_hot(1), std::vector<float>(16), one_hot(2), 0)),
              "Invalid argument: fused_hidden length 16 != sequence 1 * fused hidden 48");
    auto [logits, next] = head.step(one_hot(1), fused, one_hot(2), 0).value();
    EXPECT_EQ(next, one_hot(5));  // 2 x 1 + 2 + 1
    EXPECT_EQ(logits.size(), 16U);
    // A stateful step appends its tokens to the cache, so one step of length 1 caches one
    // position.
    EXPECT_EQ(head.cached_len(), 1U);
    ASSERT_TRUE(head.step(one_hot(1), fused, next, 1));
    // Two single-token steps give a key tensor of 1 x 2 x 2 x 4: two KV heads, two cached
    // positions and head dimension 4.
    EXPECT_EQ(head.kv_cache().at("past_key_values.0.key")->shape(), (ort::OrtTensor::Shape{1, 2, 2, 4}));
    head.reset();
    EXPECT_TRUE(head.kv_cache().empty());
    EXPECT_EQ(head.cached_len(), 0U);

    // Setting the final create flag to true keeps no cache across steps.
    auto stateless = Eagle3Head::create(open(head_path("eagle3.onnx")), 1, true).value();
    ASSERT_TRUE(stateless.step(one_hot(1), fused, one_hot(2), 0));
    EXPECT_EQ(stateless.cached_len(), 0U);
    EXPECT_TRUE(stateless.kv_cache().empty());

    // The empty first-step past tensor is built from static dimensions, so a dynamic head
    // dimension fails at the first step, not at create.
    auto dynamic = Eagle3Head::create(open(head_path("eagle3_dynamic_head_dim.onnx")), 1, false).value();
    EXPECT_EQ(error_of(dynamic.step(one_hot(1), fused, one_hot(2), 0)),
              "Invalid argument: cannot infer static dimension 3 for empty EAGLE-3 KV input 'past_key_values.0.key'");
}

// Only present outputs with a matching past input are paired. The model's extra presents therefore
// leave two pairs and two cache entries, keyed by past names.
TEST(Eagle3Head, PresentOutputsWithoutAPastAreNotKv) {
    auto head = Eagle3Head::create(open(head_path("eagle3_stray_presents.onnx")), 1, false).value();
    ASSERT_EQ(head.io().kv_pairs.size(), 2U);
    EXPECT_EQ(head.io().kv_pairs[1].present_output, "present.0.value");
    ASSERT_TRUE(head.step(one_hot(1), std::vector<float>(48, 0.0F), one_hot(2), 0));
    EXPECT_EQ(head.kv_cache().size(), 2U);
    EXPECT_TRUE(head.kv_cache().contains("past_key_values.0.value"));
}

// The cases fit a scan that swaps in a value whenever it is not <= the best. Ties keep the first
// index, while a NaN on either side of a comparison forces a swap.
TEST(HeadArgmax, FirstOfEqualMaximaAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        std::optional<std::uint64_t> index;
    };
    for (const auto& c : std::vector<Case>{{{}, std::nullopt},
                                           {{-3.0F}, 0},
                                           {{1, 5, 5, 2}, 1},
                                           {{1, nan, 7}, 2},  // 7 is not <= NaN
                                           {{1, 3, nan}, 2},  // a NaN displaces the best
                                           {{-1, -1, -1}, 0}})
        EXPECT_EQ(head_argmax(c.values), c.index);
}

// A head that agrees with the target reproduces its greedy continuation. This holds whether the
// head is stateful, uses prefixed tensor names or has no KV.
TEST(Eagle3Proposer, AgreeingHeadProposesTheTargetsNextTokens) {
    auto embedding = identity_embedding();
    auto proposer = Eagle3Proposer::create(open(head_path("eagle3.onnx")), 1, false, embedding).value();
    Cycle cycle({4, 4, 11, 2, 6}, 4);
    EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation(cycle.prompt, 4));
    // With k 4 the first id is the greedy token, and the head steps once for each later id,
    // leaving three cached positions.
    EXPECT_EQ(proposer.head().cached_len(), 3U);
    // The table is shared, not copied.
    EXPECT_GE(embedding.use_count(), 2);
    // Without a last hidden state the high layer is the first recycled input.
    cycle.context.last_hidden_state = {};
    EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation(cycle.prompt, 4));
    auto prefixed = Eagle3Proposer::create(open(head_path("eagle3_prefixed.onnx")), 1, false, embedding).value();
    EXPECT_EQ(prefixed.propose(cycle.context).value().ids, continuation(cycle.prompt, 4));
    auto stateless = Eagle3Proposer::create(open(head_path("eagle3_no_kv.onnx")), 1, true, embedding).value();
    EXPECT_EQ(stateless.propose(cycle.context).value().ids, continuation(cycle.prompt, 4));
}

TEST(Eagle3Proposer, DisagreeingHeadDriftsAtThirdPositions) {
    auto proposer =
        Eagle3Proposer::create(open(head_path("eagle3_disagree.onnx")), 1, false, identity_embedding()).value();
    Cycle cycle({1, 2, 3, 4}, 5);  // drafted at positions 4, 5, 6, 7: position 5 is off by one
    auto tokens = proposer.propose(cycle.context).value().ids;
    auto expected = continuation(cycle.prompt, 5);
    // Only drafts from the skewed position onward diverge, so the second id still matches and the
    // third does not.
    EXPECT_EQ(tokens[1], expected[1]);
    EXPECT_NE(tokens[2], expected[2]);
}

TEST(Eagle3Proposer, ProposalChecks) {
    auto proposer = Eagle3Proposer::create(open(head_path("eagle3.onnx")), 1, false, identity_embedding()).value();
    Cycle cycle({9}, 1);
    EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation({9}, 1));
    // With k 1 there is no head step, so nothing is cached.
    EXPECT_EQ(proposer.head().cached_len(), 0U);
    cycle.context.k = 0;
    EXPECT_EQ(proposer.propose(cycle.context).value().ids.size(), 1U);
    auto no_states = cycle.context;
    no_states.hidden_states = {};
    EXPECT_EQ(error_of(proposer.propose(no_states)), "EAGLE-3 proposer requires low/middle/high target hidden states");
    auto no_greedy = cycle.context;
    no_greedy.greedy_next_token.reset();
    EXPECT_EQ(error_of(proposer.propose(no_greedy)), "EAGLE-3 proposer requires the target model's greedy next token");
    auto two = cycle.context;
    two.hidden_states = std::span<const std::vector<float>>(cycle.states).first(2);
    // Exactly three states of the head's width are required; two are rejected even though each row
    // is valid.
    EXPECT_EQ(error_of(proposer.propose(two)), "EAGLE-3 requires exactly three target hidden states of width 16");
    std::vector<float> short_last(3);
    auto bad_last = cycle.context;
    bad_last.last_hidden_state = std::span<const float>(short_last);
    EXPECT_EQ(error_of(proposer.propose(bad_last)), "EAGLE-3 recycled target hidden length 3 != hidden 16");

    // A one-row table of width 8 fails create because the head's hidden size is 16.
    auto narrow =
        std::make_shared<const EmbeddingMatrix>(embedder_weights_from_vec(std::vector<float>(8), 1, 8).value());
    EXPECT_EQ(error_of(Eagle3Proposer::create(open(head_path("eagle3.onnx")), 1, false, narrow)),
              "EAGLE-3 head hidden size 16 does not match target embedding hidden size 8");
    EXPECT_EQ(error_of(Eagle3Proposer::create(open(head_path("eagle3_f16.onnx")), 1, false, identity_embedding())),
              "Failed to create EAGLE-3 decode session: Invalid argument: EAGLE-3 tensor 'inputs_embeds' must be "
              "Float32, got Float16");
    auto dynamic =
        Eagle3Proposer::create(open(head_path("eagle3_dynamic_head_dim.onnx")), 1, false, identity_embedding()).value();
    // k 2 forces one head step, so the dynamic-dimension KV error surfaces, wrapped as a step
    // failure.
    cycle.context.k = 2;
    EXPECT_EQ(error_of(dynamic.propose(cycle.context)),
              "EAGLE-3 proposal step failed: Invalid argument: cannot infer static dimension 3 for empty EAGLE-3 KV "
              "input 'past_key_values.0.key'");
}

}  // namespace
}  // namespace corvane::speculative
