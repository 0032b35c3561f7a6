// The continuous batcher over real batched decoders: the tiny Llama with a static cache and with a
// shared past/present buffer. Every batched generation must equal the engine's own generate.
#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "../decode/test_support.hpp"
#include <nlohmann/json.hpp>

#include "decode/profile.hpp"
#include "engine/entry/continuous_batcher.hpp"
#include "engine/entry/engine.hpp"
#include "test_support.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using decode::testing::error_of;

fs::path fixtures() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")); }

std::unique_ptr<Engine> load(const fs::path& dir) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = Engine::build(dir, {}, options);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    return std::move(*engine);
}

GenerationRequest greedy(std::string_view prompt, std::uint64_t max_new_tokens) {
    GenerationRequest r{PromptInput::text(prompt), {}};
    r.options.max_new_tokens = max_new_tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

struct Stream {
    std::string pieces;
    std::vector<TokenId> piece_ids;
    std::optional<GenerationOutput> output;
    std::size_t first_piece_at = 0;  // positions in the batcher's whole output sequence
    std::size_t finished_at = 0;
    std::vector<std::size_t> piece_at;
};

// Steps the batcher until idle.
std::map<std::uint64_t, Stream> run(ContinuousBatcher& batcher) {
    std::map<std::uint64_t, Stream> streams;
    std::size_t position = 0;
    auto take = [&] {
        for (auto& out : batcher.drain_outputs()) {
            auto& stream = streams[out.request_id];
            ++position;
            if (stream.piece_ids.empty()) stream.first_piece_at = position;
            if (out.finished()) stream.finished_at = position;
            EXPECT_FALSE(stream.output.has_value()) << "output after the finished one";
            if (const auto* piece = out.piece()) {
                stream.piece_at.push_back(position);
                stream.pieces += piece->text;
                stream.piece_ids.push_back(piece->token_id);
            }
            if (const auto* done = out.finished()) stream.output = *done;
        }
    };
    take();
    for (int step = 0; step < 500 && !batcher.is_idle(); ++step) {
        auto stepped = batcher.step();
        if (!stepped) ADD_FAILURE() << stepped.error().to_string();
        if (!stepped) break;
        take();
    }
    EXPECT_TRUE(batcher.is_idle());
    return streams;
}

void expect_same(const Stream& stream, const GenerationOutput& expected) {
    ASSERT_TRUE(stream.output.has_value());
    EXPECT_EQ(stream.output->token_ids, expected.token_ids);
    EXPECT_EQ(stream.output->text, expected.text);
    EXPECT_EQ(stream.output->finish_reason, expected.finish_reason);
    EXPECT_EQ(stream.piece_ids, expected.token_ids);
    // A stop string's text was streamed, but the output ends where it begins.
    if (std::holds_alternative<FinishReason::StopSequence>(expected.finish_reason.value))
        EXPECT_TRUE(stream.pieces.starts_with(expected.text)) << stream.pieces;
    else
        EXPECT_EQ(stream.pieces, expected.text);
}

class BatcherModelTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!fs::exists(fixtures() / "batcher_dirs" / GetParam()))
            GTEST_SKIP() << "batcher model directories were not built";
        engine = load(fixtures() / "batcher_dirs" / GetParam());
    }
    std::unique_ptr<Engine> engine;
};

TEST_P(BatcherModelTest, FiveRequestsOverFourRowsEqualSequentialGenerate) {
    const std::vector<GenerationRequest> requests = {
        greedy("The quick brown fox", 9),
        greedy("Hello", 5),
        greedy("Once upon a time there was a", 12),
        greedy("Numbers: 1 2 3", 3),
        greedy("A fifth request waits for a row", 7),
    };
    auto batcher = engine->create_continuous_batcher(4).value();
    // The first four, of different prompt lengths, are admitted and prefilled together.
    for (std::uint64_t i = 0; i < requests.size(); ++i) EXPECT_EQ(batcher->submit(requests[i]).value(), i);
    auto streams = run(*batcher);
    ASSERT_EQ(streams.size(), requests.size());
    // The fifth waits for the first row to free: the shortest request, 3 tokens.
    EXPECT_GT(streams[4].first_piece_at, streams[3].finished_at);
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_LT(streams[i].first_piece_at, streams[3].finished_at);
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        auto expected = engine->generate(requests[i]).value();
        EXPECT_EQ(expected.finish_reason, FinishReason::length());
        expect_same(streams[i], expected);
    }
}

