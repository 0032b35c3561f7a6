// DecodeSession over the fixture decoders, checked against ONNX Runtime's whole-sequence logits.
#include <gtest/gtest.h>

#include "../ort/fake_ort.hpp"
#include "decode/decode_session.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace testing;

// Feeds the prompt, then every later reference token one at a time; checks each step's last row.
void decode_and_compare(DecodeSession& s, const Reference& ref, float tolerance, std::size_t from = 0) {
    std::size_t p = ref.prompt_len;
    // The loop stops once the last reference token is consumed, because it has no following token
    // to predict.
    for (std::size_t pos = from; pos + 1 < ref.tokens.size();) {
        std::size_t n = pos == 0 ? p : 1;
        std::vector<std::int64_t> ids(ref.tokens.begin() + pos, ref.tokens.begin() + pos + n);
        auto mask = std::vector<std::int64_t>(pos + n, 1);
        auto logits = s.step_logits(ids, mask, range(pos, pos + n));
        ASSERT_TRUE(logits) << error_of(logits);
        pos += n;
        auto row = last_row(*logits);
        EXPECT_LT(max_abs_diff(row, ref.row(pos - 1)), tolerance) << "position " << pos - 1;
        auto best = std::max_element(row.begin(), row.end()) - row.begin();
        // The greedy pick must match the next reference token, not just stay within tolerance.
        EXPECT_EQ(best, ref.tokens[pos]) << "position " << pos - 1;
        // After each step the session length equals the number of tokens fed so far.
        EXPECT_EQ(s.length(), pos);
    }
}

// One parameter row. The model and reference are loaded by name, and tolerance bounds the largest
// absolute logit difference per position.
struct ModeCase {
    const char* name;
    std::string model;
    std::string reference;
    KvBindingRequest mode;
    // Left empty for the zero-copy rows; a shared-buffer session without it fails to create (see
    // ModeDefaultFollowsModelMetadata).
    std::optional<std::uint64_t> max_length;
    float tolerance;
    // Passed to ScopedEnv as the variable's value; CapacityBuckets treats nullptr as the unset
    // case.
    const char* min_bucket;  // CORVANE_KV_MIN_BUCKET
    bool graph_capture;
};

// Gives gtest the case name to print for a failing parameter.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DecodeModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DecodeModes, MatchesWholeSequenceReference) {
    const auto& c = GetParam();
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", c.min_bucket);
    // Capture is requested only when opening the session, before the decode session is built on
    // it.
    auto session = open_session(c.model, c.graph_capture);
    auto s = DecodeSession::create(session, {.max_length = c.max_length, .batch = 1, .mode = c.mode});
    ASSERT_TRUE(s) << error_of(s);
    auto ref = Reference::load(c.reference);
    decode_and_compare(*s, ref, c.tolerance);
    // These flags are checked only after a full decode, when at least one single-token step has
    // run.
    if (c.graph_capture) {
        EXPECT_TRUE(s->graph_bound());
        EXPECT_TRUE(s->has_capture_state());
        EXPECT_FALSE(s->graph_disabled());
    }

    // Rewind, then decode the same tokens again: the same logits as decoding straight.
    ASSERT_TRUE(s->rewind(ref.prompt_len + 2));
    // Rewinding drops positions past prompt_len + 2 and sets the length to exactly that value.
    EXPECT_EQ(s->length(), ref.prompt_len + 2);
    // Resumes mid-sequence, so every step from here feeds one token and must reproduce the
    // straight-run logits.
    decode_and_compare(*s, ref, c.tolerance, ref.prompt_len + 2);
    // Rewinding to 0 empties the session, so the next pass takes the whole-prompt prefill path
    // again.
    ASSERT_TRUE(s->rewind(0));
    decode_and_compare(*s, ref, c.tolerance);
}

