// Batch runners against the single-row greedy reference of the tiny Llama decoder.
#include <array>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <limits>

#include "decode/batch_runner.hpp"
#include "decode/shared_buffer_batch.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using testing::max_abs_diff;
using testing::open_session;
using testing::Reference;
using testing::variant;

// Pairs a model file stem with a factory that builds a BatchRunner for a session and batch size.
// The same stem appears with two factories, so label keeps the generated test names apart.
struct Variant {
    const char* stem;
    std::function<ort::OrtResult<std::unique_ptr<BatchRunner>>(const ort::OrtSession&, std::uint64_t)> make;
    const char* label = "";  // appended to the test name
};

// Each factory upcasts the concrete runner to the BatchRunner interface and passes a create error
// through unchanged.
ort::OrtResult<std::unique_ptr<BatchRunner>> make_static(const ort::OrtSession& s, std::uint64_t b) {
    auto r = StaticCacheBatch::create(s, b);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<BatchRunner>(std::move(*r));
}
ort::OrtResult<std::unique_ptr<BatchRunner>> make_shared(const ort::OrtSession& s, std::uint64_t b) {
    // The third argument, 32, is the max_len that SharedBufferBatch::create refuses at 0 in
    // MaskLengthsAndCapacity.
    auto r = SharedBufferBatch::create(s, b, 32);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<BatchRunner>(std::move(*r));
}

// Buffers of 4 positions at first, so that the rows outgrow them and the runner reallocates.
ort::OrtResult<std::unique_ptr<BatchRunner>> make_shared_growing(const ort::OrtSession& s, std::uint64_t b) {
    // Saves the previous value so that right after create the variable is restored, or removed if
    // it was unset; only the create call sees the 4.
    const char* old = std::getenv("CORVANE_KV_MIN_BUCKET");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("CORVANE_KV_MIN_BUCKET", "4", 1);
    auto r = SharedBufferBatch::create(s, b, 32);
    if (saved)
        ::setenv("CORVANE_KV_MIN_BUCKET", saved->c_str(), 1);
    else
        ::unsetenv("CORVANE_KV_MIN_BUCKET");
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<BatchRunner>(std::move(*r));
}

// Every message of the runners is an invalid-argument error.
const std::string kInvalid = "Invalid argument: ";

