// EngineDecodeSession over every KV plan, checked against the whole-sequence reference.
#include <gtest/gtest.h>

#include "decode/engine_session.hpp"
#include "decode/tensor_ops.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace testing;

// Records the paged-store calls; refuses when told to.
class RecordingStore final : public SequenceKvStore {
  public:
    // When refuse is set, returns a fixed failure so tests can see how a store error surfaces.
    // Otherwise it adds count to that sequence's running total.
    Result<void> extend_sequence(std::uint64_t sequence, std::uint64_t count) override {
        if (refuse) return fail("sequence not found");
        extended[sequence] += count;
        return {};
    }
    // Keeps each (window, sink) pair so tests can count evictions. The sequence id is ignored.
    Result<void> evict_sliding_window(std::uint64_t, std::uint64_t window, std::uint64_t sink) override {
        evictions.emplace_back(window, sink);
        return {};
    }
    std::map<std::uint64_t, std::uint64_t> extended;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> evictions;
    bool refuse = false;
};

// The largest uint64 as host-RAM budget, so no admission limit can reject a session.
constexpr auto kNoBudget = std::numeric_limits<std::uint64_t>::max();

// First index of the largest logit, the greedy choice compared against the reference tokens.
std::uint32_t argmax(const std::vector<float>& row) {
    return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Greedy decoding through next_logits (or the greedy fast path) from the prompt; compares every row.
void decode_like_reference(const ort::OrtSession& session, DecodeSequence& seq, const Reference& ref, bool greedy_path,
                           RecordingStore& store) {
    // Seeds history with the prompt and then predicts each later reference token from the ones
    // before it. Sequence id 7 is used for every store call.
    std::size_t p = ref.prompt_len;
    seq.history.assign(ref.tokens.begin(), ref.tokens.begin() + static_cast<std::ptrdiff_t>(p));
    // The row that predicts the token at pos comes from the step that last consumed pos-1, hence
    // the comparison against ref.row(pos - 1).
    for (std::size_t pos = p; pos < ref.tokens.size(); ++pos) {
        std::uint32_t token = 0;
        if (greedy_path) {
            auto t = next_token_greedy(session, nullptr, store, 7, seq);
            ASSERT_TRUE(t) << error_of(t);
            // The greedy path returns an optional token, and an empty one would mean nothing was
            // produced. It must be present here.
            ASSERT_TRUE(*t);
            token = **t;
        } else {
            auto row = next_logits(session, nullptr, store, 7, seq);
            ASSERT_TRUE(row) << error_of(row);
            EXPECT_LT(max_abs_diff(*row, ref.row(pos - 1)), 1e-4f) << "position " << pos - 1;
            token = argmax(*row);
        }
        EXPECT_EQ(token, ref.tokens[pos]) << "position " << pos;
        // The predicted token, not the reference one, is appended. An early mismatch therefore
        // also shifts every later comparison.
        seq.history.push_back(token);
    }
}

// One parameterised case: model file, reference name, whether to build through select_kv_binding,
// and whether to decode with next_token_greedy instead of next_logits.
struct PlanCase {
    const char* name;
    std::string model;
    std::string reference;
    bool via_plan;
    bool greedy_path;
};
// Prints only the case name, so gtest output identifies each case by it.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class EnginePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(EnginePlans, DecodeMatchesReference) {
    const auto& c = GetParam();
    auto session = open_session(c.model);
    auto ref = Reference::load(c.reference);
    // via_plan builds through select_kv_binding with a 64-token maximum. Otherwise create chooses
    // the engine-held path directly.
    auto s = [&]() -> Result<EngineDecodeSession> {
        if (!c.via_plan) return EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget);
        auto plan = select_kv_binding(session, true, 64, false, 0, std::nullopt, std::nullopt);
        if (!plan) return std::unexpected(plan.error());
        return EngineDecodeSession::for_kv_plan(session, *plan, nullptr, nullptr, kNoBudget);
    }();
    ASSERT_TRUE(s) << error_of(s);
    DecodeSequence seq{std::move(*s), {}, 0};
    RecordingStore store;
    decode_like_reference(session, seq, ref, c.greedy_path, store);
    // The final reference token is appended to history but never fed. That leaves cached, and the
    // store's total for sequence 7, at one less than the token count.
    if (seq.session.keeps_kv()) {
        EXPECT_EQ(seq.cached, ref.tokens.size() - 1);
        EXPECT_EQ(store.extended[7], ref.tokens.size() - 1);
    } else {
        // Without kept KV, as in the no_kv case, nothing is counted as cached and each step feeds
        // the whole history.
        EXPECT_EQ(seq.cached, 0u);
    }

    // Asked for a shorter past than the runner holds, the session rewinds and re-decodes the same logits.
    if (!c.greedy_path && !std::holds_alternative<NoRunner>(seq.session.runner())) {
        // Claims only prompt+3 tokens are cached while the runner holds more, and trims history to
        // prompt+5. The runner must rewind and feed two tokens, and the last row predicts
        // prompt+5, i.e. ref.row(prompt_len + 4).
        seq.cached = ref.prompt_len + 3;
        seq.history.resize(ref.prompt_len + 5);
        auto row = next_logits(session, nullptr, store, 7, seq);
        ASSERT_TRUE(row) << error_of(row);
        EXPECT_LT(max_abs_diff(*row, ref.row(ref.prompt_len + 4)), 1e-4f);
    }
}

