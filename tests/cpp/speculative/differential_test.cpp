// Greedy output with speculation equals greedy output without it: token ids, text, finish reason,
// log-probabilities and streamed pieces, for draft-model and prompt-lookup speculation over targets
// whose next token depends on the whole cached history, under every option that changes how a
// generation ends or what it records.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decode/profile.hpp"
#include "engine/entry/engine.hpp"
#include "speculative/driver.hpp"
#include "speculative/prompt_lookup.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return fs::path(std::getenv("CORVANE_FIXTURES_DIR")); }

std::unique_ptr<Engine> load(const fs::path& dir, std::optional<fs::path> draft = std::nullopt) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    EngineConfig config;
    config.draft_model_dir = std::move(draft);
    config.num_speculative_tokens = 3;
    auto engine = Engine::build(dir, std::move(config), options);
    if (!engine) throw std::runtime_error(engine.error().to_string());
    return std::move(*engine);
}

// One generation's observable result.
struct Outcome {
    GenerationOutput output;
    std::vector<OwnedTokenPiece> pieces;
};

void expect_same(const Outcome& plain, const Outcome& spec, bool exact_logprobs, const std::string& what) {
    EXPECT_EQ(spec.output.token_ids, plain.output.token_ids) << what;
    EXPECT_EQ(spec.output.text, plain.output.text) << what;
    EXPECT_EQ(spec.output.finish_reason, plain.output.finish_reason) << what;
    EXPECT_EQ(spec.output.cached_tokens, plain.output.cached_tokens) << what;
    ASSERT_EQ(spec.output.logprobs.has_value(), plain.output.logprobs.has_value()) << what;
    if (plain.output.logprobs) {
        const auto& a = *plain.output.logprobs;
        const auto& b = *spec.output.logprobs;
        ASSERT_EQ(a.size(), b.size()) << what;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].token, b[i].token) << what << " position " << i;
            ASSERT_EQ(a[i].top.size(), b[i].top.size()) << what << " position " << i;
            if (exact_logprobs) {
                EXPECT_EQ(a[i], b[i]) << what << " position " << i;
                continue;
            }
            // A multi-token verification pass adds up the attention sums in another order than the
            // single-token steps of plain decoding; the values agree to rounding.
            EXPECT_NEAR(a[i].logprob, b[i].logprob, 1e-4) << what << " position " << i;
            for (std::size_t j = 0; j < a[i].top.size(); ++j) {
                EXPECT_EQ(a[i].top[j].first, b[i].top[j].first) << what << " position " << i;
                EXPECT_NEAR(a[i].top[j].second, b[i].top[j].second, 1e-4) << what << " position " << i;
            }
        }
    }
    ASSERT_EQ(spec.pieces.size(), plain.pieces.size()) << what;
    for (std::size_t i = 0; i < plain.pieces.size(); ++i) {
        EXPECT_EQ(spec.pieces[i].text, plain.pieces[i].text) << what << " piece " << i;
        EXPECT_EQ(spec.pieces[i].token_id, plain.pieces[i].token_id) << what << " piece " << i;
        EXPECT_EQ(spec.pieces[i].finish_reason, plain.pieces[i].finish_reason) << what << " piece " << i;
    }
}

struct Target {
    const char* name;
    fs::path dir;
    PromptInput prompt;
    std::uint64_t max_new_tokens;
    bool exact_logprobs;
};

struct Method {
    const char* name;
    std::optional<fs::path> draft;  // a draft model directory, else prompt lookup
    SpeculationMethod::PromptLookup lookup{};
    bool agrees = true;  // whether some proposals must be accepted
};

// Options of one case, applied to a greedy request; `plain` is the output without speculation
// and without the option, for cases that take their stop or limit from it.
struct OptionCase {
    const char* name;
    std::function<void(GenerateOptions&, const GenerationOutput& plain, std::size_t prompt_len)> apply;
    bool stream = false;
    bool second_turn = false;
};

