/*
 * Tests the shared-KV proposer, whose head is fed slices of the target's gathered KV. Cycle runs
 * target_prev.onnx once, copies its present key and value into a one-layer GatheredKv, and builds
 * slices for the single group layer0, which is sourced from target layer 0. The tests cover how
 * input and output names map to roles, discovery of a head's groups and optional inputs, per-group
 * slicing of gathered layers, and proposals compared with continuation(), together with each input
 * and shape check.
 */
#include "speculative/shared_kv.hpp"

#include <gtest/gtest.h>

#include "heads_support.hpp"

namespace corvane::speculative {
namespace {

using namespace testing;

// One group, named layer0, sourced from target layer 0 only.
std::vector<SharedKvGroupSource> layer0() { return {{"layer0", {0}}}; }

// The target step of a cycle over `prompt`: its last hidden state and its KV as the paged cache
// would gather it.
struct Cycle {
    std::vector<std::uint32_t> prompt;
    std::vector<float> hidden;
    kv::GatheredKv gathered;
    std::vector<SharedKvSlice> slices;
    ProposerContext context;

    Cycle(std::vector<std::uint32_t> tokens, std::uint64_t k) : prompt(std::move(tokens)) {
        // target_prev.onnx supplies both the hidden row, via prev_hidden, and the present KV that
        // stands for the paged cache's gather.
        auto run = run_target("target_prev.onnx", prompt);
        hidden = run.last_row("prev_hidden");
        gathered.layers.push_back(
            {run.get("present.0.key").f32_data().value(), run.get("present.0.value").f32_data().value(), 1, 1});
        // count is the number of gathered positions, one per prompt token, and becomes each
        // slice's kv_len.
        gathered.count = prompt.size();
        slices = build_shared_kv_slices(layer0(), gathered).value();
        context.session_tokens = prompt;
        context.greedy_next_token = continuation(prompt, 1)[0];
        context.last_hidden_state = std::span<const float>(hidden);
        // The context points into this object's own gathered member.
        context.target_kv = &gathered;
        context.k = k;
    }
    // Copying is deleted because a copy's context would still point at the original's gathered KV
    // and hidden row.
    Cycle(const Cycle&) = delete;
};

TEST(SharedKv, RoleMatching) {
    struct Case {
        const char* name;
        const char* role;
        bool plays;
    };
    // As these cases show, matching ignores case and accepts the role as the whole name or as the
    // part after a final dot; a prefix such as draft_ or a suffix such as .0 disqualifies the
    // name.
    for (const auto& c : std::vector<Case>{{"logits", "logits", true},
                                           {"Model.LOGITS", "logits", true},
                                           {"draft_logits", "logits", false},
                                           {"logits.0", "logits", false},
                                           {".projected_state", "projected_state", true},
                                           {"position_ids", "attention_mask", false}})
        EXPECT_EQ(matches_io_role(c.name, c.role), c.plays) << c.name;
}

TEST(SharedKv, Discovery) {
    auto io = discover_shared_kv_proposer_io(*open(head_path("shared_kv.onnx"))).value();
    ASSERT_TRUE(io);
    EXPECT_EQ(io->hidden, 16U);
    EXPECT_EQ(io->vocab, 16U);
    // The embeds input is 32 wide, twice the hidden size of 16.
    EXPECT_EQ(io->inputs_embeds_width, 32U);
    ASSERT_EQ(io->groups.size(), 1U);
    EXPECT_EQ(io->groups[0].name, "layer0");
    EXPECT_EQ(io->groups[0].kv_heads, 1U);
    EXPECT_EQ(io->attention_mask, "attention_mask");
    EXPECT_EQ(io->position_ids, "position_ids");
    // An mtp_hidden output rules a model out whatever else it has.
    EXPECT_FALSE(discover_shared_kv_proposer_io(*open(head_path("shared_kv_with_mtp_hidden.onnx"))).value());
    EXPECT_FALSE(discover_shared_kv_proposer_io(*open(head_path("mtp.onnx"))).value());
    auto bare = discover_shared_kv_proposer_io(*open(head_path("shared_kv_bare.onnx"))).value();
    // Without mask and position inputs the bare model is still discovered, with both left empty.
    EXPECT_FALSE(bare->attention_mask);
    EXPECT_FALSE(bare->position_ids);
    auto mixed = discover_shared_kv_proposer_io(*open(head_path("shared_kv_mixed_case.onnx"))).value();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->groups[0].name, "layer0");
    // The group name is lower-cased, while the input keeps the model's own spelling.
    EXPECT_EQ(mixed->groups[0].key_input, "Shared_KV.Layer0.Key");
    EXPECT_EQ(error_of(discover_shared_kv_proposer_io(*open(head_path("shared_kv_key_only.onnx")))),
              "Invalid argument: shared_kv group 'layer0' has a key input without a matching value input");
    // probe reports each group's name and the activation type without checking the groups' shapes.
    auto layout = probe_shared_kv_proposer_io(*open(head_path("shared_kv_two_groups.onnx"))).value();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->group_names, (std::vector<std::string>{"layer0", "layer1"}));
    auto f16 = probe_shared_kv_proposer_io(*open(head_path("shared_kv_f16.onnx"))).value();
    EXPECT_EQ(f16->activation_type, ort::TensorElementType::Float16);
    EXPECT_EQ(error_of(SharedKvHead::create(open(head_path("mtp.onnx")))),
              "Invalid argument: model is not a shared-KV proposer (needs inputs_embeds + shared_kv.* inputs and "
              "logits + projected_state outputs, without mtp_hidden)");
}