// Covers every binding plan plus the engine-held and no-KV paths. The shared-buffer model reuses
// the llama_f32 reference, so it must give the same logits as the plain model.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EnginePlans,
    ::testing::Values(PlanCase{"zero_copy_runner", decoder("llama_f32.onnx"), "llama_f32", true, false},
                      PlanCase{"zero_copy_greedy", decoder("llama_f32.onnx"), "llama_f32", true, true},
                      PlanCase{"shared_buffer_runner", variant("llama_shared_f32.onnx"), "llama_f32", true, false},
                      PlanCase{"shared_buffer_greedy", variant("llama_shared_f32.onnx"), "llama_f32", true, true},
                      PlanCase{"static_cache_runner", variant("llama_static_f32.onnx"), "llama_static_f32", true,
                               false},
                      PlanCase{"engine_held_kv", decoder("llama_f32.onnx"), "llama_f32", false, false},
                      PlanCase{"no_kv", variant("llama_nokv_f32.onnx"), "llama_nokv_f32", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three codes fit shape 1x3x1, but 1x2x2 needs four values. The refusal must carry the endpoint
// name in its message.
TEST(EngineSession, GeneratedCodesTensorFailuresNameTheEndpoint) {
    const std::vector<std::int64_t> codes{1, 2, 3};
    auto built =
        generated_codes_tensor_context(ort::OrtTensor::from_i64_slice(codes, {1, 3, 1}), "talker.output_codes");
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->shape(), (std::vector<std::int64_t>{1, 3, 1}));
    auto refused =
        generated_codes_tensor_context(ort::OrtTensor::from_i64_slice(codes, {1, 2, 2}), "talker.output_codes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to build generated-codes tensor 'talker.output_codes'");
}

TEST(EngineSession, PlanSelection) {
    auto plain = open_session(decoder("llama_f32.onnx"));
    EXPECT_EQ(select_kv_binding(plain, true, 64, false, 0, {}, {}).value(), KvBindingPlan{PastPresentPlan{}});
    // The two trailing arguments go straight into the past/present plan. As the sliding-window
    // test shows, 4 is the window and 2 the sink count.
    EXPECT_EQ(select_kv_binding(plain, true, 64, false, 0, 4, 2).value(), KvBindingPlan{(PastPresentPlan{4, 2})});
    // The CPU provider binds present outputs at a fixed capacity: the model's share-buffer flag and a known
    // maximum length select the shared buffer.
    auto shared = open_session(variant("llama_shared_f32.onnx"));
    EXPECT_TRUE(shared.supports_fixed_capacity_present_binding());
    EXPECT_EQ(select_kv_binding(shared, true, 64, false, 0, {}, {}).value(), KvBindingPlan{SharedBufferPlan{64}});
    // With the first flag false, the shared-buffer model falls back to past/present, so that flag
    // gates the fixed-capacity choice.
    EXPECT_EQ(select_kv_binding(shared, false, 64, false, 0, {}, {}).value(), KvBindingPlan{PastPresentPlan{}});
    // Even the plain model gets a shared buffer of 2048 when the fourth and fifth arguments
    // request it. A window of 16 then overrides that and yields past/present with no sink.
    EXPECT_EQ(select_kv_binding(plain, false, 0, true, 2048, {}, {}).value(), KvBindingPlan{SharedBufferPlan{2048}});
    EXPECT_EQ(select_kv_binding(plain, true, 64, true, 2048, 16, {}).value(), KvBindingPlan{(PastPresentPlan{16, {}})});
    auto nokv = open_session(variant("llama_nokv_f32.onnx"));
    // A model without KV ports gets the no-KV plan. The static-cache variant gets a static plan
    // with its cache descriptor, and that plan rejects any window.
    EXPECT_EQ(select_kv_binding(nokv, true, 64, false, 0, {}, {}).value(), KvBindingPlan{NoKvPlan{}});
    auto stat = open_session(variant("llama_static_f32.onnx"));
    EXPECT_EQ(select_kv_binding(stat, true, 64, false, 0, {}, {}).value(),
              KvBindingPlan{(StaticCachePlan{{2, 64, 32, ort::TensorElementType::Float32, true}})});
    EXPECT_EQ(error_of(select_kv_binding(stat, true, 64, false, 0, 8, {})),
              "sliding-window attention is not supported by the static-cache decode path; Merrow must emit a "
              "rotating/circular static cache contract");
}

TEST(EngineSession, GroupedQueryAttentionFacts) {
    // The result pair is (grouped-query, maximum length). In the cases below it is true only when
    // the kind reads as grouped-query, a maximum length is set, and either the listed dtype is
    // fp16 in any case or the third field is given.
    AttentionKvFacts facts{"Grouped-Query Attention", {"FP16"}, std::nullopt, 4096};
    EXPECT_EQ(is_grouped_query_attention(facts), (std::pair<bool, std::uint64_t>{true, 4096}));
    // Dropping only the maximum length turns the answer to false with length 0.
    facts.max_sequence_length.reset();
    EXPECT_EQ(is_grouped_query_attention(facts), (std::pair<bool, std::uint64_t>{false, 0}));
    EXPECT_EQ(is_grouped_query_attention({"gqa", {"int8"}, "bfloat16", 10}),
              (std::pair<bool, std::uint64_t>{true, 10}));
    EXPECT_EQ(is_grouped_query_attention({"gqa", {"int8"}, std::nullopt, 10}),
              (std::pair<bool, std::uint64_t>{false, 0}));
    EXPECT_EQ(is_grouped_query_attention({"multi_head", {"fp16"}, std::nullopt, 10}),
              (std::pair<bool, std::uint64_t>{false, 0}));
    EXPECT_EQ(is_grouped_query_attention({std::nullopt, {"fp16"}, std::nullopt, 10}),
              (std::pair<bool, std::uint64_t>{false, 0}));
}

TEST(EngineSession, RunnerCursorAlignment) {
    auto session = open_session(decoder("llama_f32.onnx"));
    auto plan = KvBindingPlan{PastPresentPlan{}};
    auto s = EngineDecodeSession::for_kv_plan(session, plan, nullptr, nullptr, kNoBudget).value();
    std::vector<std::uint32_t> tokens{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Feeding ten tokens from past length 0 moves the runner cursor to 10.
    ASSERT_TRUE(s.runner_step(tokens, 0));
    EXPECT_EQ(s.runner_cursor(), 10u);
    std::vector<std::uint32_t> one{5};
    // The runner cannot skip forward: asking for past length 12 with cursor 10 fails.
    EXPECT_EQ(error_of(s.runner_step(one, 12)),
              "decode session cursor 10 is behind requested past length 12; replay is required");
    // Asking for past length 8 rewinds to 8, and feeding one token then leaves the cursor at 9
    // with one logits row.
    auto rows = s.runner_step(one, 8);
    ASSERT_TRUE(rows) << error_of(rows);
    EXPECT_EQ(rows->size(), 1u);
    EXPECT_EQ(s.runner_cursor(), 9u);
    EXPECT_EQ(error_of(s.runner_step({}, 9)), "decode session step requires at least one input token");
    // import_kv on the runner requires each named KV tensor. The engine-held session has no runner
    // to import into.
    EXPECT_EQ(error_of(s.import_kv(0, {})), "Invalid argument: import_kv missing KV tensor 'past_key_values.0.key'");

    auto held = EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget).value();
    EXPECT_EQ(error_of(held.import_kv(0, {})), "no ZeroCopyRebind PastPresent runner to import KV into");
    DecodeSequence seq{std::move(held), {}, 0};
    RecordingStore store;
    // With an empty history, next_token_greedy returns nullopt rather than an error, while
    // next_logits reports that there is nothing to feed.
    EXPECT_EQ(next_token_greedy(session, nullptr, store, 1, seq).value(), std::nullopt);
    EXPECT_EQ(error_of(next_logits(session, nullptr, store, 1, seq)), "session decode step has no new token to feed");
    seq.history = {1, 2};
    // A cached count above the history length is rejected before any model run.
    seq.cached = 3;
    EXPECT_EQ(error_of(next_logits(session, nullptr, store, 1, seq)),
              "session KV token count 3 exceeds logical context length 2");
    seq.cached = 0;
    // A store refusal is wrapped with the sequence id and the store's own message.
    store.refuse = true;
    EXPECT_EQ(error_of(next_logits(session, nullptr, store, 1, seq)),
              "Failed to advance KV sequence 1: sequence not found");
}

TEST(EngineSession, StaticCacheStepsPrefillThenSingleSteps) {
    auto session = open_session(variant("llama_static_f32.onnx"));
    auto runner = StaticCacheSession::create(session, 1).value();
    std::vector<std::uint32_t> none;
    // An empty first call fails, because the prefill length must be a non-empty multiple of batch
    // 1.
    EXPECT_EQ(error_of(static_cache_steps(runner, none)),
              "Invalid argument: input_ids length 0 is not a non-empty multiple of batch 1");
    std::vector<std::uint32_t> five{1, 450, 4996, 17354, 1701};
    // Prefill yields one row per token. Two further tokens bring the length to 7, and their last
    // row matches reference row 6.
    auto rows = static_cache_steps(runner, five);
    ASSERT_TRUE(rows) << error_of(rows);
    EXPECT_EQ(rows->size(), 5u);
    std::vector<std::uint32_t> two{432, 17204};
    rows = static_cache_steps(runner, two);
    ASSERT_TRUE(rows) << error_of(rows);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(runner.length(), 7u);
    auto ref = Reference::load("llama_static_f32");
    EXPECT_LT(max_abs_diff(rows->back(), ref.row(6)), 1e-4f);
    // Once the cache is filled, an empty step succeeds with no rows.
    EXPECT_TRUE(static_cache_steps(runner, none).value().empty());
}

TEST(EngineSession, LoopStateCarriesAcrossSteps) {
    auto session = open_session(variant("loop_state_counter.onnx"));
    ModelIoSpec io;
    io.token_input = "input_ids";
    io.attention_mask_input = "attention_mask";
    io.logits_output = "logits";
    io.state_pairs = std::vector<LoopStatePair>{{"loop_state_in", "loop_state_out", std::nullopt, std::nullopt}};
    // The fixed state needs 16 bytes, the four floats checked below, so a budget of 15 is refused
    // and 16 is admitted.
    EXPECT_EQ(
        error_of(EngineDecodeSession::create(session, &io, nullptr, 15)),
        "decoder fixed-state initialization requires 16 bytes, but the configured host RAM admission budget is 15 "
        "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit");
    auto s = EngineDecodeSession::create(session, &io, nullptr, 16);
    ASSERT_TRUE(s) << error_of(s);
    // Loop-carried state is not KV, so keeps_kv is false.
    EXPECT_FALSE(s->keeps_kv());
    DecodeSequence seq{std::move(*s), {10, 20}, 0};
    RecordingStore store;
    std::vector<std::uint32_t> produced;
    // From history ending in 20, the steps yield 21, 21+2=23, 23+3=26 and 26+4=30.
    for (int step = 0; step < 4; ++step) {
        auto row = next_logits(session, nullptr, store, 1, seq);
        ASSERT_TRUE(row) << error_of(row);
        produced.push_back(argmax(*row));
        seq.history.push_back(produced.back());
    }
    // next = last + 1 + step
    EXPECT_EQ(produced, (std::vector<std::uint32_t>{21, 23, 26, 30}));
    // After four steps, each of the four state floats holds 4.0.
    EXPECT_EQ(seq.session.loop_state().at("loop_state_in").f32_data().value(), std::vector<float>(4, 4.0f));
    // Fixed loop state cannot be rewound to a middle token. Only rewind(0) succeeds, and it clears
    // the state.
    EXPECT_EQ(error_of(seq.session.rewind(3)),
              "cannot rewind fixed loop-carried decoder state to token 3; reset to zero and replay the prefix instead");
    ASSERT_TRUE(seq.session.rewind(0));
    EXPECT_TRUE(seq.session.loop_state().empty());
}

TEST(EngineSession, HiddenStatesOfTheLastPosition) {
    auto session = open_session(variant("llama_hidden_f32.onnx"));
    auto ref = Reference::load("llama_hidden_f32");
    auto hidden = Reference::load("llama_hidden_f32", 64, ".hidden");
    auto s = EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget).value();
    DecodeSequence seq{std::move(s), {}, 0};
    seq.history.assign(ref.tokens.begin(), ref.tokens.begin() + static_cast<std::ptrdiff_t>(ref.prompt_len));
    RecordingStore store;
    for (std::size_t pos = ref.prompt_len; pos < ref.prompt_len + 3; ++pos) {
        // Each step returns the logits row and the hidden-state row of the last position, checked
        // against separate references.
        auto step = step_with_hidden_state(session, nullptr, store, 2, seq, "hidden_states");
        ASSERT_TRUE(step) << error_of(step);
        EXPECT_LT(max_abs_diff(step->first, ref.row(pos - 1)), 1e-4f);
        EXPECT_LT(max_abs_diff(step->second, hidden.row(pos - 1)), 1e-4f);
        seq.history.push_back(static_cast<std::uint32_t>(ref.tokens[pos]));
    }
    // An output name that the graph lacks is reported by name.
    EXPECT_EQ(error_of(step_with_hidden_outputs(session, nullptr, store, 2, seq, {"nope"})),
              "target model did not expose hidden-state output 'nope'");

    auto with_runner =
        EngineDecodeSession::for_kv_plan(session, KvBindingPlan{PastPresentPlan{}}, nullptr, nullptr, kNoBudget)
            .value();
    DecodeSequence runner_seq{std::move(with_runner), {1, 2}, 0};
    // The optimized runner refuses hidden-state outputs, and the cursor staying at 0 shows nothing
    // was run before the refusal.
    EXPECT_EQ(error_of(step_with_hidden_outputs(session, nullptr, store, 2, runner_seq, {"hidden_states"})),
              "speculative hidden-state outputs [\"hidden_states\"] are not exposed by the optimized decode runner; "
              "initialize the target with the legacy output-preserving decode path");
    EXPECT_EQ(runner_seq.session.runner_cursor(), 0u);
}

