// The engine over real model directories: the tiny Llama decoder with a 32000-token tokenizer.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../decode/test_support.hpp"
#include "engine/entry/continuous_batcher.hpp"
#include "engine/entry/engine.hpp"
#include "test_support.hpp"
#include "onnx/text_format.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using decode::testing::error_of;
using decode::testing::ScopedEnv;

// Every model directory in this suite lives under CORVANE_FIXTURES_DIR/model_dirs.
fs::path model_dirs() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "model_dirs"; }

// The expected values come from reference.json: the prompt, its token ids, the greedy
// continuation, and the mean-pooled and last-token hidden states of the hidden-state model.
struct Reference {
    std::string prompt;
    std::vector<TokenId> prompt_ids;
    std::vector<TokenId> greedy;
    std::vector<float> hidden_mean;
    std::vector<float> hidden_last;
};

const Reference& reference() {
    // A function-local static parses the file once per process. nlohmann's conversions turn the
    // JSON arrays straight into the vectors.
    static const Reference ref = [] {
        std::ifstream in(model_dirs() / "reference.json");
        auto j = nlohmann::json::parse(in);
        return Reference{j["prompt"], j["prompt_ids"], j["greedy"], j["hidden_mean"], j["hidden_last"]};
    }();
    return ref;
}

// Every engine in this file is built with one intra-op thread. A failed build throws with the
// engine's error text, so the calling test fails with that message.
std::unique_ptr<Engine> load(const std::string& name, EngineConfig config = {}) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = Engine::build(model_dirs() / name, std::move(config), options);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    return std::move(*engine);
}

// With stop_on_eos off, a greedy run produces exactly max_new_tokens tokens unless a stop string
// or context limit ends it. That is why tests can compare against a fixed slice of the reference.
GenerationRequest greedy_request(PromptInput prompt, std::uint64_t max_new_tokens) {
    GenerationRequest r{std::move(prompt), {}};
    r.options.max_new_tokens = max_new_tokens;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

class EngineTest : public ::testing::Test {
  protected:
    // The textproto converter is a process-wide hook, so it is installed for this suite and
    // cleared at teardown.
    static void SetUpTestSuite() { ort::set_textproto_converter(&onnx::textproto_converter); }
    static void TearDownTestSuite() { ort::set_textproto_converter(nullptr); }
    // reference.json serves as the marker that the model directories were built.
    void SetUp() override {
        if (!fs::exists(model_dirs() / "reference.json")) GTEST_SKIP() << "engine model directories were not built";
    }
};

// Both directories hold the same decoder, so both must tokenize the prompt to the reference ids
// and reproduce its greedy tokens. With stop_on_eos off the run ends on length.
TEST_F(EngineTest, GreedyOutputEqualsNoCacheReference) {
    const auto& ref = reference();
    for (const char* dir : {"plain", "with_metadata"}) {
        auto engine = load(dir);
        EXPECT_EQ(engine->tokenizer().encode(ref.prompt).value(), ref.prompt_ids);
        auto out = engine->generate(greedy_request(PromptInput::text(ref.prompt), ref.greedy.size())).value();
        EXPECT_EQ(out.token_ids, ref.greedy) << dir;
        EXPECT_EQ(out.finish_reason, FinishReason::length());
        EXPECT_EQ(out.text, engine->tokenizer_view().decode(ref.greedy).value());
        // The one-shot session is closed again.
        EXPECT_EQ(engine->paged_kv().sequence_count(), 0U);
        EXPECT_TRUE(engine->admission().running().empty());
        EXPECT_TRUE(engine->admission().waiting().empty());
    }
}

// A GenAI package of the same decoder (GroupQueryAttention, KV heads and head size symbolic in the
// graph), with its genai_config.json or with our own metadata document: a shared past/present buffer,
// and the greedy tokens of the plain decoder.
TEST_F(EngineTest, GenAiPackageGeneratesTheReference) {
    const auto& ref = reference();
    if (!fs::exists(model_dirs() / "../genai_packages/llama_gqa")) GTEST_SKIP() << "GenAI packages were not built";
    for (const char* dir : {"../genai_packages/llama_gqa", "../genai_packages/llama_gqa_native"}) {
        SCOPED_TRACE(dir);
        auto engine = load(dir);
        // The GenAI layout uses a shared buffer plan with a capacity of 2048 positions. The
        // decoder's third input reports 2 KV heads and a head size of 16, although the graph
        // leaves them symbolic.
        ASSERT_TRUE(std::holds_alternative<decode::SharedBufferPlan>(engine->kv_plan()));
        EXPECT_EQ(std::get<decode::SharedBufferPlan>(engine->kv_plan()).capacity, 2048U);
        EXPECT_EQ(engine->decoder().inputs()[2].dims, (std::vector<std::int64_t>{-1, 2, -1, 16}));
        auto out = engine->generate(greedy_request(PromptInput::tokens(ref.prompt_ids), ref.greedy.size())).value();
        EXPECT_EQ(out.token_ids, ref.greedy);
        // A second prompt sharing the first one's prefix continues from reused KV.
        auto again = engine->generate(greedy_request(PromptInput::tokens(ref.prompt_ids), 4)).value();
        // Greedy decoding is deterministic, so a rerun of the same prompt for 4 tokens repeats the
        // first 4 reference tokens.
        EXPECT_EQ(again.token_ids, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 4));
    }
    auto genai = load("../genai_packages/llama_gqa");
    // Only llama_gqa is checked here: its metadata must carry the attention type, the native KV
    // dtype and the KV output names.
    const auto& md = genai->metadata();
    ASSERT_TRUE(md.model && md.model->attention && md.kv_cache);
    EXPECT_EQ(md.model->attention->attention_type, "group_query_attention");
    EXPECT_EQ(md.kv_cache->native_dtype, "float32");
    EXPECT_EQ(md.model->io->kv_outputs->back(), "present.1.value");
}