TEST(SharedKv, Slices) {
    kv::GatheredKv gathered;
    // Layer L has key {L, L} and value {-L, -L}, so each slice shows which layer it came from.
    for (float layer = 0; layer < 8; ++layer) gathered.layers.push_back({{layer, layer}, {-layer, -layer}, 1, 1});
    gathered.count = 2;
    const std::vector<SharedKvGroupSource> groups{{"a", {3, 7}}, {"b", {0}}};
    auto slices = build_shared_kv_slices(groups, gathered).value();
    ASSERT_EQ(slices.size(), 2U);
    // Group a lists layers 3 and 7, and its slice holds layer 7's data.
    EXPECT_EQ(slices[0].key, (std::vector<float>{7, 7}));
    EXPECT_EQ(slices[0].value, (std::vector<float>{-7, -7}));
    EXPECT_EQ(slices[0].kv_len, 2U);
    const std::vector<SharedKvGroupSource> empty{{"a", {}}};
    // A group with no layers, or one naming index 8 when only 0..7 exist, is rejected.
    EXPECT_EQ(error_of(build_shared_kv_slices(empty, gathered)), "shared_kv group 'a' has no target layers");
    const std::vector<SharedKvGroupSource> beyond{{"a", {8}}};
    EXPECT_EQ(error_of(build_shared_kv_slices(beyond, gathered)),
              "shared_kv group 'a' references target layer 8 but only 8 layers exist");
}

TEST(SharedKvProposer, AgreeingProposerProposesTheTargetsNextTokens) {
    for (const char* model :
         {"shared_kv.onnx", "shared_kv_f16.onnx", "shared_kv_mixed_case.onnx", "shared_kv_bare.onnx"}) {
        SCOPED_TRACE(model);
        auto proposer = SharedKvProposer::create(open(head_path(model)), identity_embedding(), layer0()).value();
        // E.g. prompt {2, 13, 8, 8}: 5 + 27 + 17 + 17 = 66, which is 2 mod 16, so the first
        // proposed token is perm(2) = 13.
        Cycle cycle({2, 13, 8, 8}, 4);
        EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation(cycle.prompt, 4));
        cycle.context.k = 1;  // one run whose state is not used further
        EXPECT_EQ(proposer.propose(cycle.context).value().ids, continuation(cycle.prompt, 1));
    }
}