// Index of the largest logit, used as the greedy token; on a tie max_element returns the first
// maximum, so the lower index wins.
std::size_t argmax(const std::vector<float>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

void PrintTo(const Variant& v, std::ostream* os) { *os << v.stem << v.label; }

class BatchRunnerTest : public ::testing::TestWithParam<Variant> {};

// Rows with prompts of different lengths (prefixes of the greedy sequence), a row admitted while
// others are mid-decode, and a finished row reused; full-batch and active-only steps alternate.
TEST_P(BatchRunnerTest, EveryRowFollowsItsSingleRowReference) {
    // The session and the reference share the same stem, so each variant is compared with its own
    // model's outputs.
    auto session = open_session(variant(std::string(GetParam().stem) + ".onnx"));
    auto ref = Reference::load(GetParam().stem);
    // One logits row per fed token: every token but the last is fed to predict the next, so there
    // are size - 1 positions.
    const std::size_t positions = ref.tokens.size() - 1;
    // A fresh runner has every row active (ArgumentChecks shows {0, 1}), so all three rows are
    // deactivated first to start from an empty batch.
    auto runner = GetParam().make(session, 3).value();
    for (std::size_t r = 0; r < 3; ++r) ASSERT_TRUE(runner->deactivate_row(r));
    EXPECT_TRUE(runner->active_rows().empty());

    // Test-side state per row. live means decoding; prompt is how many positions are fed from the
    // reference before predictions are checked; pos is the next position; next is the token to
    // feed; uses counts admissions.
    struct Row {
        bool live = false;
        std::size_t prompt = 0, pos = 0;
        std::int64_t next = 0;
        int uses = 0;
    };
    std::array<Row, 3> rows;
    auto admit = [&](std::size_t r, std::size_t prompt) {
        ASSERT_TRUE(runner->assign_row(r));
        // uses is carried over so that reusing a row counts up, while pos resets to 0 and the
        // first reference token is fed.
        rows[r] = {true, prompt, 0, ref.tokens[0], rows[r].uses + 1};
    };
    // Step number to the rows admitted before that step, with their prompt lengths. Rows 0 and 2
    // start together, row 1 joins at step 4 while they decode, and row 0 is admitted a second time
    // at step 18, which the final uses == 2 check relies on.
    std::map<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> admissions{
        {0, {{0, ref.prompt_len}, {2, ref.prompt_len + 3}}},
        {4, {{1, ref.prompt_len + 1}}},
        {18, {{0, ref.prompt_len + 2}}}};
    // The logits a step returned stay as they were through the steps after it.
    std::optional<ort::OrtTensor> held;
    std::vector<float> held_values;
    // 40 steps bound the loop; it stops early as soon as no row is active.
    for (std::size_t t = 0; t < 40; ++t) {
        // operator[] inserts an empty list for steps with no entry, so those steps admit nothing.
        for (auto [r, prompt] : admissions[t]) admit(r, prompt);
        auto active = runner->active_rows();
        if (active.empty()) break;
        ort::OrtResult<ort::OrtTensor> logits = ort::invalid_argument("unset");
        // For each row, the logits row holding its result: its own row number in a full-batch
        // step, or its place among the active rows in an active-only step.
        std::vector<std::size_t> index(3, 0);
        // Even steps pass all three rows under a mask and odd steps only the active ones, so both
        // entry points run on the same evolving state.
        if (t % 2 == 0) {
            std::vector<std::int64_t> ids(3, 0), pos(3, 0);
            std::array<bool, 3> mask{};
            for (std::size_t r = 0; r < 3; ++r) {
                if (!rows[r].live) continue;
                ids[r] = rows[r].next;
                pos[r] = static_cast<std::int64_t>(rows[r].pos);
                mask[r] = true;
                index[r] = r;
            }
            logits = runner->advance_rows(ids, pos, mask);
        } else {
            std::vector<std::int64_t> ids, pos;
            for (std::size_t j = 0; j < active.size(); ++j) {
                ids.push_back(rows[active[j]].next);
                pos.push_back(static_cast<std::int64_t>(rows[active[j]].pos));
                index[active[j]] = j;
            }
            logits = runner->advance_active_rows(ids, pos);
        }
        ASSERT_TRUE(logits) << logits.error().to_string();
        // The tensor returned one step earlier must still hold its values after this step's run; a
        // runner that overwrote its earlier output buffer would show up here.
        if (held) {
            EXPECT_EQ(held->f32_data().value(), held_values) << "step " << t;
        }
        for (std::size_t r = 0; r < 3; ++r) {
            auto& row = rows[r];
            if (!row.live) continue;
            // The last argument selects sequence position 0; each step feeds a single token per
            // row.
            auto values = batch_logits_row(*logits, index[r], 0).value();
            EXPECT_LT(max_abs_diff(values, ref.row(row.pos)), 2e-3f)
                << "row " << r << " position " << row.pos << " step " << t;
            row.pos += 1;
            // After each step a row's length equals the number of positions fed to it.
            EXPECT_EQ(runner->row_length(r).value(), row.pos);
            auto predicted = static_cast<std::int64_t>(argmax(values));
            // Predictions are compared only once the prompt is consumed. Until then the next token
            // comes from the reference, so a row with a longer prompt feeds more reference tokens
            // before its own predictions count.
            if (row.pos >= row.prompt) {
                EXPECT_EQ(predicted, ref.tokens[row.pos]) << "row " << r << " step " << t;
            }
            row.next = row.pos >= row.prompt ? predicted : ref.tokens[row.pos];
            // A row that has fed every position the reference covers is deactivated, which frees
            // it for readmission.
            if (row.pos == positions) {
                row.live = false;
                ASSERT_TRUE(runner->deactivate_row(r));
            }
        }
        // The values are copied before the tensor moves into held, then compared against it after
        // the next step.
        held_values = logits->f32_data().value();
        held = std::move(*logits);
    }
    for (const auto& row : rows) EXPECT_FALSE(row.live);
    EXPECT_EQ(rows[0].uses, 2);
}

TEST_P(BatchRunnerTest, ArgumentChecks) {
    auto session = open_session(variant(std::string(GetParam().stem) + ".onnx"));
    // The maximum uint64 batch size is refused like 0, and the message reports it as -1, its value
    // read as a signed 64-bit integer.
    EXPECT_EQ(GetParam().make(session, 0).error().to_string().substr(kInvalid.size()), "batch_size must be positive");
    EXPECT_EQ(
        GetParam().make(session, std::numeric_limits<std::uint64_t>::max()).error().to_string().substr(kInvalid.size()),
        "batch_size must be positive, got -1");
    auto runner = GetParam().make(session, 2).value();
    EXPECT_EQ(runner->active_rows(), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(runner->row_length(2).error().to_string().substr(kInvalid.size()), "row 2 out of range for batch 2");
    EXPECT_EQ(runner->assign_row(5).error().to_string().substr(kInvalid.size()), "row 5 out of range for batch 2");
    EXPECT_EQ(runner->deactivate_row(2).error().to_string().substr(kInvalid.size()), "row 2 out of range for batch 2");
    std::array<bool, 1> short_mask{true};
    // The mask length is checked against the batch even though ids and positions have the right
    // length.
    EXPECT_EQ(runner->advance_rows(std::vector<std::int64_t>{1, 1}, std::vector<std::int64_t>{0, 0}, short_mask)
                  .error()
                  .to_string()
                  .substr(kInvalid.size()),
              "advance_rows length 1 does not match batch 2");
    ASSERT_TRUE(runner->deactivate_row(0));
    ASSERT_TRUE(runner->deactivate_row(1));
    // Only the start and end of this message are pinned, so any text between them passes.
    auto none = runner->advance_active_rows({}, {}).error().to_string().substr(kInvalid.size());
    EXPECT_TRUE(none.starts_with("active-only ") && none.ends_with(" step requires at least one active row")) << none;
    // No row ever advanced, so deactivation leaves both lengths at 0.
    for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(runner->row_length(r).value(), 0u);
}

// Sets an environment variable for the life of a scope.
class ScopedEnv {
  public:
    // Keeps only the name pointer, so the name must outlive the object. The destructor restores
    // any earlier value, or unsets the variable if there was none.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A row's prompt in chunks of many tokens, while another row decodes: every logits row still
// follows the single-row reference. Shared buffers start at a 4-position bucket here, so they grow
// under both rows along the way.
TEST_P(BatchRunnerTest, PromptChunksFollowTheReferenceBesideADecodingRow) {
    // Set for the whole test, so the runner built below and any growth after it see the 4-position
    // bucket.
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "4");
    auto session = open_session(variant(std::string(GetParam().stem) + ".onnx"));
    auto ref = Reference::load(GetParam().stem);
    auto runner = GetParam().make(session, 2).value();
    // Every variant is required to take prompts in chunks.
    ASSERT_TRUE(runner->prefills_in_chunks());
    for (std::size_t r = 0; r < 2; ++r) ASSERT_TRUE(runner->deactivate_row(r));
    // Only the shared-buffer runner has capacity(); for the static-cache variant the cast gives
    // null and the capacity checks are skipped.
    auto* shared = dynamic_cast<SharedBufferBatch*>(runner.get());
    if (shared) {
        EXPECT_EQ(shared->capacity(), 4U);
    }

    // Row 1 takes three tokens one pass at a time.
    ASSERT_TRUE(runner->assign_row(1));
    std::size_t pos1 = 0;
    // One masked pass over both rows. Row 1 always advances at pos1 and its logits are checked.
    // Row 0 is fed and checked only when row0 is set; otherwise it gets a dummy id 0 at pos0 under
    // a false mask.
    auto step_both = [&](bool row0, std::size_t pos0) {
        std::vector<std::int64_t> ids{row0 ? ref.tokens[pos0] : 0, ref.tokens[pos1]};
        std::vector<std::int64_t> pos{static_cast<std::int64_t>(pos0), static_cast<std::int64_t>(pos1)};
        std::array<bool, 2> mask{row0, true};
        auto logits = runner->advance_rows(ids, pos, mask).value();
        EXPECT_LT(max_abs_diff(batch_logits_row(logits, 1, 0).value(), ref.row(pos1)), 2e-3f) << "row 1 at " << pos1;
        if (row0) {
            EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(pos0)), 2e-3f)
                << "row 0 at " << pos0;
        }
        ++pos1;
    };
    // Three passes with row 0 masked out give row 1 positions 0, 1 and 2, leaving pos1 at 3.
    for (int i = 0; i < 3; ++i) step_both(false, 0);

    // Row 0 takes the prompt in two chunks; row 1 is untouched by them.
    ASSERT_TRUE(runner->assign_row(0));
    // With split 3 the prompt goes in as tokens [0, 3) and then [3, prompt), each at its absolute
    // positions; the second chunk is empty, and so refused, unless prompt_len exceeds 3.
    const std::size_t split = 3;
    const std::size_t prompt = ref.prompt_len;
    std::vector<std::int64_t> first(ref.tokens.begin(), ref.tokens.begin() + split);
    std::vector<std::int64_t> second(ref.tokens.begin() + split, ref.tokens.begin() + prompt);
    std::vector<std::int64_t> first_pos(split), second_pos(prompt - split);
    for (std::size_t i = 0; i < split; ++i) first_pos[i] = static_cast<std::int64_t>(i);
    for (std::size_t i = split; i < prompt; ++i) second_pos[i - split] = static_cast<std::int64_t>(i);
    auto chunk = runner->prefill_row(0, first, first_pos).value();
    // A chunk returns logits for one row and one step: the chunk's last token, whose reference row
    // is split - 1.
    EXPECT_EQ(chunk.shape(), (ort::OrtTensor::Shape{1, 1, 32000}));
    EXPECT_LT(max_abs_diff(batch_logits_row(chunk, 0, 0).value(), ref.row(split - 1)), 2e-3f);
    chunk = runner->prefill_row(0, second, second_pos).value();
    EXPECT_LT(max_abs_diff(batch_logits_row(chunk, 0, 0).value(), ref.row(prompt - 1)), 2e-3f);
    EXPECT_EQ(runner->row_length(0).value(), prompt);
    // Row 1 still holds 3 positions, since the chunks went to row 0 only.
    EXPECT_EQ(runner->row_length(1).value(), 3U);

    // Both decode on to the end of the reference.
    for (std::size_t pos0 = prompt; pos0 + 1 < ref.tokens.size() && pos1 + 1 < ref.tokens.size(); ++pos0)
        step_both(true, pos0);
    if (shared) {
        // Both rows have outgrown the 4-position start by now, so the buffers must have grown, to
        // at least 16 positions here.
        EXPECT_GE(shared->capacity(), 16U);
    }

    // An empty chunk is refused, and so is a chunk for a deactivated row.
    EXPECT_EQ(runner->prefill_row(0, {}, {}).error().to_string().substr(kInvalid.size()),
              "prefill requires at least one token");
    ASSERT_TRUE(runner->deactivate_row(0));
    EXPECT_EQ(runner->prefill_row(0, first, first_pos).error().to_string().substr(kInvalid.size()),
              "prefill row 0 is not active");
}