// f32 rows use 1e-4 and f16 rows use the looser 2e-2. The shared variants are checked against the
// plain models' references. The shared_default_bucket row leaves the bucket unset with max_length
// 64, so the default minimum is clamped to 64. The rows with a bucket of 4 start small and must
// grow during the run.
INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeModes,
                         ::testing::Values(ModeCase{"zero_copy_f32",
                                                    decoder("llama_f32.onnx"),
                                                    "llama_f32",
                                                    KvBindingRequest::ModelDefault,
                                                    {},
                                                    1e-4f,
                                                    nullptr,
                                                    false},
                                           ModeCase{"zero_copy_f16",
                                                    decoder("llama_f16.onnx"),
                                                    "llama_f16",
                                                    KvBindingRequest::ZeroCopyRebind,
                                                    {},
                                                    2e-2f,
                                                    nullptr,
                                                    false},
                                           ModeCase{"shared_default_bucket", variant("llama_shared_f32.onnx"),
                                                    "llama_f32", KvBindingRequest::ModelDefault, 64, 1e-4f, nullptr,
                                                    false},
                                           ModeCase{"shared_growing", variant("llama_shared_f32.onnx"), "llama_f32",
                                                    KvBindingRequest::SharedBuffer, 4096, 1e-4f, "+4", false},
                                           ModeCase{"shared_growing_f16", variant("llama_shared_f16.onnx"), "llama_f16",
                                                    KvBindingRequest::SharedBuffer, 4096, 2e-2f, "4", false},
                                           ModeCase{"shared_captured", variant("llama_shared_f32.onnx"), "llama_f32",
                                                    KvBindingRequest::SharedBuffer, 4096, 1e-4f, "4", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeSession, ModeDefaultFollowsModelMetadata) {
    auto plain = open_session(decoder("llama_f32.onnx"));
    auto shared = open_session(variant("llama_shared_f32.onnx"));
    // With no request, the plain decoder's metadata yields ZeroCopyRebind.
    EXPECT_EQ(DecodeSession::create(plain, {}).value().mode(), KvBindingMode::ZeroCopyRebind);
    auto s = DecodeSession::create(shared, {.max_length = 100});
    ASSERT_TRUE(s) << error_of(s);
    EXPECT_EQ(s->mode(), KvBindingMode::SharedBuffer);
    // Capacity here is the clamped bucket: the default minimum is larger than 100, so it becomes
    // 100 (compare the 5/100 row in CapacityBuckets).
    EXPECT_EQ(s->capacity(), 100u);
    ASSERT_EQ(s->kv_pairs().size(), 4u);
    // Shared mode preallocates the past at full capacity along axis 2, before any step runs.
    EXPECT_EQ(s->past(0)->shape(), (ort::OrtTensor::Shape{1, 2, 100, 16}));
    auto zeros = s->past(0)->f32_data().value();
    // A fresh buffer holds only zeros.
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float v) { return v == 0.0f; }));
    // The same shared model without max_length is rejected at creation.
    EXPECT_EQ(error_of(DecodeSession::create(shared, {})),
              "Invalid argument: DecodeSession shared-buffer mode requires max_length");
}

TEST(DecodeSession, StepErrorsLeaveTheSessionUnchanged) {
    auto session = open_session(decoder("llama_f32.onnx"));
    auto s = DecodeSession::create(session, {}).value();
    // Both the empty call and the length-mismatch call must fail before touching the KV.
    std::vector<std::int64_t> none;
    EXPECT_EQ(error_of(s.step_logits(none, none, none)),
              "Invalid argument: decode step requires at least one input id");
    std::vector<std::int64_t> ids{1, 2}, mask{1, 1}, pos{0};
    EXPECT_EQ(error_of(s.step_logits(ids, mask, pos)),
              "Invalid argument: position_ids length must match input_ids length");
    // Neither failed call advanced the session.
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(error_of(s.rewind(1)), "Invalid argument: cannot rewind from 0 to larger length 1");

    auto shared_model = open_session(variant("llama_shared_f32.onnx"));
    // A zero max_length is accepted at creation; the failure only comes once a step needs room for
    // one position.
    auto zero = DecodeSession::create(shared_model, {.max_length = 0});
    ASSERT_TRUE(zero) << error_of(zero);
    EXPECT_EQ(zero->capacity(), 0u);
    std::vector<std::int64_t> one{5}, p0{0};
    EXPECT_EQ(error_of(zero->step_logits(one, one, p0)),
              "Invalid argument: requested KV capacity 1 exceeds model max_length 0");
    // A shared-buffer session refuses export and import whatever its contents.
    EXPECT_EQ(error_of(zero->export_kv()), "Invalid argument: export_kv is only supported in ZeroCopyRebind mode");
    EXPECT_EQ(error_of(zero->import_kv(0, {})), "Invalid argument: import_kv is only supported in ZeroCopyRebind mode");
}