std::vector<OptionCase> option_cases() {
    auto pick = [](const GenerationOutput& plain) {
        // A token first seen in the middle of the output, so that speculation reaches it mid-cycle.
        for (std::size_t i = plain.token_ids.size() / 2; i < plain.token_ids.size(); ++i) {
            const auto id = plain.token_ids[i];
            if (std::find(plain.token_ids.begin(), plain.token_ids.begin() + static_cast<std::ptrdiff_t>(i), id) ==
                plain.token_ids.begin() + static_cast<std::ptrdiff_t>(i))
                return std::optional<std::size_t>(i);
        }
        return std::optional<std::size_t>();
    };
    return {
        {"plain", [](GenerateOptions&, const GenerationOutput&, std::size_t) {}},
        {"repetition penalty",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t) { o.repetition_penalty = 1.3F; }},
        {"frequency penalty",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t) { o.frequency_penalty = 0.5F; }},
        {"presence penalty",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t) { o.presence_penalty = 2.5F; }},
        // A windowed repetition penalty is left out: the driver scores a position with the cycle's
        // start as context and the cycle's proposals as generated ids, so the window over context
        // followed by generated ids covers other tokens than in plain decoding, whose context
        // already holds every committed token; equal output is not to be expected there.
        {"stop tokens",
         [pick](GenerateOptions& o, const GenerationOutput& plain, std::size_t) {
             auto at = pick(plain);
             ASSERT_TRUE(at.has_value());
             // The text of the chosen token and the one before it, as a stop string.
             o.stop.push_back(StopSequence::tokens({plain.token_ids[*at - 1], plain.token_ids[*at]}));
         }},
        {"stop text",
         [](GenerateOptions& o, const GenerationOutput& plain, std::size_t) {
             ASSERT_GT(plain.text.size(), 8U);
             o.stop.push_back(StopSequence::text(plain.text.substr(plain.text.size() / 2, 3)));
         }},
        {"eos mid-cycle",
         [pick](GenerateOptions& o, const GenerationOutput& plain, std::size_t) {
             auto at = pick(plain);
             ASSERT_TRUE(at.has_value());
             o.eos_token_id = plain.token_ids[*at];
             o.stop_on_eos = true;
         }},
        {"max_new_tokens 1", [](GenerateOptions& o, const GenerationOutput&, std::size_t) { o.max_new_tokens = 1; }},
        {"context limit mid-cycle",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t prompt) { o.max_context = prompt + 7; }},
        {"logprobs",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t) {
             o.logprobs = true;
             o.top_logprobs = 3;
         }},
        {"logprobs with penalty",
         [](GenerateOptions& o, const GenerationOutput&, std::size_t) {
             o.logprobs = true;
             o.top_logprobs = 2;
             o.frequency_penalty = 0.5F;
         }},
        {"streaming sink", [](GenerateOptions&, const GenerationOutput&, std::size_t) {}, true},
        {"streaming stop text",
         [](GenerateOptions& o, const GenerationOutput& plain, std::size_t) {
             o.stop.push_back(StopSequence::text(plain.text.substr(plain.text.size() / 3, 2)));
         },
         true},
        {"persistent second turn", [](GenerateOptions&, const GenerationOutput&, std::size_t) {}, true, true},
        {"persistent second turn after eos",
         [pick](GenerateOptions& o, const GenerationOutput& plain, std::size_t) {
             auto at = pick(plain);
             ASSERT_TRUE(at.has_value());
             o.eos_token_id = plain.token_ids[*at];
             o.stop_on_eos = true;
         },
         false, true},
    };
}

// Costs used as given: a plain step 1 s, a proposal and its verification 0.02 s.
speculative::SpeculationCosts cheap_draft() { return {1.0, 0.01, 0.01, std::nullopt, 0, true}; }