TEST_F(EngineTest, MetadataDeclaresTheContextLimit) {
    auto plain = load("plain");
    // plain has no metadata file, so its metadata equals a default-constructed document.
    EXPECT_TRUE(plain->metadata() == metadata::InferenceMetadata{});
    GenerateOptions options;
    // Without a declared length, the decoder's position table (2048 rows) is the limit.
    EXPECT_EQ(plain->context_limit(options), 2048U);
    options.max_context = 100;
    // A requested max_context of 100 lowers plain's limit from 2048 to 100.
    EXPECT_EQ(plain->context_limit(options), 100U);
    // with_metadata reports its declared 256 even though this request asks for 100.
    EXPECT_EQ(load("with_metadata")->context_limit(options), 256U);
    ScopedEnv env("CORVANE_KV_MAX_LEN", "+32");
    // With CORVANE_KV_MAX_LEN=+32 set before loading, with_metadata reports 32. plain, loaded
    // under the same setting, still reports 2048.
    EXPECT_EQ(load("with_metadata")->context_limit(options), 32U);
    EXPECT_EQ(load("plain")->context_limit(GenerateOptions{}), 2048U);
}

TEST_F(EngineTest, ContextLimitEndsTheGeneration) {
    const auto& ref = reference();
    auto engine = load("plain");
    auto request = greedy_request(PromptInput::tokens(ref.prompt_ids), 50);
    // The prompt counts toward the context. With n prompt tokens and a limit of n + 3, only 3 new
    // tokens fit, and the run ends with context_limit.
    request.options.max_context = ref.prompt_ids.size() + 3;
    auto out = engine->generate(request).value();
    EXPECT_EQ(out.finish_reason, FinishReason::context_limit());
    EXPECT_EQ(out.token_ids, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 3));
}

TEST_F(EngineTest, SeededSamplingIsReproducible) {
    const auto& ref = reference();
    auto engine = load("plain");
    // Temperature 1.5 with stop_on_eos off always yields 8 tokens. The same seed must repeat them,
    // another seed must change them, and they must differ from the greedy ones.
    auto sample = [&](std::uint64_t seed) {
        GenerationRequest r{PromptInput::tokens(ref.prompt_ids), {}};
        r.options.max_new_tokens = 8;
        r.options.temperature = 1.5F;
        r.options.seed = seed;
        r.options.stop_on_eos = false;
        return engine->generate(r).value().token_ids;
    };
    auto a = sample(7);
    EXPECT_EQ(a.size(), 8U);
    EXPECT_EQ(sample(7), a);
    EXPECT_NE(sample(8), a);
    EXPECT_NE(a, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 8));
}

TEST_F(EngineTest, StopStringsEndTheGenerationWhereverTheyFall) {
    const auto& ref = reference();
    auto engine = load("plain");
    std::vector<std::string> pieces;
    // The sink records every streamed piece. Returning an empty success lets the generation go on.
    TokenSink collect = [&](const TokenPiece& piece) -> EngineResult<void> {
        pieces.emplace_back(piece.text);
        return {};
    };
    const auto base = greedy_request(PromptInput::tokens(ref.prompt_ids), 8);
    ASSERT_TRUE(engine->generate_streaming(base, &collect));
    const auto reference_pieces = pieces;
    ASSERT_EQ(reference_pieces.size(), 8U);
    // Pieces 1 to 4 are each at least 3 bytes long, so the stop cases can cut a stop string inside
    // a piece and not only at piece boundaries.
    for (std::size_t k = 1; k <= 4; ++k) ASSERT_GE(reference_pieces[k].size(), 3U) << k;

    for (const auto& c : testing::stop_cases(reference_pieces)) {
        SCOPED_TRACE(c.name);
        // stop_outcome gives each case's expected text, token count and stop index, worked out
        // from the reference pieces alone.
        const auto expected = testing::stop_outcome(reference_pieces, c.stops);
        auto request = base;
        for (const auto& stop : c.stops) request.options.stop.push_back(StopSequence::text(stop));
        pieces.clear();
        auto streamed = engine->generate_streaming(request, &collect).value();
        auto whole = engine->generate(request).value();
        auto session = engine->create_session().value();
        auto in_session = engine->generate_in_session(session, request, nullptr).value();
        // The streaming, one-shot and session paths must agree on the text, the tokens and the
        // finish reason.
        for (const auto* out : {&streamed, &whole, &in_session}) {
            EXPECT_EQ(out->text, expected.text);
            EXPECT_EQ(out->token_ids.size(), expected.tokens);
            EXPECT_EQ(out->token_ids, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + expected.tokens));
            EXPECT_EQ(out->finish_reason,
                      expected.index ? FinishReason::stop_sequence(*expected.index) : FinishReason::length());
        }
        // Each committed token streamed its own piece, the stop's text included.
        EXPECT_EQ(pieces,
                  std::vector<std::string>(reference_pieces.begin(), reference_pieces.begin() + expected.tokens));
        // The session keeps every committed token for its next turn.
        EXPECT_EQ(engine->session_token_count(session).value(), ref.prompt_ids.size() + expected.tokens);
        ASSERT_TRUE(engine->close_session(session));
    }
}

