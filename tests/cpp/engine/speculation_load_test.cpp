// The proposer heads at engine load: found from metadata and config.json or configured, checked
// against the target decoder, and held by the engine for the speculative driver.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "../decode/test_support.hpp"
#include "../speculative/heads_support.hpp"
#include "engine/entry/engine.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using decode::testing::error_of;
namespace heads = speculative::testing;

// Root of the speculative model directories; the fixture below skips every test when it is absent.
fs::path dirs() { return fs::path(heads::fixtures()) / "dirs"; }

// Speculation defaults to Off, so a directory's own metadata or config.json decides the head.
// Session options use one intra-op thread.
Result<std::unique_ptr<Engine>> build(const fs::path& dir, SpeculationMethod method = {SpeculationMethod::Off{}}) {
    EngineConfig config;
    config.speculation = std::move(method);
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    return Engine::build(dir, std::move(config), options);
}

// Built to match the `mtp_files` directory. The failure table copies it and changes one field per
// case.
MtpSpeculationSpec mtp_files_spec() {
    const auto d = dirs() / "mtp_files";
    return {(d / "mtp_plain.onnx").string(),
            "hidden_states",
            (d / "embed.f32").string(),
            (d / "lm_head.f32").string(),
            16,
            16,
            3,
            false};
}

Eagle3SpeculationSpec eagle3_spec(const std::string& head = "eagle3.onnx") {
    const auto d = dirs() / "eagle3";
    return {(d / head).string(),
            {"hidden_states.0", "hidden_states.1", "hidden_states.2"},
            (d / "embed.f32").string(),
            16,
            16,
            3,
            false};
}

SharedKvSpeculationSpec shared_kv_spec() {
    const auto d = dirs() / "shared_kv_config";
    return {(d / "shared_kv.onnx").string(), "prev_hidden", (d / "embed.f32").string(), {{"layer0", {0}}}, 16, 16, 3};
}

// The drafted tokens of the engine's MTP head proposer, after `prompt`.
std::vector<std::uint32_t> mtp_proposal(const Engine& engine, const std::vector<std::uint32_t>& prompt,
                                        std::uint64_t k) {
    // The proposer is made from the engine's own speculation method. It is fed the target model's
    // last `hidden_states` row and the first greedy continuation token, and then asked for k
    // drafts.
    auto proposer = engine.create_head_proposer(engine.speculation()).value();
    auto hidden = heads::run_target("target.onnx", prompt).last_row("hidden_states");
    speculative::ProposerContext context;
    context.session_tokens = prompt;
    context.greedy_next_token = heads::continuation(prompt, 1)[0];
    context.last_hidden_state = std::span<const float>(hidden);
    context.k = k;
    return proposer->propose(context).value().ids;
}

// Each test is skipped rather than failed when the fixture directories were not built.
class SpeculationLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(dirs())) GTEST_SKIP() << "speculative model directories were not built";
    }
};

// With speculation Off, the MTP head is discovered from `mtp_meta`. Its embedding refers to the
// target model's initializer by name rather than to a separate file.
TEST_F(SpeculationLoadTest, MtpFromTheMetadataOverTargetInitializers) {
    auto engine = build(dirs() / "mtp_meta");
    ASSERT_TRUE(engine) << engine.error().to_string();
    const auto* spec = std::get_if<MtpSpeculationSpec>(&(*engine)->speculation().value);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->vocab_size, 16U);
    EXPECT_EQ(spec->num_speculative_tokens, 3U);
    const auto* mtp = (*engine)->mtp();
    ASSERT_NE(mtp, nullptr);
    EXPECT_EQ(mtp->head_config.mtp_state_output, "mtp_state");
    const auto* embedding = std::get_if<speculative::TargetInitializerTensor>(&mtp->weights.embedding);
    ASSERT_NE(embedding, nullptr);
    EXPECT_EQ(embedding->name, "model.embed_tokens.weight");
    const std::vector<std::uint32_t> prompt{6, 1, 14};
    // Four drafts must equal the target's own greedy continuation of the prompt.
    EXPECT_EQ(mtp_proposal(**engine, prompt, 4), heads::continuation(prompt, 4));
    // Requests still decode plainly until the driver runs the head.
    EXPECT_TRUE((*engine)->paged_kv().has_tensor_storage());
    GenerationRequest request{PromptInput::tokens({6, 1, 14}), {}};
    request.options.max_new_tokens = 5;
    request.options.greedy = true;
    request.options.stop_on_eos = false;
    EXPECT_EQ((*engine)->generate(request).value().token_ids, heads::continuation(prompt, 5));

    // A directory declaring `accepted_prefix` kv_mode is refused at build time with this exact
    // message.
    EXPECT_EQ(error_of(build(dirs() / "mtp_accepted_prefix")),
              "MTP kv_mode accepted_prefix is declared but not executable: the frozen Merrow contract does not define "
              "correction-token/cache alignment");
}