class Differential : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(fixtures() / "speculative" / "copier" / "model.onnx") ||
            !fs::exists(fixtures() / "model_dirs" / "reference.json"))
            GTEST_SKIP() << "speculative model directories were not built";
    }

    static GenerationRequest request(const Target& target, const GenerateOptions& options) {
        return GenerationRequest{target.prompt, options};
    }

    // Runs one generation (two turns in one session when asked), collecting its pieces.
    static std::vector<Outcome> run(Engine& engine, const Target& target, const GenerateOptions& options, bool stream,
                                    bool second_turn) {
        std::vector<Outcome> outcomes;
        auto generate = [&](std::optional<std::uint64_t> session, const GenerationRequest& r) {
            Outcome outcome;
            TokenSink sink = [&](const TokenPiece& piece) -> EngineResult<void> {
                outcome.pieces.push_back(OwnedTokenPiece::from(piece));
                return {};
            };
            auto out = session ? engine.generate_in_session(*session, r, stream ? &sink : nullptr)
                               : engine.generate_streaming(r, stream ? &sink : nullptr);
            if (!out) throw std::runtime_error(out.error().to_string());
            outcome.output = std::move(*out);
            outcomes.push_back(std::move(outcome));
        };
        if (!second_turn) {
            generate(std::nullopt, request(target, options));
            return outcomes;
        }
        const auto session = engine.create_session().value();
        generate(session, request(target, options));
        GenerateOptions next = options;
        next.eos_token_id.reset();
        next.stop_on_eos = false;
        generate(session, GenerationRequest{PromptInput::tokens({450, 4996, 17354}), next});
        EXPECT_TRUE(engine.close_session(session).has_value());
        return outcomes;
    }

    static void check(const Target& target, const Method& method) {
        auto engine = load(target.dir, method.draft);
        // Proposing decided by acceptance alone: a cheap draft, whatever these tiny models cost.
        if (method.draft) engine->set_draft_costs(cheap_draft());
        SpeculationMethod spec =
            method.draft ? SpeculationMethod{SpeculationMethod::DraftModel{}} : SpeculationMethod{method.lookup};
        GenerateOptions base;
        base.max_new_tokens = target.max_new_tokens;
        base.greedy = true;
        base.stop_on_eos = false;
        base.speculation = SpeculationMethod{SpeculationMethod::Off{}};
        const auto reference = run(*engine, target, base, false, false).front().output;
        ASSERT_EQ(reference.token_ids.size(), target.max_new_tokens);
        std::size_t prompt_len = 0;
        if (const auto* ids = std::get_if<std::vector<TokenId>>(&target.prompt.value))
            prompt_len = ids->size();
        else
            prompt_len = engine->tokenizer().encode(std::get<std::string>(target.prompt.value)).value().size();

        std::uint64_t cycles = 0;
        std::uint64_t accepted = 0;
        for (const auto& option : option_cases()) {
            const std::string what = std::string(target.name) + " / " + method.name + " / " + option.name;
            GenerateOptions plain = base;
            option.apply(plain, reference, prompt_len);
            if (::testing::Test::HasFatalFailure()) return;
            GenerateOptions speculative = plain;
            speculative.speculation = spec;
            ASSERT_TRUE(engine->can_speculate(speculative)) << what;
            ASSERT_FALSE(engine->can_speculate(plain)) << what;
            // Sampled and constrained requests decode plainly.
            GenerateOptions sampled = speculative;
            sampled.greedy = false;
            sampled.temperature = 0.7F;
            EXPECT_FALSE(engine->can_speculate(sampled)) << what;
            sampled.temperature = 0.0F;
            EXPECT_TRUE(engine->can_speculate(sampled)) << what;
            GenerateOptions constrained = speculative;
            constrained.output_constraint = OutputConstraint::json();
            EXPECT_FALSE(engine->can_speculate(constrained)) << what;
            auto expected = run(*engine, target, plain, option.stream, option.second_turn);
            auto got = run(*engine, target, speculative, option.stream, option.second_turn);
            ASSERT_EQ(expected.size(), got.size());
            for (std::size_t turn = 0; turn < expected.size(); ++turn)
                expect_same(expected[turn], got[turn], target.exact_logprobs, what + (turn ? " (second turn)" : ""));
            cycles += engine->speculation_counters().cycles;
            accepted += engine->speculation_counters().accepted;
            // Every session is closed and every admission entry finished.
            EXPECT_EQ(engine->paged_kv().sequence_count(), 0U) << what;
            EXPECT_TRUE(engine->admission().running().empty()) << what;
        }
        EXPECT_GT(cycles, 0U);
        if (method.agrees) {
            EXPECT_GT(accepted, 0U) << target.name << " / " << method.name;
        }
    }
};