// One pass over rows of different lengths, padded: two fresh prompts of 5 and 2 tokens and a row
// already holding 2 positions taking 2 more, beside a decoding row that stays out. Each part's
// logits are its own last token's, and every row then decodes on along the reference, so the KV
// each row got (and the padding written past its length) is right.
TEST_P(BatchRunnerTest, GroupPrefillOfDifferentLengthsFollowsTheReference) {
    ScopedEnv bucket("CORVANE_KV_MIN_BUCKET", "4");
    auto session = open_session(variant(std::string(GetParam().stem) + ".onnx"));
    auto ref = Reference::load(GetParam().stem);
    ASSERT_GE(ref.tokens.size(), 12U);
    auto runner = GetParam().make(session, 4).value();
    // Both runner kinds must report padded group prefill.
    ASSERT_EQ(runner->group_prefill(), GroupPrefill::Padded);
    for (std::size_t r = 0; r < 4; ++r) ASSERT_TRUE(runner->deactivate_row(r));
    auto span_of = [&](std::size_t from, std::size_t to) {
        return std::span<const std::int64_t>(ref.tokens).subspan(from, to - from);
    };
    // Positions 0, 1 and 2 serve the two preparatory prefills: row 2 takes two tokens and row 3
    // takes three.
    const std::vector<std::int64_t> positions{0, 1, 2};
    ASSERT_TRUE(runner->assign_row(2));
    ASSERT_TRUE(runner->prefill_row(2, span_of(0, 2), std::span(positions).first(2)));
    ASSERT_TRUE(runner->assign_row(3));
    ASSERT_TRUE(runner->prefill_row(3, span_of(0, 3), positions));
    ASSERT_TRUE(runner->assign_row(0));
    ASSERT_TRUE(runner->assign_row(1));

    // Parts out of row order: logits follow the parts.
    const std::vector<PrefillPart> parts{{2, span_of(2, 4)}, {0, span_of(0, 5)}, {1, span_of(0, 2)}};
    auto logits = runner->prefill_rows(parts).value();
    ASSERT_EQ(logits.shape(), (ort::OrtTensor::Shape{3, 1, 32000}));
    // Each part's last absolute position: 3 for row 2 (tokens 2 to 3), 4 for row 0 (0 to 4), and 1
    // for row 1 (0 to 1).
    const std::array<std::size_t, 3> last{3, 4, 1};
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_LT(max_abs_diff(batch_logits_row(logits, i, 0).value(), ref.row(last[i])), 2e-3f) << "part " << i;
    // Row 0 took 5, row 1 took 2, row 2 held 2 and took 2 more, and row 3 kept its 3.
    const std::array<std::uint64_t, 4> lengths{5, 2, 4, 3};
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(runner->row_length(r).value(), lengths[r]) << "row " << r;

    // Every row decodes on: one token a pass at its own position.
    std::array<std::size_t, 4> pos{5, 2, 4, 3};
    // Six full-batch steps, each row decoding from its own length. Matching the reference here
    // shows that the KV the group pass wrote is right for every row, including the padding past
    // the shorter parts.
    for (int step = 0; step < 6; ++step) {
        std::vector<std::int64_t> ids(4), positions(4);
        for (std::size_t r = 0; r < 4; ++r) {
            ids[r] = ref.tokens[pos[r]];
            positions[r] = static_cast<std::int64_t>(pos[r]);
        }
        std::array<bool, 4> mask{true, true, true, true};
        auto out = runner->advance_rows(ids, positions, mask).value();
        for (std::size_t r = 0; r < 4; ++r) {
            EXPECT_LT(max_abs_diff(batch_logits_row(out, r, 0).value(), ref.row(pos[r])), 2e-3f)
                << "row " << r << " at " << pos[r];
            ++pos[r];
        }
    }

    // A row repeated in one group is refused, and so are an empty part and a part for an inactive
    // row, checked below in that order.
    const std::vector<PrefillPart> twice{{0, span_of(0, 1)}, {0, span_of(1, 2)}};
    EXPECT_EQ(runner->prefill_rows(twice).error().to_string().substr(kInvalid.size()),
              "row 0 appears twice in a group prefill");
    const std::vector<PrefillPart> empty{{0, span_of(0, 1)}, {1, {}}};
    EXPECT_EQ(runner->prefill_rows(empty).error().to_string().substr(kInvalid.size()),
              "prefill requires at least one token");
    ASSERT_TRUE(runner->deactivate_row(1));
    const std::vector<PrefillPart> inactive{{0, span_of(0, 1)}, {1, span_of(0, 1)}};
    EXPECT_EQ(runner->prefill_rows(inactive).error().to_string().substr(kInvalid.size()),
              "prefill row 1 is not active");
}