TEST(SharedKvProposer, ProposalChecks) {
    auto proposer = SharedKvProposer::create(open(head_path("shared_kv.onnx")), identity_embedding(), layer0()).value();
    Cycle cycle({1, 2, 3}, 3);
    // propose_over takes prebuilt slices; propose builds its slices from context.target_kv.
    EXPECT_EQ(proposer.propose_over(cycle.context, cycle.slices).value().ids, continuation(cycle.prompt, 3));
    // Each call copies the valid context, changes one field and returns the resulting error text.
    auto without = [&](auto change) {
        auto context = cycle.context;
        change(context);
        return error_of(proposer.propose(context));
    };
    EXPECT_EQ(without([](auto& c) { c.last_hidden_state = {}; }),
              "shared-KV proposer requires the target model's last hidden state");
    EXPECT_EQ(without([](auto& c) { c.greedy_next_token.reset(); }),
              "shared-KV proposer requires the target model's greedy next token");
    EXPECT_EQ(without([](auto& c) { c.target_kv = nullptr; }), "shared-KV proposer requires target shared-KV slices");
    // Keeps only the first 4 of the 16 hidden values.
    EXPECT_EQ(without([&](auto& c) { c.last_hidden_state = std::span<const float>(cycle.hidden).first(4); }),
              "target_hidden length 4 != shared-KV proposer hidden 16");
    EXPECT_EQ(without([](auto& c) { c.session_tokens = {}; }),
              "shared-KV proposer requires at least one context token");
    std::vector<SharedKvSlice> odd = cycle.slices;
    odd[0].head_dim = 2;
    // With head_dim changed to 2 the slice no longer matches the graph's last dimension.
    EXPECT_EQ(error_of(proposer.propose_over(cycle.context, odd)),
              "shared-KV proposer proposal step failed: Invalid argument: shared_kv group 'layer0' provided [1, _, 2] "
              "but graph expects [1, _, 1]");
    odd = cycle.slices;
    odd[0].value.pop_back();
    // With one value removed the value length is 2, while kv_heads 1 * kv_len 3 * head_dim 1
    // requires 3.
    EXPECT_EQ(error_of(proposer.propose_over(cycle.context, odd)),
              "shared-KV proposer proposal step failed: Invalid argument: shared_kv group 'layer0' key/value length "
              "must be kv_heads 1 * kv_len 3 * head_dim 1 = 3");

    // A model group its proposer spec gives no slice fails every run.
    auto two =
        SharedKvProposer::create(open(head_path("shared_kv_two_groups.onnx")), identity_embedding(), layer0()).value();
    EXPECT_EQ(error_of(two.propose(cycle.context)),
              "shared-KV proposer proposal step failed: Invalid argument: missing shared_kv input for group 'layer1'");

    // A 1 x 8 embedding, too narrow for the backbone's hidden size of 16.
    auto narrow =
        std::make_shared<const EmbeddingMatrix>(embedder_weights_from_vec(std::vector<float>(8), 1, 8).value());
    // The proposer spec's groups slice the gathered KV; a layer beyond it fails the proposal.
    auto beyond =
        SharedKvProposer::create(open(head_path("shared_kv.onnx")), identity_embedding(), {{"layer0", {0, 1}}}).value();
    // The gathered KV holds one layer, so the group's layer 1 is out of range.
    EXPECT_EQ(error_of(beyond.propose(cycle.context)),
              "shared_kv group 'layer0' references target layer 1 but only 1 layers exist");
    EXPECT_EQ(error_of(SharedKvProposer::create(open(head_path("shared_kv.onnx")), narrow, layer0())),
              "shared-KV proposer embedding hidden size 8 != backbone hidden size 16");
    EXPECT_EQ(error_of(SharedKvProposer::create(open(head_path("eagle3.onnx")), identity_embedding(), layer0())),
              "Failed to create shared-KV proposer decode session: Invalid argument: model is not a shared-KV proposer "
              "(needs inputs_embeds + shared_kv.* inputs and logits + projected_state outputs, without mtp_hidden)");
}

}  // namespace
}  // namespace corvane::speculative