// When weight files are configured, the lm_head is loaded as a shared `LmHeadMatrix`, and no state
// output is set.
TEST_F(SpeculationLoadTest, MtpFromConfiguredWeightFiles) {
    auto engine = build(dirs() / "mtp_files", SpeculationMethod{mtp_files_spec()});
    ASSERT_TRUE(engine) << engine.error().to_string();
    const auto* mtp = (*engine)->mtp();
    ASSERT_NE(mtp, nullptr);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const speculative::LmHeadMatrix>>(mtp->weights.lm_head));
    EXPECT_FALSE(mtp->head_config.mtp_state_output);
    const std::vector<std::uint32_t> prompt{0, 0, 3, 9};
    EXPECT_EQ(mtp_proposal(**engine, prompt, 3), heads::continuation(prompt, 3));

    const auto heads_dir = fs::path(heads::fixtures()) / "heads";
    // The process id keeps concurrent runs from sharing this file. Its 10 bytes cannot divide into
    // 4-byte f32 values.
    const auto tmp = fs::temp_directory_path() / fmt::format("corvane_mtp_weights_{}", ::getpid());
    std::ofstream(tmp, std::ios::binary) << "0123456789";
    struct Case {
        std::function<void(MtpSpeculationSpec&)> change;
        std::string message;
    };
    // Each case breaks one check: the hidden size against the target output shape, a non-MTP head,
    // a head declaring hidden size 0, the embedding length (256 != 8*16), and the byte length of
    // the weight file.
    const std::vector<Case> cases = {
        {[](auto& s) { s.hidden_size = 8; },
         "MTP target hidden-state output 'hidden_states' shape [-1, -1, 16] does not match configured Bsh with hc_mult "
         "1 and hidden size 8"},
        {[&](auto& s) { s.head_model = (heads_dir / "eagle3.onnx").string(); },
         "Failed to inspect MTP head: Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states "
         "inputs and an MTP hidden output)"},
        // A head that declares a hidden size of 0 is refused before anything divides by it.
        {[&](auto& s) { s.head_model = (heads_dir / "mtp_zero_hidden.onnx").string(); },
         "Failed to inspect MTP head: Invalid argument: MTP head inputs_embeds 'inputs_embeds' declares a hidden size "
         "of 0; the hidden size must be greater than zero"},
        {[](auto& s) { s.vocab_size = 8; },
         "Invalid MTP embedding weights: embedder weight length 256 != vocab 8 * hidden 16"},
        {[&](auto& s) { s.lm_head_weights = tmp.string(); },
         fmt::format("f32 weight file '{}' has byte length 10, which is not divisible by 4", tmp.string())},
    };
    for (const auto& c : cases) {
        auto spec = mtp_files_spec();
        c.change(spec);
        EXPECT_EQ(error_of(build(dirs() / "mtp_files", SpeculationMethod{spec})), c.message);
    }
    // Only the prefix is compared; `rfind` at position 0 acts as a starts-with test.
    auto missing = mtp_files_spec();
    missing.head_model = (heads_dir / "missing.onnx").string();
    EXPECT_EQ(error_of(build(dirs() / "mtp_files", SpeculationMethod{missing})).rfind("Failed to load MTP head: ", 0),
              0U);
    // The `EXPECT` checks do not return early, so the temporary file is removed even when a case
    // fails.
    fs::remove(tmp);
}