// Each test is named by stem plus label, so the growing shared-buffer variant gets a name distinct
// from the plain one.
INSTANTIATE_TEST_SUITE_P(Runners, BatchRunnerTest,
                         ::testing::Values(Variant{"llama_static_f32", make_static},
                                           Variant{"llama_shared_f32", make_shared},
                                           Variant{"llama_shared_f32", make_shared_growing, "_growing"}),
                         [](const auto& info) { return std::string(info.param.stem) + info.param.label; });

// A row being prefilled after the last decoding row stays out of the decode passes: they run only
// the rows up to the decoding one, and the prefilled row's KV and length are untouched by them.
TEST(SharedBufferBatch, PassesLeaveOutRowsAfterTheLastAdvancingOne) {
    auto session = open_session(variant("llama_shared_f32.onnx"));
    auto ref = Reference::load("llama_shared_f32");
    // No row is deactivated here: both start active, as prefill_row needs.
    auto runner = SharedBufferBatch::create(session, 2, 32).value();
    const std::size_t prompt = ref.prompt_len;
    ASSERT_GE(prompt, 4U);
    std::vector<std::int64_t> positions(ref.tokens.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    // Prefills row 1 with reference tokens [from, to) at their own positions.
    auto chunk = [&](std::size_t from, std::size_t to) {
        return runner
            ->prefill_row(1, std::span(ref.tokens).subspan(from, to - from),
                          std::span(positions).subspan(from, to - from))
            .value();
    };
    // Row 0 decodes from its prompt; row 1 takes its prompt in two chunks around row 0's steps.
    (void)runner->prefill_row(0, std::span(ref.tokens).first(prompt), std::span(positions).first(prompt)).value();
    (void)chunk(0, 2);
    std::size_t pos0 = prompt;
    for (int i = 0; i < 3; ++i, ++pos0) {
        std::vector<std::int64_t> ids{ref.tokens[pos0], 0}, pos{static_cast<std::int64_t>(pos0), 0};
        // Row 1 is masked out and is the last row, so the pass runs a batch of one, which the
        // leading shape dimension checks.
        auto logits = runner->advance_rows(ids, pos, std::array<bool, 2>{true, false}).value();
        ASSERT_EQ(logits.shape()[0], 1) << "the pass ran the prefilling row";
        EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(pos0)), 2e-3f) << pos0;
        // Row 0's decode steps leave row 1's two prefilled positions as they were.
        EXPECT_EQ(runner->row_length(1).value(), 2U);
    }
    // The rest of row 1's prompt, from position 2 on, goes in after row 0's three decode steps.
    auto last = chunk(2, prompt);
    EXPECT_LT(max_abs_diff(batch_logits_row(last, 0, 0).value(), ref.row(prompt - 1)), 2e-3f);
    // Both rows advance together from here, each on its own reference.
    for (std::size_t pos1 = prompt; pos1 + 1 < ref.tokens.size() && pos0 + 1 < ref.tokens.size(); ++pos1, ++pos0) {
        std::vector<std::int64_t> ids{ref.tokens[pos0], ref.tokens[pos1]};
        std::vector<std::int64_t> pos{static_cast<std::int64_t>(pos0), static_cast<std::int64_t>(pos1)};
        auto logits = runner->advance_rows(ids, pos, std::array<bool, 2>{true, true}).value();
        EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(pos0)), 2e-3f) << pos0;
        EXPECT_LT(max_abs_diff(batch_logits_row(logits, 1, 0).value(), ref.row(pos1)), 2e-3f) << pos1;
    }
}