// Each turn's count of session tokens includes the prompt plus every committed token.
TEST_F(EngineTest, PersistentSessionContinuesTheSameKv) {
    const auto& ref = reference();
    auto engine = load("plain");
    auto session = engine->create_session().value();
    auto first = engine->generate_in_session(session, greedy_request(PromptInput::tokens(ref.prompt_ids), 4), nullptr);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->token_ids, std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 4));
    EXPECT_EQ(engine->session_token_count(session).value(), ref.prompt_ids.size() + 4);

    // The next turn's prompt is the reference's fifth token: the continuation follows the reference.
    auto second =
        engine->generate_in_session(session, greedy_request(PromptInput::tokens({ref.greedy[4]}), 3), nullptr);
    ASSERT_TRUE(second) << second.error().to_string();
    // The first turn committed greedy[0..3], and this turn's prompt is greedy[4]. Feeding it
    // continues the reference, so the 3 new tokens are greedy[5..7]. The p + 4 tokens already held
    // are reported as cached, and the count becomes p + 4 + 1 + 3 = p + 8.
    EXPECT_EQ(second->token_ids, std::vector<TokenId>(ref.greedy.begin() + 5, ref.greedy.begin() + 8));
    EXPECT_EQ(second->cached_tokens, ref.prompt_ids.size() + 4);
    EXPECT_EQ(engine->session_token_count(session).value(), ref.prompt_ids.size() + 8);

    EXPECT_TRUE(engine->close_session(session));
    // After closing, both a second close and a count report the session as not found.
    EXPECT_EQ(error_of(engine->close_session(session)), fmt::format("session {} not found", session));
    EXPECT_EQ(error_of(engine->session_token_count(session)), fmt::format("session {} not found", session));
}

// With prompt_is_whole_context set, the prompt is taken as the session's entire conversation, not
// as text appended to what it holds.
GenerationRequest whole_context(std::vector<TokenId> prompt, std::uint64_t max_new_tokens) {
    auto r = greedy_request(PromptInput::tokens(std::move(prompt)), max_new_tokens);
    r.prompt_is_whole_context = true;
    return r;
}