// The fused hidden size of 48 is checked against three target layers, which the error below calls
// "totaling 48".
TEST_F(SpeculationLoadTest, Eagle3Configured) {
    auto engine = build(dirs() / "eagle3", SpeculationMethod{eagle3_spec()});
    ASSERT_TRUE(engine) << engine.error().to_string();
    const auto* eagle3 = (*engine)->eagle3();
    ASSERT_NE(eagle3, nullptr);
    EXPECT_EQ(eagle3->io.fused_hidden_size, 48);
    EXPECT_EQ(eagle3->embedding->vocab_size(), 16U);
    // Every cycle's proposer shares the engine's table.
    auto proposer = (*engine)->create_head_proposer(SpeculationMethod{eagle3_spec()});
    ASSERT_TRUE(proposer) << proposer.error().to_string();
    EXPECT_EQ(error_of((*engine)->create_head_proposer(SpeculationMethod{mtp_files_spec()})),
              "no proposer head is loaded for this speculation method");
    const std::vector<std::uint32_t> prompt{1, 15, 4};
    auto run = heads::run_target("target.onnx", prompt);
    // One last-row state is collected per target layer (low, middle, high); the high one also
    // serves as `last_hidden_state`.
    std::vector<std::vector<float>> states;
    for (const char* name : {"hidden_states.0", "hidden_states.1", "hidden_states.2"})
        states.push_back(run.last_row(name));
    speculative::ProposerContext context;
    context.session_tokens = prompt;
    context.greedy_next_token = heads::continuation(prompt, 1)[0];
    context.hidden_states = states;
    context.last_hidden_state = states.back();
    context.k = 4;
    EXPECT_EQ((*proposer)->propose(context).value().ids, heads::continuation(prompt, 4));

    const auto heads_dir = fs::path(heads::fixtures()) / "heads";
    struct Case {
        Eagle3SpeculationSpec spec;
        std::string message;
    };
    // Copies the base spec, applies `change` and returns the copy, so each case owns an
    // independent spec.
    auto with = [](Eagle3SpeculationSpec s, auto change) {
        change(s);
        return s;
    };
    // The refusal cases are: a fused size of 32 instead of 48, an MTP model offered as EAGLE-3, a
    // Float16 input, a draft vocabulary larger than the embedding's, an embedding length mismatch,
    // and a hidden output the target model lacks.
    const std::vector<Case> cases = {
        {eagle3_spec("eagle3_double_fused.onnx"),
         "EAGLE-3 head fused hidden size 32 does not match three target layers totaling 48"},
        {with(eagle3_spec(), [&](auto& s) { s.head_model = (heads_dir / "mtp.onnx").string(); }),
         "configured EAGLE-3 head model does not expose EAGLE-3 head I/O"},
        {with(eagle3_spec(), [&](auto& s) { s.head_model = (heads_dir / "eagle3_f16.onnx").string(); }),
         "Failed to inspect EAGLE-3 head: Invalid argument: EAGLE-3 tensor 'inputs_embeds' must be Float32, got "
         "Float16"},
        {with(eagle3_spec(), [](auto& s) { s.vocab_size = 8; }),
         "EAGLE-3 draft vocabulary 16 exceeds target embedding vocabulary 8"},
        {with(eagle3_spec(), [](auto& s) { s.vocab_size = 32; }),
         "Invalid EAGLE-3 embedding weights: embedder weight length 256 != vocab 32 * hidden 16"},
        {with(eagle3_spec(), [](auto& s) { s.target_hidden_outputs[1] = "prev_hidden"; }),
         "EAGLE-3 target model must expose hidden-state output 'prev_hidden'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(build(dirs() / "eagle3", SpeculationMethod{c.spec})), c.message);
}

TEST_F(SpeculationLoadTest, SharedKvFoundInConfigJsonAndMetadata) {
    // The same head must be found from config.json in one directory and from metadata in the
    // other. Its model path resolves inside that directory.
    for (const char* name : {"shared_kv_config", "shared_kv_meta"}) {
        SCOPED_TRACE(name);
        auto engine = build(dirs() / name);
        ASSERT_TRUE(engine) << engine.error().to_string();
        const auto* spec = std::get_if<SharedKvSpeculationSpec>(&(*engine)->speculation().value);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->target_hidden_output, "prev_hidden");
        EXPECT_EQ(fs::path(spec->model), dirs() / name / "shared_kv.onnx");
        const auto* shared = (*engine)->shared_kv();
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->io.group_names, (std::vector<std::string>{"layer0"}));
        auto proposer = (*engine)->create_head_proposer((*engine)->speculation());
        ASSERT_TRUE(proposer) << proposer.error().to_string();
        // One cycle over the target step of a prompt, its KV gathered as the paged cache gives it.
        const std::vector<std::uint32_t> prompt{7, 7, 2};
        auto run = heads::run_target("target_prev.onnx", prompt);
        auto hidden = run.last_row("prev_hidden");
        // The KV is built from the target run's `present.0` key and value, with count set to the
        // prompt length, as the paged cache would supply it.
        kv::GatheredKv gathered;
        gathered.layers.push_back(
            {run.get("present.0.key").f32_data().value(), run.get("present.0.value").f32_data().value(), 1, 1});
        gathered.count = prompt.size();
        speculative::ProposerContext context;
        context.session_tokens = prompt;
        context.greedy_next_token = heads::continuation(prompt, 1)[0];
        context.last_hidden_state = hidden;
        // `context` holds only a pointer to `gathered`, which must stay alive until `propose`
        // returns.
        context.target_kv = &gathered;
        context.k = 3;
        EXPECT_EQ((*proposer)->propose(context).value().ids, heads::continuation(prompt, 3));
    }
    const auto heads_dir = fs::path(heads::fixtures()) / "heads";
    struct Case {
        std::function<void(SharedKvSpeculationSpec&)> change;
        std::string message;
    };
    // The cases cover: a group name the model lacks, a vocabulary mismatch, a model without
    // proposer I/O, a key input with no value input, and a backbone hidden size that the target
    // output does not end in.
    const std::vector<Case> cases = {
        {[](auto& s) { s.shared_kv[0].name = "layer9"; },
         "shared-KV proposer model does not expose shared_kv group 'layer9'"},
        {[](auto& s) { s.vocab_size = 8; }, "shared-KV proposer vocabulary 16 does not match configured vocab size 8"},
        {[&](auto& s) { s.model = (heads_dir / "mtp.onnx").string(); },
         "configured shared-KV proposer model does not expose proposer I/O"},
        {[&](auto& s) { s.model = (heads_dir / "shared_kv_key_only.onnx").string(); },
         "Failed to inspect shared-KV proposer model: Invalid argument: shared_kv group 'layer0' has a key input "
         "without a matching value input"},
        {[](auto& s) { s.backbone_hidden_size = 8; },
         "shared-KV proposer target hidden-state output 'prev_hidden' shape [-1, -1, 16] does not end in configured "
         "backbone hidden size 8"},
    };
    // Every case starts from a fresh `shared_kv_spec` copy and builds against `shared_kv_config`.
    for (const auto& c : cases) {
        auto spec = shared_kv_spec();
        c.change(spec);
        EXPECT_EQ(error_of(build(dirs() / "shared_kv_config", SpeculationMethod{spec})), c.message);
    }
}

}  // namespace
}  // namespace corvane::engine