TEST(DecodeSession, ZeroCopyHoldsThePresentOutputsAsPast) {
    auto session = open_session(decoder("counter.onnx"));
    // The counter model predicts the next integer, so 10, 11, 12 gives 13.
    auto s = DecodeSession::create(session, {}).value();
    std::vector<std::int64_t> ids{10, 11, 12}, mask{1, 1, 1};
    auto token = s.step_greedy(ids, mask, range(0, 3));
    ASSERT_TRUE(token) << error_of(token);
    EXPECT_EQ(*token, 13u);
    ASSERT_TRUE(s.past(0));
    // The past after the prompt spans the 3 fed positions on axis 2.
    EXPECT_EQ(s.past(0)->shape(), (ort::OrtTensor::Shape{1, 1, 3, 4}));
    // The next step's present outputs replace the past, which nothing else keeps alive.
    std::weak_ptr<ort::OrtTensor> previous = s.past(0);
    std::vector<std::int64_t> next{13}, four{1, 1, 1, 1}, p3{3};
    ASSERT_EQ(s.step_greedy(next, four, p3).value(), 14u);
    // The old past expiring shows the session held the only reference and swapped in the new
    // present outputs.
    EXPECT_TRUE(previous.expired());
    // Drops the position added for token 13, back to the prompt's three.
    ASSERT_TRUE(s.rewind(3));
    // A rewind of a [1, 1, L, D] tensor is a view of the leading positions.
    ASSERT_TRUE(s.rewind(2));
    EXPECT_EQ(s.past(0)->shape(), (ort::OrtTensor::Shape{1, 1, 2, 4}));
    EXPECT_TRUE(std::holds_alternative<ort::OrtTensor::Alias>(s.past(0)->storage()));
    // The counter's KV rows repeat each token id across the last axis, so positions 0 and 1 read
    // 10×4 then 11×4.
    EXPECT_EQ(s.past(0)->f32_data().value(), (std::vector<float>{10, 10, 10, 10, 11, 11, 11, 11}));
    // After rewinding to 0 no past tensor remains, so export has nothing to return.
    ASSERT_TRUE(s.rewind(0));
    EXPECT_EQ(
        error_of(s.export_kv()),
        "Invalid argument: cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step first)");
}

TEST(DecodeSession, ExportRewindImportRestoresTheKv) {
    auto session = open_session(decoder("llama_f32.onnx"));
    auto ref = Reference::load("llama_f32");
    auto s = DecodeSession::create(session, {}).value();
    auto prompt = ref.prompt();
    // Prefill only, so the exported tensors hold the prompt's positions.
    ASSERT_TRUE(s.step_logits(prompt, std::vector<std::int64_t>(prompt.size(), 1), range(0, prompt.size())));
    auto exported = s.export_kv().value();
    ASSERT_EQ(exported.size(), 4u);
    EXPECT_EQ(exported[0].name, "past_key_values.0.key");
    // Axis 2 is the sequence axis, here holding the 7 prompt positions.
    EXPECT_EQ(exported[0].tensor.shape(), (ort::OrtTensor::Shape{1, 2, 7, 16}));

    // A copying rewind ([1, 2, L, 16]) keeps positions 0..3 of every head.
    ASSERT_TRUE(s.rewind(4));
    auto before = exported[0].tensor.f32_data().value();
    auto cut = s.past(0)->f32_data().value();
    ASSERT_EQ(cut.size(), 2u * 4 * 16);
    // cut is laid out [head][position][dim] with length 4, before with length 7. For head 1, dim 0
    // that compares cut[64] with before[112].
    for (std::size_t h = 0; h < 2; ++h)
        for (std::size_t i = 0; i < 4 * 16; ++i) ASSERT_EQ(cut[h * 64 + i], before[h * 7 * 16 + i]);

    // Import checks every pair before it changes anything.
    auto bad = s.export_kv().value();
    EXPECT_EQ(error_of(s.import_kv(5, std::move(bad))),
              "Invalid argument: import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = 4, expected 5");
    // The failed import left the length at 4.
    EXPECT_EQ(s.length(), 4u);
    // An entry whose name matches no KV input does not make the import fail.
    exported.push_back({"extra", ort::OrtTensor::from_f32({1}, {1}).value()});
    ASSERT_TRUE(s.import_kv(prompt.size(), std::move(exported)));
    EXPECT_EQ(s.length(), prompt.size());
    // Decoding resumes after the import and must still match the reference.
    decode_and_compare(s, ref, 1e-4f, prompt.size());

    // A fresh session has no past yet, so dtype and missing-entry checks are reached without a
    // prior step.
    auto other = DecodeSession::create(session, {}).value();
    std::vector<KvTensorEntry> wrong;
    wrong.push_back({"past_key_values.0.key", ort::OrtTensor::from_i64({1}, {1}).value()});
    EXPECT_EQ(error_of(other.import_kv(1, std::move(wrong))),
              "Invalid argument: import_kv dtype mismatch for 'past_key_values.0.key': got Int64, expected Float32");
    EXPECT_EQ(error_of(other.import_kv(1, {})),
              "Invalid argument: import_kv missing KV tensor 'past_key_values.0.key'");
}