// The spans are joined in the order given.
std::vector<TokenId> joined(std::initializer_list<std::span<const TokenId>> parts) {
    std::vector<TokenId> out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A turn whose prompt is the session's whole context again: the session keeps what it shares with
// it, rewinds the rest, and answers as a fresh generation over that prompt would.
TEST_F(EngineTest, AWholeContextTurnKeepsTheSharedPrefixAndRewindsTheRest) {
    const auto& ref = reference();
    const fs::path fixtures = std::getenv("CORVANE_FIXTURES_DIR");
    SpeculationMethod lookup{SpeculationMethod::PromptLookup{2, 3}};
    struct Case {
        fs::path dir;
        SpeculationMethod speculation;
    };
    // The cases cover plain with and without prompt lookup, and both batcher directories. A
    // missing directory only skips its own case, so the rest still run.
    const Case cases[] = {
        {fixtures / "model_dirs" / "plain", {}},
        {fixtures / "model_dirs" / "plain", lookup},
        {fixtures / "batcher_dirs" / "static", {}},
        {fixtures / "batcher_dirs" / "shared", lookup},
    };
    const std::span<const TokenId> prompt = ref.prompt_ids;
    for (const auto& c : cases) {
        if (!fs::exists(c.dir)) continue;
        // Comparing with lookup labels the trace of the prompt-lookup cases.
        SCOPED_TRACE(c.dir.string() + (c.speculation == lookup ? " prompt lookup" : ""));
        EngineConfig config;
        config.speculation = c.speculation;
        auto options = ort::SessionOptions::defaults();
        options.intra_op_threads = 1;
        auto engine = std::move(Engine::build(c.dir, std::move(config), options).value());
        // fresh answers each prompt with a one-shot generate. Its tokens are what every session
        // turn must match.
        auto fresh = [&](std::vector<TokenId> ids, std::uint64_t n) {
            return engine->generate(greedy_request(PromptInput::tokens(std::move(ids)), n)).value().token_ids;
        };
        const auto first_reply = fresh(joined({prompt}), 4);
        const auto session = engine->create_session().value();

        // The session starts empty, so the first whole-context turn prefills the full prompt.
        auto one = engine->generate_in_session(session, whole_context(joined({prompt}), 4), nullptr).value();
        EXPECT_EQ(one.token_ids, first_reply);
        // The next conversation extends the whole history: nothing is rewound.
        const std::vector<TokenId> next_turn{ref.prompt_ids[2], ref.prompt_ids[1]};
        const auto extended = joined({prompt, first_reply, next_turn});
        auto two = engine->generate_in_session(session, whole_context(extended, 3), nullptr).value();
        EXPECT_EQ(two.token_ids, fresh(extended, 3));
        // The session holds the prompt and the 4-token reply, so p + 4 tokens are reused. Only
        // next_turn is prefilled.
        EXPECT_EQ(two.cached_tokens, prompt.size() + 4);
        EXPECT_EQ(engine->session_token_count(session).value(), extended.size() + 3);
        // An edited conversation keeps only the shared start.
        const auto edited = joined({prompt.first(3), next_turn, prompt.subspan(3)});
        auto three = engine->generate_in_session(session, whole_context(edited, 4), nullptr).value();
        EXPECT_EQ(three.token_ids, fresh(edited, 4));
        // edited matches the session only in its first 3 tokens. The rest is rewound, and 3 tokens
        // are reported as cached.
        EXPECT_EQ(three.cached_tokens, 3U);
        EXPECT_EQ(engine->session_token_count(session).value(), edited.size() + 4);
        // A conversation the session already holds whole: its last token is fed again for its logits.
        const auto held = joined({edited, three.token_ids});
        auto four = engine->generate_in_session(session, whole_context(held, 2), nullptr).value();
        EXPECT_EQ(four.token_ids, fresh(held, 2));
        // held equals everything the session stores. All but its last token count as cached,
        // because that token is fed again to get the logits.
        EXPECT_EQ(four.cached_tokens, held.size() - 1);
        // An unrelated one starts over.
        const std::vector<TokenId> other{ref.prompt_ids[4], ref.prompt_ids[3], ref.prompt_ids[2]};
        auto five = engine->generate_in_session(session, whole_context(other, 3), nullptr).value();
        EXPECT_EQ(five.token_ids, fresh(other, 3));
        // The count afterwards is just other plus its 3 tokens, so nothing of the earlier
        // conversation was kept.
        EXPECT_EQ(engine->session_token_count(session).value(), other.size() + 3);
        ASSERT_TRUE(engine->close_session(session));
        // Once the session closes the paged store is empty, so the one-shot generations in between
        // released their sequences too.
        EXPECT_EQ(engine->paged_kv().sequence_count(), 0U);
    }
}

// A session whose KV cannot go back to where a new conversation departs from it (here a sliding
// window has moved past it) starts over, and answers as a new session would.
TEST_F(EngineTest, AWholeContextTurnThatCannotRewindStartsTheSessionOver) {
    const auto& ref = reference();
    // The copier_window model files are copied, not linked, into a temporary directory, so the
    // metadata added next, with a sliding window of 4, leaves the fixture untouched.
    const fs::path source = fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "speculative" / "copier_window";
    if (!fs::exists(source)) GTEST_SKIP() << "speculative model directories were not built";
    const fs::path dir = fs::path(::testing::TempDir()) / "corvane_window_4";
    fs::create_directories(dir);
    for (const char* name : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(source / name, dir / name, fs::copy_options::overwrite_existing);
    std::ofstream(dir / "inference_metadata.json")
        << R"({"schema_version": "1", "model": {"attention": {"type": "mha", "sliding_window": 4}}})";
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = std::move(Engine::build(dir, {}, options).value());
    // in_new_session answers a prompt in a brand-new session and closes it, as the baseline for
    // the turn that must start over.
    auto in_new_session = [&](const std::vector<TokenId>& prompt, std::uint64_t n) {
        const auto session = engine->create_session().value();
        auto out = engine->generate_in_session(session, whole_context(prompt, n), nullptr).value();
        EXPECT_TRUE(engine->close_session(session));
        return out.token_ids;
    };
    const auto session = engine->create_session().value();
    // After this turn the session holds the prompt plus 4 tokens. With a window of 4 its KV no
    // longer covers the early positions.
    ASSERT_TRUE(engine->generate_in_session(session, whole_context(ref.prompt_ids, 4), nullptr));
    const std::vector<TokenId> edited = joined({std::span<const TokenId>(ref.prompt_ids).first(2), {{7, 8, 9}}});
    // edited shares only the first 2 prompt tokens. The session cannot rewind to position 2, so it
    // starts over and then holds the 5 prompt tokens plus 4 new ones.
    auto turn = engine->generate_in_session(session, whole_context(edited, 4), nullptr);
    ASSERT_TRUE(turn) << turn.error().to_string();
    EXPECT_EQ(turn->token_ids, in_new_session(edited, 4));
    EXPECT_EQ(engine->session_token_count(session).value(), edited.size() + 4);
    EXPECT_TRUE(engine->close_session(session));
    fs::remove_all(dir);
}

// The driver serves session work between two steps of a running batch: the batcher's rows and the
// session's sequence share no state, so neither changes the other's tokens.
TEST_F(EngineTest, SessionWorkBetweenBatchStepsLeavesTheBatchAlone) {
    const auto& ref = reference();
    const fs::path fixtures = std::getenv("CORVANE_FIXTURES_DIR");
    const std::vector<std::vector<TokenId>> prompts = {
        ref.prompt_ids, {ref.prompt_ids[0], ref.prompt_ids[3]}, {ref.prompt_ids[5], ref.prompt_ids[1], 42}};
    for (const char* name : {"static", "shared"}) {
        const auto dir = fixtures / "batcher_dirs" / name;
        if (!fs::exists(dir)) continue;
        SCOPED_TRACE(name);
        auto options = ort::SessionOptions::defaults();
        options.intra_op_threads = 1;
        auto engine = std::move(Engine::build(dir, {}, options).value());
        // Each request's tokens, and the session turns' tokens, with or without session work
        // between the steps.
        auto run = [&](bool interleave) {
            // out is indexed by request id. at() throws if an id falls outside the three submitted
            // requests.
            std::vector<std::vector<TokenId>> out(prompts.size());
            std::vector<std::vector<TokenId>> turns;
            auto batcher = engine->create_continuous_batcher(4).value();
            for (const auto& prompt : prompts) batcher->submit(greedy_request(PromptInput::tokens(prompt), 7)).value();
            std::vector<TokenId> conversation = ref.prompt_ids;
            while (!batcher->is_idle()) {
                // On each interleaved step a new session answers a conversation that has grown by
                // one token, and the session is closed again before the batch steps.
                if (interleave) {
                    const auto session = engine->create_session().value();
                    conversation.push_back(ref.prompt_ids[turns.size() % ref.prompt_ids.size()]);
                    auto turn = engine->generate_in_session(session, whole_context(conversation, 3), nullptr).value();
                    turns.push_back(turn.token_ids);
                    EXPECT_TRUE(engine->close_session(session));
                }
                EXPECT_TRUE(batcher->step());
                // Only finished outputs carry final tokens. Streaming outputs are drained and
                // dropped.
                for (auto& output : batcher->drain_outputs())
                    if (const auto* done = output.finished()) out.at(output.request_id) = done->token_ids;
            }
            return std::pair{out, turns};
        };
        const auto alone = run(false).first;
        // The interleaved run must give every request the same tokens as the undisturbed run.
        const auto [interleaved, turns] = run(true);
        EXPECT_EQ(interleaved, alone);
        for (const auto& tokens : alone) EXPECT_EQ(tokens.size(), 7U);
        ASSERT_FALSE(turns.empty());
        // And the session turns answer as they would with no batch running.
        std::vector<TokenId> conversation = ref.prompt_ids;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            conversation.push_back(ref.prompt_ids[i % ref.prompt_ids.size()]);
            EXPECT_EQ(turns[i],
                      engine->generate(greedy_request(PromptInput::tokens(conversation), 3)).value().token_ids)
                << i;
        }
    }
}

TEST_F(EngineTest, PrefixReuseOnARepeatedPrompt) {
    const auto& ref = reference();
    auto engine = load("plain");
    auto request = greedy_request(PromptInput::tokens(ref.prompt_ids), 6);
    auto cold = engine->generate(request).value();
    // A first run finds nothing to reuse. The same prompt again reuses all of it.
    EXPECT_EQ(cold.cached_tokens, 0U);
    auto warm = engine->generate(request).value();
    EXPECT_EQ(warm.cached_tokens, ref.prompt_ids.size());
    EXPECT_EQ(warm.token_ids, cold.token_ids);
    // A prompt sharing the first three ids reports those three.
    std::vector<TokenId> other(ref.prompt_ids.begin(), ref.prompt_ids.begin() + 3);
    // Adding one to the fourth id makes the prompts differ from position 3, so exactly 3 tokens
    // are reused.
    other.push_back(ref.prompt_ids[3] + 1);
    EXPECT_EQ(engine->generate(greedy_request(PromptInput::tokens(other), 1)).value().cached_tokens, 3U);
}

// A default method whose heads read hidden states gives every session its own KV, mirrored into
// the paged store: a repeated prompt attaches the cached pages. The EAGLE-3 fixture's target
// predicts PERM[s], s the sum of 2t + 1 over the tokens so far (any ids, mod 16).
fs::path eagle3_dir() {
    // Every path of the EAGLE-3 fixture lives under speculative_heads/dirs/eagle3.
    return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "speculative_heads" / "dirs" / "eagle3";
}

EngineConfig eagle3_config() {
    // The three hidden-state inputs of the head all read the target's one "hidden_states" output.
    // The vocab and hidden sizes of 16 match the fixture, and 2 tokens are proposed per step. The
    // KV store is sized to 64 pages of 4.
    Eagle3SpeculationSpec spec;
    spec.head_model = (eagle3_dir() / "eagle3.onnx").string();
    spec.target_hidden_outputs = {"hidden_states", "hidden_states", "hidden_states"};
    spec.embedding_weights = (eagle3_dir() / "embed.f32").string();
    spec.vocab_size = 16;
    spec.hidden_size = 16;
    spec.num_speculative_tokens = 2;
    EngineConfig config;
    config.speculation = SpeculationMethod{spec};
    config.kv_page_size = 4;
    config.kv_pages = 64;
    return config;
}

// (5 * (s % 16) + 3) % 16 is the fixture's permutation. For tokens {1}, s = 3 and the next id is
// 18 % 16 = 2. For {1, 2}, s = 3 + 5 = 8 and the next id is 43 % 16 = 11.
std::vector<TokenId> eagle3_target_continuation(std::vector<TokenId> tokens, std::size_t n) {
    std::vector<TokenId> out;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t s = 0;
        for (auto t : tokens) s += 2ULL * t + 1;
        out.push_back(static_cast<TokenId>((5 * (s % 16) + 3) % 16));
        tokens.push_back(out.back());
    }
    return out;
}