TEST(EngineSession, SlidingWindowKeepsSinksAndRecentPositions) {
    auto session = open_session(decoder("llama_f32.onnx"));
    // Window 4, sink 2. A windowed plan is served by the engine-held path without a runner.
    auto plan = KvBindingPlan{PastPresentPlan{4, 2}};
    auto s = EngineDecodeSession::for_kv_plan(session, plan, nullptr, nullptr, kNoBudget).value();
    EXPECT_TRUE(std::holds_alternative<NoRunner>(s.runner()));
    std::vector<std::uint32_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // After ten tokens, the two sink positions plus the four most recent give six held positions.
    auto out = s.forward(session, ten, 0);
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_EQ(s.kv_positions(), 6u);
    EXPECT_EQ(s.kv_cache().at("past_key_values.0.key").shape(), (ort::OrtTensor::Shape{1, 2, 6, 16}));
    auto full = (*out)[1].f32_data().value();  // present.0.key over all 10 positions
    auto held = s.kv_cache().at("past_key_values.0.key").f32_data().value();
    for (std::size_t h = 0; h < 2; ++h)
        for (std::size_t j = 0; j < 6; ++j) {
            std::size_t source = j < 2 ? j : j + 4;  // positions 0, 1, 6..9
            for (std::size_t d = 0; d < 16; ++d)
                ASSERT_EQ(held[(h * 6 + j) * 16 + d], full[(h * 10 + source) * 16 + d]);
        }
    // The next step sees a mask of 7 ones at absolute position 10.
    std::vector<std::uint32_t> one{11};
    // One more token keeps the held count capped at six: positions 0, 1 and 7 to 10.
    ASSERT_TRUE(s.forward(session, one, 10));
    EXPECT_EQ(s.kv_positions(), 6u);

    // With positions 0, 1 and 7 to 10 held, position 4 lies in the evicted gap. Rewinding to 9
    // keeps 0, 1, 7 and 8, then rewinding to 1 keeps only 0.
    EXPECT_EQ(
        error_of(s.rewind_sliding_window(11, 4)),
        "cannot rewind sliding-window KV to absolute position 4; positions in the evicted gap [2, 7) are unavailable");
    ASSERT_TRUE(s.rewind_sliding_window(11, 9));
    EXPECT_EQ(s.kv_positions(), 4u);
    EXPECT_EQ(s.kv_cache().at("past_key_values.1.value").shape(), (ort::OrtTensor::Shape{1, 2, 4, 16}));
    ASSERT_TRUE(s.rewind_sliding_window(9, 1));
    EXPECT_EQ(s.kv_positions(), 1u);

    // A session without a window has no sliding state to rewind.
    auto plain = EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget).value();
    EXPECT_EQ(error_of(plain.rewind_sliding_window(3, 1)), "windowed rewind requires sliding-window state");
}