TEST(DecodeSession, SharedRewindKeepsCapacityAndOverwrites) {
    // A minimum bucket of 8 makes the buffers grow during decode; after the run capacity is 16.
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "8");
    auto session = open_session(variant("llama_shared_f32.onnx"));
    auto ref = Reference::load("llama_f32");
    auto s = DecodeSession::create(session, {.max_length = 64}).value();
    decode_and_compare(s, ref, 1e-4f);
    EXPECT_EQ(s.capacity(), 16u);
    // Regrown buffers kept the held positions and are zero beyond them.
    auto buffer = s.past(0)->f32_data().value();  // [1, 2, 16, 16]
    for (std::size_t h = 0; h < 2; ++h)
        for (std::size_t pos = s.length(); pos < 16; ++pos)
            for (std::size_t d = 0; d < 16; ++d) ASSERT_EQ(buffer[(h * 16 + pos) * 16 + d], 0.0f);
    // Rewinding keeps capacity at 16 rather than shrinking, and later steps overwrite positions
    // from 10 on.
    ASSERT_TRUE(s.rewind(10));
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(s.length(), 10u);
    decode_and_compare(s, ref, 1e-4f, 10);
}

TEST(DecodeSession, CapturedStepsFallBackWhenTheMaskOutgrowsTheCapture) {
    // A minimum bucket of 16 gives capture a fixed capacity larger than the prompt.
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "16");
    auto session = open_session(variant("llama_shared_f32.onnx"), /*graph_capture=*/true);
    auto ref = Reference::load("llama_f32");
    auto s = DecodeSession::create(session, {.max_length = 64}).value();
    auto prompt = ref.prompt();
    ASSERT_TRUE(s.step_logits(prompt, std::vector<std::int64_t>(prompt.size(), 1), range(0, prompt.size())));
    // The multi-token prefill does not create capture state; the first single-token step does.
    EXPECT_FALSE(s.has_capture_state());
    std::vector<std::int64_t> id{ref.tokens[prompt.size()]}, pos{static_cast<std::int64_t>(prompt.size())};
    ASSERT_TRUE(s.step_greedy(id, std::vector<std::int64_t>(prompt.size() + 1, 1), pos));
    EXPECT_TRUE(s.graph_bound());
    // This graph id is the baseline for the rewind checks.
    auto first_id = s.graph_id();
    ASSERT_TRUE(first_id);
    // A rewind to the current length changes nothing; a real one re-keys the captured graph.
    ASSERT_TRUE(s.rewind(s.length()));
    EXPECT_EQ(s.graph_id(), first_id);
    EXPECT_TRUE(s.graph_bound());
    // Dropping one position changes the graph id and unbinds it, so the next step binds again.
    ASSERT_TRUE(s.rewind(s.length() - 1));
    EXPECT_NE(s.graph_id(), first_id);
    EXPECT_FALSE(s.graph_bound());
    // The same token, mask and position as before repeat the undone step.
    ASSERT_TRUE(s.step_greedy(id, std::vector<std::int64_t>(prompt.size() + 1, 1), pos));
    EXPECT_TRUE(s.graph_bound());
    // A mask longer than the captured capacity: warning, then the bound path for good (here the
    // graph itself refuses the inconsistent mask).
    pos[0] += 1;
    id[0] = ref.tokens[prompt.size() + 1];
    // A 40-long mask exceeds the capacity of 16, so the step fails and capture is disabled.
    auto wrong = s.step_greedy(id, std::vector<std::int64_t>(40, 1), pos);
    EXPECT_FALSE(wrong);
    EXPECT_TRUE(s.graph_disabled());
    EXPECT_FALSE(s.has_capture_state());
    // With capture off, a correct mask decodes on the bound path and yields the expected token.
    auto token = s.step_greedy(id, std::vector<std::int64_t>(prompt.size() + 2, 1), pos);
    ASSERT_TRUE(token) << error_of(token);
    EXPECT_EQ(*token, ref.tokens[prompt.size() + 2]);
    EXPECT_FALSE(s.has_capture_state());
}