TEST(StaticCacheBatch, SlotsFollowCompactionAndLogitsStayInRowOrder) {
    auto session = open_session(variant("llama_static_f32.onnx"));
    auto runner = StaticCacheBatch::create(session, 2).value();
    // With row 0 gone, the active-only step expects one id per active row, so two ids are refused.
    ASSERT_TRUE(runner->deactivate_row(0));
    EXPECT_EQ(runner->advance_active_rows(std::vector<std::int64_t>{1, 1}, std::vector<std::int64_t>{0, 0})
                  .error()
                  .to_string()
                  .substr(kInvalid.size()),
              "input_ids length 2 does not match [active=1, S=1]");
    // The compaction above moved row 1 to slot 0; row 0 now takes the free slot 1.
    EXPECT_EQ(runner->slot_of(1), 0u);
    EXPECT_EQ(runner->slot_of(0), std::nullopt);
    // The reassigned row 0 takes the free slot 1, and active_rows now lists row 1 before row 0,
    // matching their slots.
    ASSERT_TRUE(runner->assign_row(0));
    EXPECT_EQ(runner->slot_of(0), 1u);
    EXPECT_EQ(runner->active_rows(), (std::vector<std::size_t>{1, 0}));
    auto ref = Reference::load("llama_static_f32");
    // Only row 0 is masked in, so the 7 fed to row 1 is not applied and its length stays 0.
    std::array<bool, 2> mask{true, false};
    auto logits =
        runner->advance_rows(std::vector<std::int64_t>{ref.tokens[0], 7}, std::vector<std::int64_t>{0, 0}, mask)
            .value();
    // Logits are read by row number, not by slot: row 0 sits in slot 1 yet reads logits row 0.
    EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(0)), 2e-3f);
    EXPECT_EQ(runner->row_length(0).value(), 1u);
    EXPECT_EQ(runner->row_length(1).value(), 0u);
    EXPECT_FALSE(runner->handle_swap());
    // batch_logits_row checks both the row and the sequence index against the logits shape.
    EXPECT_EQ(batch_logits_row(logits, 2, 0).error().to_string().substr(kInvalid.size()),
              "logits row/seq (2, 0) out of range for shape [2, 1, 32000]");
    EXPECT_EQ(batch_logits_row(logits, 0, 1).error().to_string().substr(kInvalid.size()),
              "logits row/seq (0, 1) out of range for shape [2, 1, 32000]");

    // A wrong id count fails inside the run: the handle-swap retry fails the same way and the mode stays.
    auto inner = "input_ids length 1 does not match [B=2, S=1]";
    EXPECT_EQ(
        runner->advance_rows(std::vector<std::int64_t>{1}, std::vector<std::int64_t>{0}, mask).error().to_string(),
        kInvalid + fmt::format("batched static-cache in-place alias run failed ({0}{1}); handle-swap fallback also "
                               "failed ({0}{1})",
                               kInvalid, inner));
    // After the failed call handle_swap() reports true, and row 0 keeps its length of 1.
    EXPECT_TRUE(runner->handle_swap());
    EXPECT_EQ(runner->row_length(0).value(), 1u);
    // Handle-swap mode keeps decoding row 0 where it was.
    logits = runner->advance_rows(std::vector<std::int64_t>{ref.tokens[1], 7}, std::vector<std::int64_t>{1, 0}, mask)
                 .value();
    EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(1)), 2e-3f);
    ASSERT_TRUE(runner->deactivate_row(1));
    // Once row 1 leaves, row 0 moves to slot 0 and an active-only step takes a single id.
    logits =
        runner->advance_active_rows(std::vector<std::int64_t>{ref.tokens[2]}, std::vector<std::int64_t>{2}).value();
    EXPECT_LT(max_abs_diff(batch_logits_row(logits, 0, 0).value(), ref.row(2)), 2e-3f);
    EXPECT_EQ(runner->slot_of(0), 0u);

    // A shared-buffer model lacks the static-cache inputs, so StaticCacheBatch::create refuses it.
    auto shared = open_session(variant("llama_shared_f32.onnx"));
    EXPECT_EQ(StaticCacheBatch::create(shared, 2).error().to_string().substr(kInvalid.size()),
              "model does not expose static-cache key_cache/write_indices inputs");
}