TEST_P(BatcherModelTest, RequestsJoiningARunningBatchTogetherEqualSequentialGenerate) {
    const std::vector<GenerationRequest> requests = {
        greedy("The quick brown fox", 10),
        greedy("Hello there", 6),
        greedy("Once upon a time", 5),
        greedy("Numbers: 1 2 3 4 5 6", 4),
    };
    auto batcher = engine->create_continuous_batcher(4).value();
    batcher->submit(requests[0]).value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(batcher->step().has_value());
    std::string early_text;
    std::vector<TokenId> early_ids;
    for (auto& out : batcher->drain_outputs()) {
        ASSERT_EQ(out.request_id, 0U);
        ASSERT_NE(out.piece(), nullptr);
        early_text += out.piece()->text;
        early_ids.push_back(out.piece()->token_id);
    }
    ASSERT_EQ(early_ids.size(), 3U);
    // The first request is running; the others are admitted in one call, their prompts of
    // different lengths sharing passes while the running row waits.
    for (std::uint64_t i = 1; i < requests.size(); ++i) EXPECT_EQ(batcher->submit(requests[i]).value(), i);
    auto streams = run(*batcher);
    streams[0].pieces.insert(0, early_text);
    streams[0].piece_ids.insert(streams[0].piece_ids.begin(), early_ids.begin(), early_ids.end());
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(streams[i], engine->generate(requests[i]).value());
    }
}

TEST_P(BatcherModelTest, FinishReasonsEqualGenerate) {
    auto base = greedy("The quick brown fox jumps", 6);
    auto reference = engine->generate(base).value();
    ASSERT_EQ(reference.token_ids.size(), 6U);
    const auto& tok = engine->tokenizer_view();
    auto third = tok.decode(std::span(reference.token_ids).subspan(2, 1)).value();
    ASSERT_FALSE(third.empty());

    std::vector<std::pair<GenerationRequest, FinishReason>> cases;
    cases.emplace_back(base, FinishReason::length());
    auto eos = base;
    eos.options.stop_on_eos = true;
    eos.options.eos_token_id = reference.token_ids[2];
    cases.emplace_back(eos, FinishReason::eos());
    auto stop = base;
    stop.options.stop = {StopSequence::text("never appears"), StopSequence::text(third)};
    cases.emplace_back(stop, FinishReason::stop_sequence(1));
    auto context = base;
    context.options.max_new_tokens = 50;
    context.options.max_context = tok.encode("The quick brown fox jumps").value().size() + 4;
    // A declared maximum length takes the place of the request's max_context.
    const bool declared = engine->metadata().model && engine->metadata().model->max_sequence_length;
    cases.emplace_back(context, declared ? FinishReason::length() : FinishReason::context_limit());
    auto seeded = base;
    seeded.options.greedy = false;
    seeded.options.temperature = 1.5F;
    seeded.options.seed = 11;
    cases.emplace_back(seeded, FinishReason::length());

    auto batcher = engine->create_continuous_batcher(4).value();
    // The seeded request goes first: only in row 0 does its generator match generate's.
    batcher->submit(cases.back().first).value();
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) batcher->submit(cases[i].first).value();
    auto streams = run(*batcher);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t id = i + 1 == cases.size() ? 0 : i + 1;
        auto expected = engine->generate(cases[i].first).value();
        EXPECT_EQ(expected.finish_reason, cases[i].second);
        expect_same(streams[id], expected);
    }
}

TEST_P(BatcherModelTest, StopStringsEndTheTextWhereTheyBeginAsInGenerate) {
    const auto base = greedy("The quick brown fox jumps", 8);
    std::vector<std::string> reference_pieces;
    TokenSink collect = [&](const TokenPiece& piece) -> EngineResult<void> {
        reference_pieces.emplace_back(piece.text);
        return {};
    };
    ASSERT_TRUE(engine->generate_streaming(base, &collect));
    ASSERT_EQ(reference_pieces.size(), 8U);
    for (std::size_t k = 1; k <= 4; ++k) ASSERT_GE(reference_pieces[k].size(), 3U) << k;

    const auto cases = testing::stop_cases(reference_pieces);
    auto batcher = engine->create_continuous_batcher(4).value();
    std::vector<GenerationRequest> requests;
    for (const auto& c : cases) {
        auto request = base;
        for (const auto& stop : c.stops) request.options.stop.push_back(StopSequence::text(stop));
        EXPECT_EQ(batcher->submit(request).value(), requests.size());
        requests.push_back(std::move(request));
    }
    auto streams = run(*batcher);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto expected = testing::stop_outcome(reference_pieces, cases[i].stops);
        const auto& stream = streams[i];
        ASSERT_TRUE(stream.output.has_value());
        EXPECT_EQ(stream.output->text, expected.text);
        EXPECT_EQ(stream.output->token_ids.size(), expected.tokens);
        EXPECT_EQ(stream.output->finish_reason,
                  expected.index ? FinishReason::stop_sequence(*expected.index) : FinishReason::length());
        EXPECT_EQ(stream.piece_ids, stream.output->token_ids);
        auto single = engine->generate(requests[i]).value();
        EXPECT_EQ(stream.output->text, single.text);
        EXPECT_EQ(stream.output->token_ids, single.token_ids);
        EXPECT_EQ(stream.output->finish_reason, single.finish_reason);
    }
}