std::vector<TokenId> copier_prompt() { return {1, 450, 4996, 17354, 1701, 29916, 432, 17204, 975, 278, 17366, 11203}; }

Target copier() {
    return {"copier", fixtures() / "speculative" / "copier", PromptInput::tokens(copier_prompt()), 40, true};
}
Target copier_window() {
    return {"copier (engine-held KV)", fixtures() / "speculative" / "copier_window",
            PromptInput::tokens(copier_prompt()), 40, true};
}
Target llama() {
    return {"llama", fixtures() / "model_dirs" / "plain",
            PromptInput::text("The quick brown fox jumps over the lazy dog"), 24, false};
}

// The Llama weights behind a shared-buffer runner (capacity 64). A static-cache decoder has no
// present KV outputs, hence no KV bridge, and never speculates.
TEST_F(Differential, SharedBufferRunner) {
    if (!fs::exists(fixtures() / "batcher_dirs" / "shared" / "model.onnx")) GTEST_SKIP() << "batcher dirs not built";
    const Target shared{"llama shared buffer", fixtures() / "batcher_dirs" / "shared",
                        PromptInput::text("The quick brown fox jumps over the lazy dog"), 24, false};
    check(shared, {"lookup 1/4", std::nullopt, {1, 4}, false});
    check(shared, {"self draft", fixtures() / "model_dirs" / "plain"});
    GenerateOptions lookup;
    lookup.greedy = true;
    lookup.speculation = SpeculationMethod{SpeculationMethod::PromptLookup{1, 4}};
    EXPECT_FALSE(load(fixtures() / "batcher_dirs" / "static")->can_speculate(lookup));
}

TEST_F(Differential, PromptLookupOverTheCopier) {
    check(copier(), {"lookup 2/4", std::nullopt, {2, 4}});
    check(copier(), {"lookup 1/8", std::nullopt, {1, 8}});
}

TEST_F(Differential, PromptLookupOverEngineHeldKv) { check(copier_window(), {"lookup 2/4", std::nullopt, {2, 4}}); }

// The random-weight Llama does not repeat its context: the proposals found are all rejected.
TEST_F(Differential, PromptLookupOverLlama) { check(llama(), {"lookup 1/4", std::nullopt, {1, 4}, false}); }

TEST_F(Differential, DraftModelOverTheCopier) {
    check(copier(), {"partial draft", fixtures() / "speculative" / "draft_partial"});
    check(copier(), {"self draft", fixtures() / "speculative" / "copier"});
    check(copier(), {"llama draft", fixtures() / "model_dirs" / "plain", {}, false});
}

// The draft's logits are wider than the target's and its bump picks an id past the target's range:
// those proposals are cut, the target corrects them, and the output stays the plain one.
TEST_F(Differential, DraftProposingIdsThePaddedTargetCannotTake) {
    check(copier(), {"padded draft", fixtures() / "speculative" / "draft_padded"});
}

TEST_F(Differential, DraftWithAnotherVocabularyIsRefusedAtLoad) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    EngineConfig config;
    config.draft_model_dir = fixtures() / "speculative" / "draft_other_vocab";
    auto engine = Engine::build(copier().dir, std::move(config), options);
    ASSERT_FALSE(engine.has_value());
    const std::string message = engine.error().to_string();
    EXPECT_TRUE(
        message.starts_with("draft model vocabulary differs from the model's: 2 of 32000 ids stand for other "
                            "tokens (the draft's vocabulary has 32000 ids, the model's 32000); the first is "
                            "id 272: \"▁dog\" in the draft, \"▁the\" in the model"))
        << message;
}

TEST_F(Differential, DraftModelOverEngineHeldKv) {
    check(copier_window(), {"partial draft", fixtures() / "speculative" / "draft_partial"});
}