TEST_F(EngineTest, PrefixPagesAttachedOnARepeatedPrompt) {
    if (!fs::exists(eagle3_dir())) GTEST_SKIP() << "speculative model directories were not built";
    const auto& ref = reference();
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = std::move(Engine::build(eagle3_dir(), eagle3_config(), options).value());
    // Attaching cached pages needs a paged store that keeps tensors, not just token accounting.
    ASSERT_TRUE(engine->paged_kv().has_tensor_storage());
    const auto greedy = eagle3_target_continuation(ref.prompt_ids, 9);
    auto request = greedy_request(PromptInput::tokens(ref.prompt_ids), 6);
    auto cold = engine->generate(request).value();
    EXPECT_EQ(cold.cached_tokens, 0U);
    EXPECT_EQ(cold.token_ids, std::vector<TokenId>(greedy.begin(), greedy.begin() + 6));
    auto warm = engine->generate(request).value();
    EXPECT_EQ(warm.cached_tokens, ref.prompt_ids.size());
    EXPECT_EQ(warm.token_ids, cold.token_ids);
    // A longer prompt continuing the first generation reuses its prompt and output.
    std::vector<TokenId> longer = ref.prompt_ids;
    longer.insert(longer.end(), cold.token_ids.begin(), cold.token_ids.end());
    auto next = engine->generate(greedy_request(PromptInput::tokens(longer), 3)).value();
    // The first generation's output pages were kept along with its prompt. The whole longer prompt
    // is reused, and generation continues at greedy[6].
    EXPECT_EQ(next.cached_tokens, longer.size());
    EXPECT_EQ(next.token_ids, std::vector<TokenId>(greedy.begin() + 6, greedy.begin() + 9));
    // Every one-shot sequence is released again after its pages were matched.
    EXPECT_EQ(engine->paged_kv().sequence_count(), 0U);
}