TEST_P(BatcherModelTest, PromptFillingTheContextFinishesAtSubmit) {
    auto request = greedy("", 4);
    request.options.max_context = 10;
    request.options.logprobs = true;
    // As many ids as the limit: the request's max_context, or the model's declared length.
    request.prompt = PromptInput::tokens(std::vector<TokenId>(*engine->context_limit(request.options), 450));
    auto batcher = engine->create_continuous_batcher(2).value();
    batcher->submit(request).value();
    auto outs = batcher->drain_outputs();
    ASSERT_EQ(outs.size(), 1U);
    ASSERT_NE(outs[0].finished(), nullptr);
    EXPECT_EQ(outs[0].finished()->finish_reason, FinishReason::context_limit());
    EXPECT_TRUE(outs[0].finished()->token_ids.empty());
    // Asked-for log-probabilities come back as an empty list, as from a one-shot generation.
    EXPECT_EQ(outs[0].finished()->logprobs, std::optional(std::vector<TokenLogprobs>{}));
    auto single = engine->generate(request).value();
    EXPECT_EQ(single.finish_reason, FinishReason::context_limit());
    EXPECT_EQ(single.logprobs, outs[0].finished()->logprobs);
    EXPECT_TRUE(batcher->is_idle());
}

INSTANTIATE_TEST_SUITE_P(Decoders, BatcherModelTest, ::testing::Values("static", "shared"));

// Prompts of thousands of tokens on decoders with room for them: an admitted prompt runs in chunks
// of many tokens, interleaved with the steps of rows already decoding, and every row still equals
// the engine's own generate (which runs a whole prompt in one pass).
class LongPromptTest : public ::testing::TestWithParam<std::string> {
  protected:
    static constexpr std::uint64_t kChunk = 128;

    void SetUp() override {
        if (!fs::exists(fixtures() / "batcher_dirs" / GetParam()))
            GTEST_SKIP() << "batcher model directories were not built";
        auto options = ort::SessionOptions::defaults();
        options.intra_op_threads = 1;
        EngineConfig config;
        config.prefill_chunk_tokens = kChunk;
        engine = std::move(Engine::build(fixtures() / "batcher_dirs" / GetParam(), config, options).value());
    }

    // A prompt of `length` ids that differ from each other and from other prompts by `salt`.
    static GenerationRequest prompt_of(std::size_t length, std::uint64_t salt, std::uint64_t new_tokens) {
        std::vector<TokenId> ids(length);
        for (std::size_t i = 0; i < length; ++i) ids[i] = static_cast<TokenId>(100 + (salt * 7919 + i * 37) % 30000);
        GenerationRequest r{PromptInput::tokens(std::move(ids)), {}};
        r.options.max_new_tokens = new_tokens;
        r.options.greedy = true;
        r.options.stop_on_eos = false;
        return r;
    }

    std::unique_ptr<Engine> engine;
};

TEST_P(LongPromptTest, ChunkedPrefillEqualsGenerateWhileOtherRowsDecode) {
    auto running = prompt_of(1, 0, 40);
    // Seeded sampling draws alike only in the same row: this one takes row 2, so it equals a
    // generate seeded one higher.
    auto seeded = prompt_of(300, 3, 8);
    seeded.options.greedy = false;
    seeded.options.temperature = 1.2F;
    seeded.options.seed = 20;
    const std::vector<GenerationRequest> joining = {prompt_of(1500, 1, 6), seeded, prompt_of(7, 4, 6)};

    auto batcher = engine->create_continuous_batcher(4).value();
    ASSERT_EQ(batcher->submit(running).value(), 0U);
    std::vector<BatchOutput> early;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(batcher->step().has_value());
        for (auto& out : batcher->drain_outputs()) early.push_back(std::move(out));
    }
    ASSERT_EQ(early.size(), 3U);
    for (std::uint64_t i = 0; i < joining.size(); ++i) EXPECT_EQ(batcher->submit(joining[i]).value(), i + 1);

    // The running row keeps getting tokens while the 1,500-token prompt goes through in chunks:
    // one chunk per step, so it gets a token in every step that runs one.
    auto streams = run(*batcher);
    ASSERT_EQ(streams[0].piece_ids.size() + early.size(), 40U);
    const auto before_long =
        std::ranges::count_if(streams[0].piece_at, [&](std::size_t at) { return at < streams[1].first_piece_at; });
    EXPECT_GE(before_long, static_cast<std::ptrdiff_t>(1500 / kChunk - 1));

    std::string early_text;
    std::vector<TokenId> early_ids;
    for (const auto& out : early) {
        early_text += out.piece()->text;
        early_ids.push_back(out.piece()->token_id);
    }
    streams[0].pieces.insert(0, early_text);
    streams[0].piece_ids.insert(streams[0].piece_ids.begin(), early_ids.begin(), early_ids.end());
    expect_same(streams[0], engine->generate(running).value());
    for (std::uint64_t i = 0; i < joining.size(); ++i) {
        SCOPED_TRACE(i);
        auto reference = joining[i];
        if (reference.options.seed) *reference.options.seed += 2;
        expect_same(streams[i + 1], engine->generate(reference).value());
    }
}