TEST(EngineSession, HeldKvRefilledAfterARewind) {
    auto session = open_session(decoder("llama_f32.onnx"));
    auto ref = Reference::load("llama_f32");
    auto s = EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget).value();
    std::vector<std::uint32_t> prompt(ref.tokens.begin(), ref.tokens.begin() + 7);
    ASSERT_TRUE(s.forward(session, prompt, 0));
    std::map<std::string, ort::OrtTensor> saved;
    // Copies the held KV into owned tensors, since rewind(3) then leaves the cache empty.
    for (const auto& [name, tensor] : s.kv_cache()) saved.emplace(name, copy_to_owned_tensor(tensor).value());
    ASSERT_TRUE(s.rewind(3));
    EXPECT_TRUE(s.kv_cache().empty());
    // Replacing held KV requires a tensor for every KV input name.
    EXPECT_EQ(error_of(s.replace_held_kv({}, 7)), "missing cached KV tensor for 'past_key_values.0.key'");
    // Restoring the seven-token KV lets the next token decode at position 7 with the reference
    // logits, as if no rewind had happened.
    ASSERT_TRUE(s.replace_held_kv(std::move(saved), 7));
    std::vector<std::uint32_t> next{static_cast<std::uint32_t>(ref.tokens[7])};
    auto out = s.forward(session, next, 7);
    ASSERT_TRUE(out) << error_of(out);
    EXPECT_LT(max_abs_diff(last_logits_row(session.output_names(), *out, std::nullopt).value(), ref.row(7)), 1e-4f);
}