TEST_F(EngineTest, DraftModelSessions) {
    const auto& ref = reference();
    EngineConfig config;
    // Using the target's own directory as the draft guarantees a matching vocabulary.
    config.draft_model_dir = model_dirs() / "plain";
    auto engine = load("plain", std::move(config));
    ASSERT_NE(engine->draft(), nullptr);
    EXPECT_EQ(engine->speculation(), SpeculationMethod{SpeculationMethod::DraftModel{}});
    EXPECT_FALSE(engine->draft()->paged_kv->has_tensor_storage());
    GenerateOptions greedy;
    greedy.greedy = true;
    // In these cases draft speculation is allowed only for unconstrained greedy decoding. An
    // output constraint or a sampled temperature turns it off.
    EXPECT_TRUE(engine->can_speculate(greedy));
    greedy.output_constraint = OutputConstraint::json();
    EXPECT_FALSE(engine->can_speculate(greedy));
    GenerateOptions sampled;
    sampled.temperature = 0.7F;
    EXPECT_FALSE(engine->can_speculate(sampled));

    auto session = engine->create_session().value();
    // Creating a session also opens a sequence in the draft's own paged store, and closing it
    // removes that sequence.
    EXPECT_EQ(engine->draft()->paged_kv->sequence_count(), 1U);
    EXPECT_EQ(engine->generate_in_session(session, greedy_request(PromptInput::tokens(ref.prompt_ids), 3), nullptr)
                  .value()
                  .token_ids,
              std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 3));
    EXPECT_TRUE(engine->close_session(session));
    EXPECT_EQ(engine->draft()->paged_kv->sequence_count(), 0U);

    EngineConfig missing;
    missing.draft_model_dir = model_dirs() / "no_such_draft";
    // rfind with position 0 tests for a prefix, because the message goes on with the path that
    // failed.
    EXPECT_EQ(error_of(Engine::build(model_dirs() / "plain", std::move(missing), ort::SessionOptions::defaults()))
                  .rfind("Failed to resolve draft model directory: ", 0),
              0U);
}

TEST_F(EngineTest, RewindRematerializesHeldKv) {
    const auto& ref = reference();
    auto engine = load("hidden");
    const auto& decoder = engine->decoder();
    const auto& bridge = *engine->kv_bridge();
    // The test builds its own paged cache with tensor storage, and a mirror over it, outside the
    // engine, to drive next_logits and rewind_to directly.
    auto cache = kv::PagedKvCache::with_tensor_storage(4, kv::KvCacheDtype::F32, bridge.layer_configs(), 64);
    PagedSequenceStore store(cache);
    PagedKvMirror mirror(bridge, cache);
    auto id = cache.new_sequence();
    decode::DecodeSequence seq{decode::EngineDecodeSession::create(decoder, nullptr, nullptr, UINT64_MAX).value(),
                               ref.prompt_ids, 0};
    auto argmax = [](const std::vector<float>& row) {
        return static_cast<TokenId>(std::max_element(row.begin(), row.end()) - row.begin());
    };
    const std::uint64_t p = ref.prompt_ids.size();
    // Each call feeds the history tokens beyond seq.cached. The prompt goes first, then one
    // appended token per call, so after three calls p + 2 positions are cached.
    EXPECT_EQ(argmax(decode::next_logits(decoder, &mirror, store, id, seq).value()), ref.greedy[0]);
    seq.history.push_back(ref.greedy[0]);
    EXPECT_EQ(argmax(decode::next_logits(decoder, &mirror, store, id, seq).value()), ref.greedy[1]);
    seq.history.push_back(ref.greedy[1]);
    EXPECT_EQ(argmax(decode::next_logits(decoder, &mirror, store, id, seq).value()), ref.greedy[2]);
    EXPECT_EQ(seq.cached, p + 2);

    std::uint64_t tracked = seq.cached;
    // Rewinding to p cuts both the tracked length and the paged sequence back to the prompt.
    ASSERT_TRUE(rewind_to(decoder, &bridge, cache, id, seq.session, tracked, p));
    EXPECT_EQ(tracked, p);
    EXPECT_EQ(cache.sequence(id)->length, p);
    // seq.cached is reset by hand, because rewind_to updates only tracked. Feeding greedy[0] again
    // must give greedy[1] again, which shows the KV was rebuilt from the held pages.
    seq.history.resize(p + 1);
    seq.cached = p;
    EXPECT_EQ(argmax(decode::next_logits(decoder, &mirror, store, id, seq).value()), ref.greedy[1]);

    ASSERT_TRUE(rewind_to(decoder, &bridge, cache, id, seq.session, tracked, 0));
    // Without a bridge there is no way to rebuild the ORT tensors, so a rewind is refused.
    EXPECT_EQ(error_of(rewind_to(decoder, nullptr, cache, id, seq.session, tracked, 3)),
              "cannot rewind ORT KV tensors without paged KV materialization");
}