TEST_P(LongPromptTest, PromptsAloneRunWholeBeforeTheFirstStep) {
    // Nothing else decodes: a prompt goes through completely in the step that admits it.
    for (std::size_t length : {1, 7, 300, 1500}) {
        SCOPED_TRACE(length);
        auto request = prompt_of(length, length, 4);
        auto batcher = engine->create_continuous_batcher(4).value();
        batcher->submit(request).value();
        ASSERT_TRUE(batcher->step().has_value());
        auto first = batcher->drain_outputs();
        ASSERT_EQ(first.size(), 1U);
        ASSERT_NE(first[0].piece(), nullptr);
        auto streams = run(*batcher);
        streams[0].pieces.insert(0, first[0].piece()->text);
        streams[0].piece_ids.insert(streams[0].piece_ids.begin(), first[0].piece()->token_id);
        expect_same(streams[0], engine->generate(request).value());
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, LongPromptTest, ::testing::Values("static_long", "shared_long"));

// Prompts admitted together go through the decoder in one padded pass, on the static cache, the
// shared buffer and GroupQueryAttention as GenAI's builder writes it, and each equals generate's.
class GroupPrefillTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!fs::exists(fixtures() / GetParam())) GTEST_SKIP() << GetParam() << " was not built";
        engine = load(fixtures() / GetParam());
    }
    std::unique_ptr<Engine> engine;
};

TEST_P(GroupPrefillTest, FourPromptsOfDifferentLengthsAdmittedTogetherEqualGenerate) {
    const std::vector<GenerationRequest> requests = {
        greedy("Once upon a time there was a", 9),
        greedy("Hello", 6),
        greedy("The quick brown fox jumps over the lazy dog while", 8),
        greedy("Numbers: 1 2 3", 7),
    };
    auto batcher = engine->create_continuous_batcher(4).value();
    for (const auto& request : requests) batcher->submit(request).value();
    decode::detail::set_trace_capture_override(1);
    const std::size_t before = decode::trace_event_count();
    ASSERT_TRUE(batcher->step().has_value());
    decode::detail::set_trace_capture_override(-1);
    const auto trace = decode::export_chrome_trace();
    std::map<std::string, int> spans;
    for (std::size_t i = before; i < trace["traceEvents"].size(); ++i)
        ++spans[trace["traceEvents"][i]["name"].get<std::string>()];
    // The first step: one prompt pass for all four, and no other run.
    EXPECT_EQ(spans["loop.prefill"], 1);
    EXPECT_EQ(spans["ort.session_run"], 1);

    auto streams = run(*batcher);
    ASSERT_EQ(streams.size(), requests.size());
    for (std::uint64_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // The first step's pieces were drained by `run` before its first step.
        expect_same(streams[i], engine->generate(requests[i]).value());
    }
}