TEST_F(Differential, DraftModelOverLlama) {
    check(llama(), {"self draft", fixtures() / "model_dirs" / "plain"});
    check(llama(), {"copier draft", fixtures() / "speculative" / "copier", {}, false});
}

// Counts the profile spans of what `body` runs, by name.
std::map<std::string, std::uint64_t> spans_of(const std::function<void()>& body) {
    decode::detail::set_trace_capture_override(1);
    const std::size_t before = decode::trace_event_count();
    body();
    decode::detail::set_trace_capture_override(-1);
    const auto trace = decode::export_chrome_trace()["traceEvents"];
    std::map<std::string, std::uint64_t> spans;
    for (std::size_t i = before; i < trace.size(); ++i) ++spans[trace[i]["name"].get<std::string>()];
    return spans;
}

// One target pass per cycle: proposals are verified in the pass that also feeds the pending tokens,
// the last committed token or, on the first cycle, the prompt, so no cycle runs a separate target
// step. The copier's prompt has no repeated pair, so prompt lookup's first cycle proposes nothing and
// prefills alone; a prompt that repeats itself and a draft propose on the first cycle.
TEST_F(Differential, OneTargetPassPerCycle) {
    const auto prompt = copier_prompt();
    std::vector<TokenId> repeating = prompt;
    repeating.insert(repeating.end(), prompt.begin() + 1, prompt.begin() + 6);
    struct Case {
        const char* name;
        std::optional<fs::path> draft;
        std::vector<TokenId> prompt;
        bool first_cycle_proposes;
    };
    const std::vector<Case> cases = {
        {"lookup, nothing to look up in the prompt", std::nullopt, copier_prompt(), false},
        {"lookup, a prompt that repeats itself", std::nullopt, repeating, true},
        {"draft", fixtures() / "speculative" / "draft_partial", copier_prompt(), true},
    };
    for (const auto& c : cases) {
        auto engine = load(copier().dir, c.draft);
        if (c.draft) engine->set_draft_costs(cheap_draft());
        GenerateOptions options;
        options.greedy = true;
        options.stop_on_eos = false;
        options.max_new_tokens = 40;
        options.speculation = c.draft ? SpeculationMethod{SpeculationMethod::DraftModel{}}
                                      : SpeculationMethod{SpeculationMethod::PromptLookup{2, 4}};
        GenerateOptions first = options;
        first.max_new_tokens = 1;
        const auto first_spans = spans_of([&] {
            auto output = engine->generate({PromptInput::tokens(c.prompt), first});
            ASSERT_TRUE(output.has_value()) << output.error().to_string();
        });
        EXPECT_EQ(engine->speculation_counters().proposed > 0, c.first_cycle_proposes) << c.name;
        EXPECT_EQ(first_spans.contains("speculative.verify"), c.first_cycle_proposes) << c.name;

        const auto spans = spans_of([&] {
            auto output = engine->generate({PromptInput::tokens(c.prompt), options});
            ASSERT_TRUE(output.has_value()) << output.error().to_string();
        });
        const auto& counters = engine->speculation_counters();
        EXPECT_GT(counters.proposed, 0U) << c.name;
        EXPECT_GT(counters.accepted, 0U) << c.name;
        EXPECT_EQ(spans.at("speculative.cycle"), counters.cycles) << c.name;
        // A cycle that proposes nothing takes the runner's arg-max, as plain decoding does.
        EXPECT_EQ(spans.contains("speculative.target_step") ? spans.at("speculative.target_step") : 0, 0U) << c.name;
        EXPECT_EQ((spans.contains("speculative.greedy_step") ? spans.at("speculative.greedy_step") : 0) +
                      spans.at("speculative.verify"),
                  counters.cycles)
            << c.name;
    }
}