TEST_F(EngineTest, SpeculationTargetChecks) {
    auto config = eagle3_config();
    // plain has no "hidden_states" output, so the EAGLE-3 target check fails before any head is
    // opened.
    EXPECT_EQ(error_of(Engine::build(model_dirs() / "plain", std::move(config), ort::SessionOptions::defaults())),
              "EAGLE-3 target model must expose hidden-state output 'hidden_states'");
    auto wrong_size = eagle3_config();
    std::get<Eagle3SpeculationSpec>(wrong_size.speculation.value).hidden_size = 32;
    // hidden's "hidden_states" ends in 64, so a configured size of 32 is refused with the shape
    // quoted.
    EXPECT_EQ(error_of(Engine::build(model_dirs() / "hidden", std::move(wrong_size), ort::SessionOptions::defaults())),
              "EAGLE-3 target hidden-state output 'hidden_states' shape [-1, -1, 64] does not end in configured hidden "
              "size 32");
    // The target fits; the head is opened next and must exist.
    MtpSpeculationSpec mtp{"mtp.onnx", "hidden_states", "e.bin", "l.bin", 32000, 64, 2, false};
    EngineConfig mtp_config;
    mtp_config.speculation = SpeculationMethod{mtp};
    auto engine = Engine::build(model_dirs() / "hidden", std::move(mtp_config), ort::SessionOptions::defaults());
    EXPECT_EQ(error_of(engine).rfind("Failed to load MTP head: ", 0), 0U) << error_of(engine);
}

TEST_F(EngineTest, RememberedPromptsAreBounded) {
    auto engine = load("plain");
    // Each prompt {1, 100 + i} is distinct. Generating 5 more than the limit shows the remembered
    // list stays capped.
    for (TokenId i = 0; i < kRememberedPromptLimit + 5; ++i)
        ASSERT_TRUE(engine->generate(greedy_request(PromptInput::tokens({1, 100 + i}), 1)));
    EXPECT_LE(engine->remembered_prompts().size(), kRememberedPromptLimit);
}

TEST_F(EngineTest, ConnectorSuppliesChunksOfAForgottenPrompt) {
    const auto& ref = reference();
    EngineConfig config;
    config.kv_connector = KvConnectorSettings{};
    // The connector stores a prompt in chunks of 4 tokens.
    config.connector_chunk_tokens = 4;
    auto engine = load("plain", std::move(config));
    ASSERT_TRUE(engine->connector().active());
    auto request = greedy_request(PromptInput::tokens(ref.prompt_ids), 5);
    auto cold = engine->generate(request).value();
    EXPECT_EQ(cold.cached_tokens, 0U);
    // Other prompts push the first one out of the remembered list; its chunks stay in the connector.
    for (TokenId i = 0; i < kRememberedPromptLimit; ++i)
        ASSERT_TRUE(engine->generate(greedy_request(PromptInput::tokens({2000 + i, 5, 6}), 1)));
    auto warm = engine->generate(request).value();
    // Only whole chunks within all but the last prompt token count. A 10-token prompt, for
    // example, gives 9 / 4 * 4 = 8 cached tokens.
    const std::uint64_t whole_chunks = (ref.prompt_ids.size() - 1) / 4 * 4;
    ASSERT_GT(whole_chunks, 0U);
    EXPECT_EQ(warm.cached_tokens, whole_chunks);
    EXPECT_EQ(warm.token_ids, cold.token_ids);
}

TEST_F(EngineTest, RequestErrorsLeaveTheEngineUsable) {
    const auto& ref = reference();
    auto engine = load("plain");
    // An empty prompt is refused before any session or admission entry is made.
    EXPECT_EQ(error_of(engine->generate(greedy_request(PromptInput::tokens({}), 1))),
              "prompt must contain at least one token");
    auto bad = greedy_request(PromptInput::tokens({1}), 0);
    // max_new_tokens of 0 fails validation before the session is looked up, so the missing session
    // 12345 is not what gets reported. A valid request reports the missing session.
    EXPECT_EQ(error_of(engine->generate_in_session(12345, bad, nullptr)), error_of(bad.options.validate()));
    EXPECT_EQ(error_of(engine->generate_in_session(12345, greedy_request(PromptInput::tokens({1}), 1), nullptr)),
              "session 12345 not found");
    // A sink failure ends the generation; the session and its admission entry are released.
    TokenSink failing = [](const TokenPiece&) -> EngineResult<void> { return fail("client went away"); };
    EXPECT_EQ(error_of(engine->generate_streaming(greedy_request(PromptInput::tokens(ref.prompt_ids), 3), &failing)),
              "client went away");
    // After the sink failure the admission queue and the paged store are empty, and the next
    // generation still matches the reference.
    EXPECT_TRUE(engine->admission().running().empty());
    EXPECT_EQ(engine->paged_kv().sequence_count(), 0U);
    EXPECT_EQ(engine->generate(greedy_request(PromptInput::tokens(ref.prompt_ids), 2)).value().token_ids,
              std::vector<TokenId>(ref.greedy.begin(), ref.greedy.begin() + 2));
    // The default config does not allow a runtime override, so setting a VRAM limit is refused
    // with that error.
    EXPECT_EQ(engine->set_vram_limit(1 << 20).error().to_string(),
              VramLimitError{VramLimitError::OverrideDisabled{}}.to_string());
}