// Prompts longer than the chunk, admitted together with short ones, beside a row that decodes and
// while nothing decodes: fresh rows share a narrowed first pass, then each continues after its own
// KV alone (GroupQueryAttention refuses several rows of many tokens once any has past KV). The
// prompts share their first tokens, so generate reuses its cached prefix for the later ones; every
// row still equals generate's greedy tokens.
TEST_P(GroupPrefillTest, ContinuingChunksBesideFreshPromptsEqualGenerate) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    EngineConfig config;
    config.prefill_chunk_tokens = 8;
    auto chunked = std::move(Engine::build(fixtures() / GetParam(), config, options).value());
    auto prompt = [](std::size_t length, std::uint64_t salt, std::uint64_t new_tokens) {
        std::vector<TokenId> ids(length);
        for (std::size_t i = 0; i < length; ++i)
            ids[i] = static_cast<TokenId>(100 + (i < 6 ? i * 13 : (salt * 7919 + i * 37) % 900));
        GenerationRequest r{PromptInput::tokens(std::move(ids)), {}};
        r.options.max_new_tokens = new_tokens;
        r.options.greedy = true;
        r.options.stop_on_eos = false;
        return r;
    };
    const std::vector<GenerationRequest> together = {prompt(21, 1, 6), prompt(5, 2, 5), prompt(13, 3, 7),
                                                     prompt(17, 4, 4)};
    for (const bool decoding : {false, true}) {
        SCOPED_TRACE(decoding ? "beside a decoding row" : "alone");
        auto batcher = chunked->create_continuous_batcher(4).value();
        std::vector<GenerationRequest> requests;
        std::vector<TokenId> early;  // the decoding row's tokens before the others join
        if (decoding) {
            requests.push_back(prompt(3, 9, 30));
            batcher->submit(requests.back()).value();
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(batcher->step().has_value());
                for (auto& out : batcher->drain_outputs()) early.push_back(out.piece()->token_id);
            }
        }
        for (std::size_t i = 0; i + (decoding ? 1 : 0) < together.size(); ++i) {
            requests.push_back(together[i]);
            batcher->submit(together[i]).value();
        }
        auto streams = run(*batcher);
        streams[0].piece_ids.insert(streams[0].piece_ids.begin(), early.begin(), early.end());
        ASSERT_EQ(streams.size(), requests.size());
        for (std::uint64_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            const auto expected = chunked->generate(requests[i]).value();
            ASSERT_TRUE(streams[i].output.has_value());
            EXPECT_EQ(streams[i].output->token_ids, expected.token_ids);
            EXPECT_EQ(streams[i].piece_ids, expected.token_ids);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, GroupPrefillTest,
                         ::testing::Values("batcher_dirs/static", "batcher_dirs/shared", "genai_packages/llama_gqa"),
                         [](const auto& info) {
                             auto name = info.param.substr(info.param.find('/') + 1);
                             return name;
                         });

// A trace shows where a step's time goes on both roads: the six spans of the per-request loop, and
// the batch's steps with their prompt chunks.
TEST(LoopSpans, BothRoadsRecordTheLoopCategory) {
    const auto dir = fixtures() / "batcher_dirs" / "shared";
    if (!fs::exists(dir)) GTEST_SKIP() << "batcher model directories were not built";
    auto engine = load(dir);
    decode::detail::set_trace_capture_override(1);
    const std::size_t before = decode::trace_event_count();
    TokenSink sink = [](const TokenPiece&) -> EngineResult<void> { return {}; };
    auto fast = greedy("The quick brown fox", 3);
    ASSERT_TRUE(engine->generate_streaming(fast, &sink).has_value());
    auto sampled = fast;
    sampled.options.logprobs = true;  // leaves the greedy fast path
    ASSERT_TRUE(engine->generate_streaming(sampled, &sink).has_value());
    auto batcher = engine->create_continuous_batcher(2).value();
    batcher->submit(greedy("Once upon a time", 3)).value();
    (void)run(*batcher);
    decode::detail::set_trace_capture_override(-1);

    const auto trace = decode::export_chrome_trace();
    std::map<std::string, int> loop;
    for (std::size_t i = before; i < trace["traceEvents"].size(); ++i) {
        const auto& event = trace["traceEvents"][i];
        if (event["cat"] == "loop") ++loop[event["name"].get<std::string>()];
    }
    for (const char* name : {"loop.step", "loop.next_logits", "loop.sampling", "loop.commit_token",
                             "loop.commit_selected", "loop.detokenize", "loop.prefill"})
        EXPECT_GT(loop[name], 0) << name;
}

TEST(BatcherCreation, RefusedWithoutABatchedDecoder) {
    const auto plain = fixtures() / "model_dirs" / "plain";
    if (!fs::exists(plain)) GTEST_SKIP() << "engine model directories were not built";
    auto engine = load(plain);
    EXPECT_EQ(error_of(engine->create_continuous_batcher(0)), "continuous batch max_batch must be greater than zero");
    EXPECT_EQ(error_of(engine->create_continuous_batcher(4)),
              "continuous batching requires a STATIC-CACHE or shared-buffer past/present model");
    EXPECT_EQ(error_of(engine->create_continuous_batcher(std::uint64_t{1} << 63)), "batch size exceeds i64");
}

}  // namespace
}  // namespace corvane::engine