// A draft whose carried acceptance says it does not pay starts the generation paused and reads
// nothing of the prompt; when the pause ends it catches up over the prompt and the pause's tokens in
// one pass and proposes. In a session, a turn that proposes after a turn that did not catches the
// draft up over both turns. The output is the plain one throughout.
TEST_F(Differential, DeferredDraftReadGivesThePlainOutput) {
    auto engine = load(copier().dir, fixtures() / "speculative" / "draft_partial");
    const std::uint64_t pause = speculative::SpeculationBackoff::kLongestPause;
    auto not_paying = cheap_draft();
    not_paying.acceptance = 0.0;
    auto probing = not_paying;
    probing.deferred_generations = speculative::SpeculationBackoff::kProbeEvery - 1;
    GenerateOptions plain;
    plain.greedy = true;
    plain.stop_on_eos = false;
    plain.speculation = SpeculationMethod{SpeculationMethod::Off{}};
    GenerateOptions draft = plain;
    draft.speculation = SpeculationMethod{SpeculationMethod::DraftModel{}};
    const PromptInput second_prompt = PromptInput::tokens({450, 4996, 17354});

    struct Case {
        const char* name;
        std::uint64_t new_tokens;
        std::vector<speculative::SpeculationCosts> turns;  // the carried costs before each turn
        std::vector<bool> proposes;
    };
    const std::vector<Case> cases = {
        {"paused throughout", 40, {not_paying}, {false}},
        {"resumes after the pause", pause + 40, {not_paying}, {true}},
        {"second turn probes", 40, {not_paying, probing}, {false, true}},
    };
    for (const auto& c : cases) {
        const auto session = engine->create_session().value();
        const auto plain_session = engine->create_session().value();
        for (std::size_t turn = 0; turn < c.turns.size(); ++turn) {
            const std::string what = std::string(c.name) + " turn " + std::to_string(turn);
            const PromptInput prompt = turn == 0 ? PromptInput::tokens(copier_prompt()) : second_prompt;
            plain.max_new_tokens = draft.max_new_tokens = c.new_tokens;
            auto expected = engine->generate_in_session(plain_session, GenerationRequest{prompt, plain}, nullptr);
            ASSERT_TRUE(expected.has_value()) << expected.error().to_string();
            engine->set_draft_costs(c.turns[turn]);
            EngineResult<GenerationOutput> got = std::unexpected(Error("not run"));
            const auto spans = spans_of([&] {
                got = engine->generate_in_session(session, GenerationRequest{prompt, draft}, nullptr);
            });
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(got->token_ids, expected->token_ids) << what;
            EXPECT_EQ(got->text, expected->text) << what;
            EXPECT_EQ(got->finish_reason, expected->finish_reason) << what;
            const auto& counters = engine->speculation_counters();
            EXPECT_EQ(spans.contains("speculative.draft_catch_up"), c.proposes[turn]) << what;
            EXPECT_EQ(spans.contains("speculative.propose"), c.proposes[turn]) << what;
            if (c.proposes[turn]) {
                EXPECT_GT(counters.accepted, 0U) << what;
            } else {
                EXPECT_EQ(counters.proposed, 0U) << what;
            }
        }
        EXPECT_TRUE(engine->close_session(session).has_value());
        EXPECT_TRUE(engine->close_session(plain_session).has_value());
    }
    EXPECT_EQ(engine->paged_kv().sequence_count(), 0U);
}

namespace heads {

// A stand-in head: the target's greedy next token, then what prompt lookup finds after it.
class LookupHead final : public speculative::Proposer {
  public:
    explicit LookupHead(int& cycles) : cycles_(cycles) {}
    EngineResult<speculative::Proposal> propose(const speculative::ProposerContext& context) override {
        if (!context.greedy_next_token || context.last_hidden_state.empty()) return fail("head needs the target step");
        std::vector<TokenId> tokens(context.session_tokens.begin(), context.session_tokens.end());
        tokens.push_back(*context.greedy_next_token);
        speculative::ProposerContext extended = context;
        extended.session_tokens = tokens;
        extended.k = context.k - 1;
        speculative::Proposal proposal{{*context.greedy_next_token}};
        if (extended.k > 0) {
            auto more = speculative::propose_prompt_lookup(1, extended.k, extended).ids;
            proposal.ids.insert(proposal.ids.end(), more.begin(), more.end());
        }
        return proposal;
    }
    void end_cycle() override { ++cycles_; }