// Fails every run config entry, so captured-run options cannot be prepared.
ort::capi::OrtStatus* refuse_run_entry(ort::capi::OrtRunOptions*, const char*, const char*) {
    return ort::testing::make_status(ort::capi::ORT_INVALID_ARGUMENT, "no run entries");
}
// Runs with run options (the captured runs) fail; plain bound runs go to the real library.
ort::capi::OrtStatus* fail_runs_with_options(ort::capi::OrtSession* session, const ort::capi::OrtRunOptions* options,
                                             const ort::capi::OrtIoBinding* binding) {
    // Only captured runs pass run options, so a non-null options pointer picks them out for
    // failure.
    if (options) return ort::testing::make_status(ort::capi::ORT_FAIL, "captured run failed");
    return ort::testing::real_api().RunWithBinding(session, options, binding);
}

// Through a stand-in runtime: run options that cannot be prepared give up capturing for good and
// the same step runs bound; a failed captured run fails the step and capturing goes on.
TEST(DecodeSession, CapturedStepFallsBackOnlyWhenRunOptionsFail) {
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "16");
    auto session = open_session(variant("llama_shared_f32.onnx"), /*graph_capture=*/true);
    auto ref = Reference::load("llama_f32");
    auto prompt = ref.prompt();
    std::vector<std::int64_t> id{ref.tokens[prompt.size()]}, pos{static_cast<std::int64_t>(prompt.size())};
    // The mask covers the prompt plus the one new token.
    const auto mask = std::vector<std::int64_t>(prompt.size() + 1, 1);
    for (bool options_fail : {true, false}) {
        SCOPED_TRACE(options_fail ? "run options fail" : "run fails");
        // Each scenario starts a fresh session with its own prefill.
        auto s = DecodeSession::create(session, {.max_length = 64}).value();
        ASSERT_TRUE(s.step_logits(prompt, std::vector<std::int64_t>(prompt.size(), 1), range(0, prompt.size())));
        ort::testing::LogCapture log;
        {
            ort::testing::FakeOrt stand_in;
            if (options_fail)
                stand_in.table().AddRunConfigEntry = &refuse_run_entry;
            else
                stand_in.table().RunWithBinding = &fail_runs_with_options;
            auto token = s.step_greedy(id, mask, pos);
            // Only the options failure disables capture; a failed captured run does not.
            EXPECT_EQ(s.graph_disabled(), options_fail);
            EXPECT_FALSE(s.has_capture_state());
            // The fallback warning carries the options error text; when only the run fails it must
            // not appear.
            EXPECT_EQ(log.contains("CUDA graph decode setup failed; disabling graph capture and falling back to the "
                                   "standard decode path for the rest of this session error=ORT error: no run entries "
                                   "(code: 2)"),
                      options_fail);
            if (options_fail) {
                ASSERT_TRUE(token) << error_of(token);
                EXPECT_EQ(*token, ref.tokens[prompt.size() + 1]);
            } else {
                ASSERT_FALSE(token);
                EXPECT_EQ(token.error().to_string(), "ORT error: captured run failed (code: 1)");
                // The failed captured run did not advance the length.
                EXPECT_EQ(s.length(), prompt.size());
            }
        }
        if (!options_fail) {  // the same step again, captured with a new capture state
            auto token = s.step_greedy(id, mask, pos);
            ASSERT_TRUE(token) << error_of(token);
            EXPECT_EQ(*token, ref.tokens[prompt.size() + 1]);
            // The retry captured again, so the graph is bound.
            EXPECT_TRUE(s.graph_bound());
        }
        // After the fallback later steps run bound; otherwise they stay captured.
        auto next =
            s.step_greedy(std::vector<std::int64_t>{ref.tokens[prompt.size() + 1]},
                          std::vector<std::int64_t>(prompt.size() + 2, 1), std::vector<std::int64_t>{pos[0] + 1});
        ASSERT_TRUE(next) << error_of(next);
        EXPECT_EQ(*next, ref.tokens[prompt.size() + 2]);
        // Capture state persists only in the scenario that kept capturing.
        EXPECT_EQ(s.has_capture_state(), !options_fail);
    }
}