TEST(EngineSession, WindowedPrefillFeedsChunks) {
    auto session = open_session(decoder("llama_f32.onnx"));
    // Window 8 with no sink.
    auto s = EngineDecodeSession::for_kv_plan(session, KvBindingPlan{PastPresentPlan{8, std::nullopt}}, nullptr,
                                              nullptr, kNoBudget)
                 .value();
    DecodeSequence seq{std::move(s), {}, 0};
    for (std::uint32_t i = 0; i < 20; ++i) seq.history.push_back(100 + i);
    RecordingStore store;
    // Twenty uncached tokens are fed in window-sized chunks of 8, 8 and 4. Each chunk evicts once,
    // and 8 positions stay held.
    auto row = next_logits(session, nullptr, store, 3, seq);
    ASSERT_TRUE(row) << error_of(row);
    EXPECT_EQ(seq.cached, 20u);
    EXPECT_EQ(store.extended[3], 20u);
    EXPECT_EQ(store.evictions.size(), 3u);  // two chunks of 8, then the final 4 tokens
    EXPECT_EQ(seq.session.kv_positions(), 8u);
}

TEST(EngineSession, KvPairingByName) {
    auto session = open_session(decoder("llama_f32.onnx"));
    auto s = EngineDecodeSession::create(session, nullptr, nullptr, kNoBudget).value();
    EXPECT_TRUE(s.keeps_kv());
    // The plain model exposes four past KV inputs.
    EXPECT_EQ(s.past_kv_inputs().size(), 4u);
    ModelIoSpec empty_kv;
    empty_kv.token_input = "input_ids";
    empty_kv.attention_mask_input = "attention_mask";
    empty_kv.position_ids_input = "position_ids";
    // Explicitly empty KV lists turn off KV keeping even though the graph has KV ports.
    empty_kv.kv_inputs = std::vector<std::string>{};
    empty_kv.kv_outputs = std::vector<std::string>{};
    auto no_keep = EngineDecodeSession::create(session, &empty_kv, nullptr, kNoBudget).value();
    EXPECT_FALSE(no_keep.keeps_kv());
    // Pairing matches on the trailing part of the name after the prefix, so the key is picked
    // whatever the list order. An underscore-separated name finds no pair.
    EXPECT_EQ(find_kv_pair_by_suffix("present.0.key", {"past_key_values.0.value", "past_key_values.0.key"}),
              "past_key_values.0.key");
    EXPECT_EQ(find_kv_pair_by_suffix("present_0_key", {"past_key_values.0.key"}), std::nullopt);
    auto stat = open_session(variant("llama_static_f32.onnx"));
    // Static-cache decode refuses a declared position program.
    PositionProgram program{.input = "position_ids", .rank = 1};
    ModelIoSpec io;
    io.position_ids_input = "position_ids";
    EXPECT_EQ(
        error_of(EngineDecodeSession::for_kv_plan(stat, KvBindingPlan{StaticCachePlan{}}, &io, &program, kNoBudget)),
        "static-cache decode does not support declared generic positions or fixed loop-carried state; select the "
        "past/present or legacy decode path");
}

}  // namespace
}  // namespace corvane::decode