  private:
    int& cycles_;
};

class LookupHeads final : public speculative::HeadProposerFactory {
  public:
    EngineResult<std::unique_ptr<speculative::Proposer>> create(const SpeculationMethod&) override {
        return std::make_unique<LookupHead>(cycles);
    }
    int cycles = 0;
};

}  // namespace heads

// The head methods' road through the driver: a target step with its hidden state, the greedy next
// token first in the proposal, one head per generation for MTP. With no head loaded the method is
// reported as not available.
TEST_F(Differential, HeadRoadThroughTheDriver) {
    auto engine = load(fixtures() / "model_dirs" / "hidden");
    const auto& bridge = *engine->kv_bridge();
    MtpSpeculationSpec mtp;
    mtp.target_hidden_output = "hidden_states";
    mtp.num_speculative_tokens = 3;
    GenerateOptions options;
    options.greedy = true;
    options.stop_on_eos = false;
    options.max_new_tokens = 20;
    const std::vector<TokenId> prompt{1, 450, 4996, 17354, 1701, 29916, 432, 17204, 975, 278, 17366, 11203};

    GenerateOptions plain = options;
    plain.speculation = SpeculationMethod{SpeculationMethod::Off{}};
    const auto expected = engine->generate({PromptInput::tokens(prompt), plain}).value();

    for (bool with_head : {true, false}) {
        auto cache = kv::PagedKvCache::with_tensor_storage(bridge.tensor_config().page_size, kv::KvCacheDtype::F32,
                                                           bridge.layer_configs(), 64);
        const auto sequence = cache.new_sequence();
        decode::DecodeSequence seq{
            decode::EngineDecodeSession::create(engine->decoder(), nullptr, nullptr, UINT64_MAX).value(), prompt, 0};
        options.speculation = SpeculationMethod{mtp};
        LogitsProcessorChain chain;
        heads::LookupHeads factory;
        SpeculationCounters counters;
        speculative::SpeculativeRun run{.decoder = engine->decoder(),
                                        .kv_bridge = &bridge,
                                        .paged_kv = cache,
                                        .tokenizer = engine->tokenizer_view(),
                                        .heads = with_head ? &factory : nullptr,
                                        .default_method = SpeculationMethod{SpeculationMethod::Off{}},
                                        .session_id = sequence,
                                        .seq = seq,
                                        .options = options,
                                        .chain = chain,
                                        .counters = &counters};
        DecodeLoopState state(0, std::nullopt, false);
        auto output = speculative::run_speculative_generation(run, state);
        if (!with_head) {
            ASSERT_FALSE(output.has_value());
            EXPECT_EQ(output.error().to_string(), "the mtp proposer is not available");
            continue;
        }
        ASSERT_TRUE(output.has_value()) << output.error().to_string();
        EXPECT_EQ(output->token_ids, expected.token_ids);
        EXPECT_EQ(output->finish_reason, FinishReason::length());
        EXPECT_EQ(factory.cycles, static_cast<int>(counters.cycles));
        EXPECT_GE(counters.accepted, counters.cycles);  // the greedy token always agrees
    }
}