TEST(DecodeSession, LogitsByNameAndUnpairedOutputs) {
    auto session = open_session(variant("kv_scores.onnx"));
    // Only one pair is found, because present_key_0 has no suffix that kv_name_suffix recognises.
    auto pairs = discover_kv_pairs(session).value();
    ASSERT_EQ(pairs.size(), 1u);  // present_key_0 stays unpaired
    std::vector<std::int64_t> ids{7, 8}, none, pos{0, 1};
    // The only non-KV output is taken as the logits when rebinding...
    auto zero_copy = DecodeSession::create(session, {.mode = KvBindingRequest::ZeroCopyRebind}).value();
    // An empty mask is accepted here; the logits come from the only non-KV output.
    auto scores = zero_copy.step_logits(ids, none, pos);
    ASSERT_TRUE(scores) << error_of(scores);
    // This model's scores output echoes the ids.
    EXPECT_EQ(scores->f32_data().value(), (std::vector<float>{7, 8}));
    // The past's axis 2 has length 0 after this step.
    EXPECT_EQ(zero_copy.past(0)->shape(), (ort::OrtTensor::Shape{1, 1, 0, 2}));
    // ...but a shared-buffer step needs an output named with "logits"; the KV has advanced regardless.
    auto shared = DecodeSession::create(session, {.max_length = 8, .mode = KvBindingRequest::SharedBuffer}).value();
    EXPECT_EQ(error_of(shared.step_logits(ids, none, pos)), "Invalid argument: model did not produce logits");
    // The failed shared step still advanced the length to 2.
    EXPECT_EQ(shared.length(), 2u);

    auto rank2 = open_session(variant("kv_rank2.onnx"));
    // A rank-2 KV input is rejected at creation.
    EXPECT_EQ(error_of(DecodeSession::create(rank2, {})),
              "Invalid argument: KV input 'past_key_values.0.key' has unsupported shape [1, 4]");
}

TEST(KvNames, CapacityBuckets) {
    struct Case {
        const char* env;
        std::uint64_t length, max, expected;
    };
    // Unset or unusable values fall back to a minimum of 256: 0 and 10 → 256, 257 and 300 → 512,
    // capped by max (3000 with max 2048 → 2048, 5 with max 100 → 100). "+64" sets the minimum to
    // 64. "0", "-1", "abc", "+" and an overflowing number all fall back to 256.
    for (auto c : {Case{nullptr, 0, 4096, 256}, Case{nullptr, 300, 4096, 512}, Case{nullptr, 10, 4096, 256},
                   Case{nullptr, 3000, 2048, 2048}, Case{nullptr, 257, 100000, 512}, Case{nullptr, 5, 100, 100},
                   Case{"+64", 0, 4096, 64}, Case{"0", 0, 4096, 256}, Case{"-1", 0, 4096, 256},
                   Case{"abc", 0, 4096, 256}, Case{"+", 0, 4096, 256}, Case{"99999999999999999999999", 0, 4096, 256}}) {
        ScopedEnv e("CORVANE_KV_MIN_BUCKET", c.env);
        // The env value (or "unset") and the length are printed to identify a failing row.
        EXPECT_EQ(kv_capacity_bucket(c.length, c.max), c.expected) << (c.env ? c.env : "unset") << " " << c.length;
    }
}

TEST(KvNames, PairsAndRoles) {
    EXPECT_EQ(kv_name_suffix("past_key_values.0.key"), "0.key");
    // Matching ignores case and the suffix comes back lowercased.
    EXPECT_EQ(kv_name_suffix("Present.0.Key"), "0.key");
    EXPECT_EQ(kv_name_suffix("present_key_values.3.value"), "3.value");
    // A recognised prefix with nothing after it yields an empty suffix, not nullopt.
    EXPECT_EQ(kv_name_suffix("past."), "");
    EXPECT_EQ(kv_name_suffix("present_key_0"), std::nullopt);
    EXPECT_TRUE(is_logits_name("Final_Logits"));
    EXPECT_EQ(token_input_role("Model.Input_Ids"), TokenInput::InputIds);
    // "Model." before Input_Ids is matched, but "my_" before input_ids is not.
    EXPECT_EQ(token_input_role("my_input_ids"), std::nullopt);
    EXPECT_EQ(token_input_role("position_ids"), TokenInput::PositionIds);

    auto session = open_session(decoder("llama_f32.onnx"));
    auto pairs = discover_kv_pairs(session).value();
    ASSERT_EQ(pairs.size(), 4u);
    // The dims keep -1 for dynamic axes, and the trailing 2 is the sequence axis used in the
    // import length checks.
    EXPECT_EQ(pairs[0],
              (KvPair{"past_key_values.0.key", "present.0.key", {-1, 2, -1, 16}, ort::TensorElementType::Float32, 2}));
    // Pairs are ordered with each key before its value.
    EXPECT_EQ(pairs[1].past_name, "past_key_values.0.value");
}

}  // namespace
}  // namespace corvane::decode