TEST_F(EngineTest, LoadFailures) {
    // The temporary directory links plain's model files, so metadata variants can be tried without
    // copying the model.
    auto tmp = fs::temp_directory_path() / fmt::format("corvane_engine_{}", ::getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    for (const char* f : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
        fs::create_symlink(model_dirs() / "plain" / f, tmp / f);
    auto write_metadata = [&](const std::string& text) { std::ofstream(tmp / "inference_metadata.json") << text; };
    auto options = ort::SessionOptions::defaults();
    // error rebuilds from the directory on each call, so it sees whatever metadata file is written
    // at that moment.
    auto error = [&] { return error_of(Engine::build(tmp, EngineConfig{}, options)); };

    write_metadata(R"({"schema_version": "1", "required_capabilities": ["kv_cache", "vision", "audio"]})");
    // Only capabilities the engine lacks are listed: kv_cache is accepted, vision and audio are
    // not.
    EXPECT_EQ(error(), "Unsupported capabilities: [\"vision\", \"audio\"]");
    write_metadata(R"({"schema_version": "1", "model": {"attention": {"type": "gqa", "sliding_window": 0}}})");
    EXPECT_EQ(error(), "model.attention.sliding_window must be greater than zero");
    fs::remove(tmp / "inference_metadata.json");
    {
        ScopedEnv env("CORVANE_BACKEND", "native");
        // Forcing the native backend on this model fails to load with the fixed message
        // kNativeBackendLoadMessage.
        EXPECT_EQ(error(), kNativeBackendLoadMessage);
    }
    EngineConfig lookup;
    lookup.speculation = SpeculationMethod{SpeculationMethod::PromptLookup{0, 4}};
    // A prompt-lookup setting with a zero field is refused at build time.
    EXPECT_EQ(error_of(Engine::build(tmp, std::move(lookup), options)),
              "prompt-lookup ngram and max_tokens must be greater than zero");
    EXPECT_EQ(error_of(Engine::build(tmp / "missing", EngineConfig{}, options))
                  .rfind("Failed to resolve model directory: ", 0),
              0U);
    fs::remove_all(tmp);
}

TEST_F(EngineTest, MtpSectionOfTheMetadata) {
    // The hidden model's files are linked into a temporary directory, so only the MTP section of
    // the metadata changes between builds.
    auto tmp = fs::temp_directory_path() / fmt::format("corvane_engine_mtp_{}", ::getpid());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    for (const char* f : {"model.onnx", "tokenizer.json", "tokenizer_config.json"})
        fs::create_symlink(model_dirs() / "hidden" / f, tmp / f);
    // extra is inserted just before target_hidden_size, and the closing braces end both the
    // speculative object and the document.
    auto write_section = [&](const std::string& extra, int hidden = 64) {
        std::ofstream(tmp / "inference_metadata.json")
            << R"({"schema_version": "1", "speculative": {"proposal_type": "mtp", "model": "mtp.onnx",
                  "hc_mult": 1, "target_hidden_layout": "BSH",
                  "embedding": {"source": "target_initializer", "name": "embed"},
                  "lm_head": {"source": "target_initializer", "name": "head"})"
            << extra << ", \"target_hidden_size\": " << hidden << "}}";
    };
    auto options = ort::SessionOptions::defaults();
    write_section(R"(, "kv_mode": "accepted_prefix")");
    // kv_mode accepted_prefix is declared but refused as not executable.
    EXPECT_EQ(error_of(Engine::build(tmp, EngineConfig{}, options)),
              "MTP kv_mode accepted_prefix is declared but not executable: the frozen Merrow contract does not define "
              "correction-token/cache alignment");
    write_section("", 32);
    // A target hidden size of 32 does not match hidden's 64-wide output, so the shape check fails.
    EXPECT_EQ(error_of(Engine::build(tmp, EngineConfig{}, options)),
              "MTP target hidden-state output 'hidden_states' shape [-1, -1, 64] does not match configured Bsh with "
              "hc_mult 1 and hidden size 32");
    // The section fits the target; its head is opened next (speculation_load_test loads a real one).
    write_section("");
    auto engine = Engine::build(tmp, EngineConfig{}, options);
    // A fitting section gets past the target checks, and the build fails only when the missing
    // head file is opened.
    EXPECT_EQ(error_of(engine).rfind("Failed to load MTP head: ", 0), 0U) << error_of(engine);
    fs::remove_all(tmp);
}

TEST_F(EngineTest, EmbeddingsOfTheHiddenStateModel) {
    const auto& ref = reference();
    auto engine = load("hidden");
    // close compares element by element with an absolute tolerance of 1e-4.
    auto close = [](const std::vector<float>& a, const std::vector<float>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::abs(a[i] - b[i]) > 1e-4F) return false;
        return true;
    };
    // With no output named, the engine selects hidden's hidden-state output. Both pooling modes
    // must match the reference vectors.
    EXPECT_TRUE(
        close(engine->embed(ref.prompt_ids, {std::nullopt, EmbeddingPooling::Mean, false}).value(), ref.hidden_mean));
    EXPECT_TRUE(close(engine->embed(ref.prompt_ids, {std::nullopt, EmbeddingPooling::LastToken, false}).value(),
                      ref.hidden_last));
    auto normalized = engine->embed(ref.prompt_ids, {"hidden_states", EmbeddingPooling::Mean, true}).value();
    double norm = 0;
    // The squares are summed in double, so rounding stays well inside the 1e-5 check that the
    // normalized embedding has unit length.
    for (float v : normalized) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    EXPECT_EQ(error_of(engine->embed({}, {})), "embedding input must contain at least one token");
    // plain exposes no per-token hidden state, so embedding with it fails on output selection.
    EXPECT_EQ(error_of(load("plain")->embed(ref.prompt_ids, {}))
                  .rfind("model does not expose a usable per-token hidden-state output", 0),
              0U);
}

}  // namespace
}  // namespace corvane::engine