// The loaded heads of the head fixtures (vocabulary 16) through the engine: greedy output with the
// head equals greedy output without speculation, with and without log-probabilities.
TEST_F(Differential, LoadedHeadsThroughTheEngine) {
    const auto dirs = fixtures() / "speculative_heads" / "dirs";
    if (!fs::exists(dirs / "mtp_meta" / "tokenizer.json")) GTEST_SKIP() << "head directories were not built";
    const auto eagle = dirs / "eagle3";
    const auto files = dirs / "mtp_files";
    struct Case {
        const char* name;
        fs::path dir;
        SpeculationMethod configured;
    };
    const std::vector<Case> cases = {
        {"mtp from metadata", dirs / "mtp_meta", {SpeculationMethod::Off{}}},
        {"mtp from files",
         files,
         {MtpSpeculationSpec{(files / "mtp_plain.onnx").string(), "hidden_states", (files / "embed.f32").string(),
                             (files / "lm_head.f32").string(), 16, 16, 3, false}}},
        {"eagle3",
         eagle,
         {Eagle3SpeculationSpec{(eagle / "eagle3.onnx").string(),
                                {"hidden_states.0", "hidden_states.1", "hidden_states.2"},
                                (eagle / "embed.f32").string(),
                                16,
                                16,
                                3,
                                false}}},
        {"shared-kv from config.json", dirs / "shared_kv_config", {SpeculationMethod::Off{}}},
        {"shared-kv from metadata", dirs / "shared_kv_meta", {SpeculationMethod::Off{}}},
    };
    for (const auto& c : cases) {
        auto options = ort::SessionOptions::defaults();
        options.intra_op_threads = 1;
        EngineConfig config;
        config.speculation = c.configured;
        auto engine = Engine::build(c.dir, std::move(config), options);
        ASSERT_TRUE(engine.has_value()) << c.name << ": " << engine.error().to_string();
        for (bool logprobs : {false, true}) {
            GenerateOptions spec;
            spec.greedy = true;
            spec.stop_on_eos = false;
            spec.max_new_tokens = 12;
            spec.logprobs = logprobs;
            spec.top_logprobs = logprobs ? 2 : 0;
            GenerateOptions plain = spec;
            plain.speculation = SpeculationMethod{SpeculationMethod::Off{}};
            ASSERT_TRUE((*engine)->can_speculate(spec)) << c.name;
            const GenerationRequest base{PromptInput::tokens({1, 5, 3, 7, 2, 9, 4}), plain};
            auto expected = (*engine)->generate(base);
            ASSERT_TRUE(expected.has_value()) << c.name << ": " << expected.error().to_string();
            auto got = (*engine)->generate({base.prompt, spec});
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_GT((*engine)->speculation_counters().cycles, 0U) << c.name;
            // The repeated prompt finds the earlier generation's prompt pages in the prefix cache.
            got->cached_tokens = expected->cached_tokens;
            expect_same({*expected, {}}, {*got, {}}, false, c.name);
        }
    }
}

// A request names the loaded head by its spec: paths compare component by component.
TEST_F(Differential, RequestsNamingTheLoadedHead) {
    const auto files = fixtures() / "speculative_heads" / "dirs" / "mtp_files";
    if (!fs::exists(files / "tokenizer.json")) GTEST_SKIP() << "head directories were not built";
    const MtpSpeculationSpec loaded{(files / "mtp_plain.onnx").string(),
                                    "hidden_states",
                                    (files / "embed.f32").string(),
                                    (files / "lm_head.f32").string(),
                                    16,
                                    16,
                                    3,
                                    false};
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    EngineConfig config;
    config.speculation = SpeculationMethod{loaded};
    auto engine = Engine::build(files, std::move(config), options).value();
    auto asks = [&](MtpSpeculationSpec spec) {
        GenerateOptions o;
        o.greedy = true;
        o.speculation = SpeculationMethod{std::move(spec)};
        return engine->can_speculate(o);
    };
    auto dotted = loaded;
    dotted.head_model = (files / "." / "mtp_plain.onnx").string();
    auto doubled = loaded;
    doubled.embedding_weights = files.string() + "//embed.f32";
    auto more_tokens = loaded;
    more_tokens.num_speculative_tokens = 4;
    auto other_head = loaded;
    other_head.head_model = (files / "mtp.onnx").string();
    EXPECT_TRUE(asks(loaded));
    EXPECT_TRUE(asks(dotted));
    EXPECT_TRUE(asks(doubled));
    EXPECT_FALSE(asks(more_tokens));
    EXPECT_FALSE(asks(other_head));
    GenerateOptions lookup;
    lookup.greedy = true;
    lookup.speculation = SpeculationMethod{SpeculationMethod::PromptLookup{2, 0}};
    EXPECT_FALSE(engine->can_speculate(lookup));
    lookup.speculation = SpeculationMethod{SpeculationMethod::DraftModel{}};
    EXPECT_FALSE(engine->can_speculate(lookup));
}

}  // namespace
}  // namespace corvane::engine