TEST(SharedBufferBatch, MaskLengthsAndCapacity) {
    auto session = open_session(variant("llama_shared_f32.onnx"));
    EXPECT_EQ(SharedBufferBatch::create(session, 2, 0).error().to_string().substr(kInvalid.size()),
              "shared-buffer batch requires max_len > 0");
    auto static_session = open_session(variant("llama_static_f32.onnx"));
    // The reverse mismatch: a static-cache model has no past/present KV pairs, so the
    // shared-buffer runner refuses it.
    EXPECT_EQ(SharedBufferBatch::create(static_session, 2, 8).error().to_string().substr(kInvalid.size()),
              "model exposes no past/present KV pairs for shared-buffer batching");
    // max_len 2 gives each row room for only two positions, which the capacity error below
    // reaches.
    auto runner = SharedBufferBatch::create(session, 2, 2).value();
    ASSERT_TRUE(runner->deactivate_row(1));
    std::vector<std::int64_t> ids{1, 1}, pos{0, 0};
    std::array<bool, 2> none{false, false}, all{true, true};
    // No advancing row: the graph still runs and nothing grows; row 1, inactive and last, stays out.
    auto logits = runner->advance_rows(ids, pos, none).value();
    EXPECT_EQ(logits.shape(), (ort::OrtTensor::Shape{1, 1, 32000}));
    EXPECT_EQ(runner->row_length(0).value(), 0u);
    ASSERT_TRUE(runner->advance_rows(ids, pos, all));
    EXPECT_EQ(runner->mask_lengths(), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(runner->advance_rows(std::vector<std::int64_t>{1}, pos, all).error().to_string().substr(kInvalid.size()),
              "next_token_ids length 1 does not match batch 2");
    // Only row 0 is active, so the active-only step takes one id and brings row 0 to 2 positions,
    // filling its capacity of 2.
    ASSERT_TRUE(runner->advance_active_rows(std::vector<std::int64_t>{1}, {}));
    // Capacity 2 is full, so the next write at position 2 is refused and row 0's length stays 2.
    EXPECT_EQ(runner->advance_rows(ids, pos, none).error().to_string().substr(kInvalid.size()),
              "row 0 shared-buffer write at 2 exceeds capacity 2");
    EXPECT_EQ(runner->row_length(0).value(), 2u);
}

// A group prefill over rows that are not neighbours runs one pass per run of them; when a later pass
// fails, no row has moved, so the caller can run the same chunks again.
TEST(GroupPrefillRuns, AFailedRunLeavesEveryRowWhereItWas) {
    // A table of 4 rows, where rows 0 and 2 already hold 3 and 5 positions. The parts feed 2
    // tokens to row 0 and 1 to row 2, and those rows are not neighbours.
    detail::RowTable table(4);
    table.set_length(0, 3);
    table.set_length(2, 5);
    const std::vector<std::int64_t> a{1, 2}, b{3};
    const std::vector<PrefillPart> parts{{0, a}, {2, b}};
    const std::vector<std::size_t> entries{0, 2};
    int runs = 0;
    // entries lists the rows of the parts in order. The callback runs each pass and counts calls:
    // the first fills a logits tensor of shape [1, 2, 3], and the second fails.
    auto result = detail::prefill_in_runs(
        table, parts, entries, 2, {},
        [&](std::size_t, std::span<const std::size_t>, std::span<const std::int64_t>,
            std::optional<ort::OrtTensor>& logits) -> ort::OrtResult<void> {
            if (++runs == 2) return ort::invalid_argument("second run refused");
            logits.emplace(ort::OrtTensor::from_f32(std::vector<float>(2 * 3, 0.5F), {1, 2, 3}).value());
            return {};
        });
    // Two passes mean rows 0 and 2 went in separate runs. After the second fails neither length
    // has moved, not even row 0's, whose own pass succeeded.
    EXPECT_EQ(runs, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(table.length(0), 3U);
    EXPECT_EQ(table.length(2), 5U);
}

}  // namespace
}  // namespace corvane::decode
