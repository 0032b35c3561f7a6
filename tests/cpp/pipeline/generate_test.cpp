// Generation through pipeline packages: the autoregressive road with routed tensors, the nested
// code grid, optional inputs and their fallbacks, value coercion and the refused plan kinds.
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/pipeline_engine.hpp"
#include "pipeline/pipeline_run.hpp"

namespace corvane::pipeline {
namespace {

namespace fs = std::filesystem;
using ort::OrtTensor;
using ort::TensorElementType;

// Every package path is built from the CORVANE_FIXTURES_DIR environment variable, so these tests
// need it set to the fixtures root; each package sits by name under its pipelines subdirectory.
fs::path package_dir(const std::string& name) {
    return fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "pipelines" / name;
}

// Reads the package's reference.json, which holds the prompt, max_new_tokens and expected ids or
// codes that the tests compare against.
nlohmann::json reference(const std::string& name) {
    std::ifstream in(package_dir(name) / "reference.json");
    return nlohmann::json::parse(in);
}

// Loads a package with the ORT decode backend. On failure it records a non-fatal expectation
// carrying the error text and returns null, so each caller follows with ASSERT_TRUE(engine) to
// stop the test.
std::unique_ptr<PipelineEngine> load(const std::string& name) {
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto loaded = PipelineEngine::load(package_dir(name), config);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? std::move(*loaded) : nullptr;
}

// Greedy decoding keeps the output deterministic, so it can be compared with the stored reference
// ids; max_new_tokens bounds how many tokens the autoregressive loop produces.
engine::GenerationRequest greedy_request(const std::string& prompt, std::uint64_t max_new_tokens) {
    engine::GenerateOptions options;
    options.greedy = true;
    options.max_new_tokens = max_new_tokens;
    return {engine::PromptInput::text(prompt), options};
}

// A 1x3x8x8 float image whose values cycle through 0/7 to 6/7. This gives the vision input fixed
// content. The from_f32 result is dereferenced directly because the 192 elements match the shape.
OrtTensor pixels() {
    std::vector<float> data(3 * 8 * 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 7) / 7.0F;
    return *OrtTensor::from_f32(std::move(data), {1, 3, 8, 8});
}

// The vision package needs its pixel tensor routed in under the section-prefixed key
// "vision.pixel_values" before generation starts. The sink collects each streamed piece so the
// test can check the stream against the returned ids.
TEST(PipelineGenerate, VisionPipelineMatchesTheReferenceAndStreamsEveryPiece) {
    auto engine = load("vlm");
    ASSERT_TRUE(engine);
    const auto ref = reference("vlm");
    auto state = PipelineRunState::create(greedy_request(ref["prompt"], ref["max_new_tokens"]));
    state.tensors.emplace("vision.pixel_values", pixels());
    std::vector<engine::TokenId> streamed;
    // Each piece appends its token id and returns an empty success value.
    const engine::TokenSink sink = [&](const engine::TokenPiece& piece) -> engine::EngineResult<void> {
        streamed.push_back(piece.token_id);
        return {};
    };
    // generate_autoregressive returns a pair: the generation result first, and the routed tensor
    // map left after the run second, which the shape checks below read.
    auto generated = engine->generate_autoregressive(std::move(state), &sink);
    ASSERT_TRUE(generated) << generated.error().to_string();
    const auto expected = ref["ids"].get<std::vector<engine::TokenId>>();
    EXPECT_EQ(generated->first.token_ids, expected);
    EXPECT_EQ(streamed, expected);
    // FinishReason::length shows that the run ended by reaching the max_new_tokens budget taken
    // from the reference.
    EXPECT_EQ(generated->first.finish_reason, engine::FinishReason::length());
    // The prologue output and the latest every-step output stay in the routed map.
    EXPECT_EQ(generated->second.at("vision.image_embeds").shape(), (OrtTensor::Shape{4, 48}));
    EXPECT_EQ(generated->second.at("embedding.inputs_embeds").shape(), (OrtTensor::Shape{1, 4 + 5, 16}));
}

// The state carries no pixel tensor, and generate() is called rather than generate_autoregressive,
// so the required-input check is exercised through the dispatching entry point.
TEST(PipelineGenerate, MissingRequiredInputFailsBeforeAnyStep) {
    auto engine = load("vlm");
    ASSERT_TRUE(engine);
    auto out = engine->generate(PipelineRunState::create(greedy_request("t3 t4", 2)), nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "missing required pipeline input 'vision.pixel_values'");
}

// The cases spell out the prompt rules: the prompt must not be empty, the tile count must be
// positive, and when tiles are given the prompt must hold exactly one placeholder token (id 5 in
// this package).
TEST(PipelineGenerate, PromptAndTileChecks) {
    auto engine = load("vlm");
    ASSERT_TRUE(engine);
    struct Case {
        engine::PromptInput prompt;
        std::optional<std::uint64_t> tiles;
        std::string error;
    };
    const std::vector<Case> cases = {
        {engine::PromptInput::tokens({}), 3, "prompt must contain at least one token"},
        {engine::PromptInput::text(""), std::nullopt, "prompt must contain at least one token"},
        {engine::PromptInput::tokens({5, 6}), 0, "image tile count must be greater than zero"},
        {engine::PromptInput::tokens({6, 7}), 2,
         "num_image_tiles supplied but prompt contains no image placeholder token (id=5); the prompt must contain "
         "exactly one placeholder"},
        {engine::PromptInput::tokens({5, 6, 5}), 2,
         "multi-image count-based expansion is not supported: found 2 image placeholders (id=5) but only an "
         "aggregate tile count is available; supply a single image or thread per-image tile counts"},
    };
    // Reuses the options of a one-token greedy request with the case's prompt, so only the prompt,
    // the tile count and the fixed pixel tensor vary between cases.
    auto run = [](PipelineEngine& e, const engine::PromptInput& prompt, std::optional<std::uint64_t> tiles) {
        auto state = PipelineRunState::create({prompt, greedy_request("", 1).options});
        state.num_image_tiles = tiles;
        state.tensors.emplace("vision.pixel_values", pixels());
        return e.generate_autoregressive(std::move(state), nullptr);
    };
    for (const auto& c : cases) {
        auto out = run(*engine, c.prompt, c.tiles);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.error);
    }
    // [3, 5, 7] with 2 tiles of 4 tokens: the placeholder becomes 8 of them.
    auto expanded = run(*engine, engine::PromptInput::tokens({3, 5, 7}), 2);
    ASSERT_TRUE(expanded) << expanded.error().to_string();
    // The expanded prompt is token 3, then eight image positions, then token 7, giving 1 + 8 + 1 =
    // 10 rows of embedding width 16.
    EXPECT_EQ(expanded->second.at("embedding.inputs_embeds").shape(), (OrtTensor::Shape{1, 10, 16}));

    // A vision section without its placeholder id.
    const fs::path copy = fs::temp_directory_path() / ("corvane_vlm_incomplete_" + std::to_string(::getpid()));
    fs::remove_all(copy);
    fs::copy(package_dir("vlm"), copy);
    nlohmann::json metadata = nlohmann::json::parse(std::ifstream(copy / "inference_metadata.json"));
    // Erasing image_placeholder_token_id leaves the vision section partly filled. Loading still
    // succeeds, but supplying a tile count then fails with the incomplete-contract error.
    metadata["pipeline"]["vision"].erase("image_placeholder_token_id");
    // The temporary ofstream is flushed and closed at the end of this statement, before load reads
    // the file.
    std::ofstream(copy / "inference_metadata.json") << metadata.dump();
    engine::EngineConfig config;
    config.decode_backend = engine::EngineDecodeBackend::Ort;
    auto incomplete = PipelineEngine::load(copy, config);
    ASSERT_TRUE(incomplete) << incomplete.error().to_string();
    auto out = run(**incomplete, engine::PromptInput::tokens({5, 6}), 2);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "image tile count supplied but pipeline metadata vision contract is incomplete: both "
              "image_placeholder_token_id and tokens_per_tile must be set");
    // Cleanup runs only when every assertion above passes; an early ASSERT return leaves the copy
    // behind, and the remove_all before the next copy clears it.
    fs::remove_all(copy);
}

// Without the "bias" presence key, the prompt-bias input takes its zero fallback and the output
// matches the reference. With the key declared and a tensor supplied, that tensor is used instead.
TEST(PipelineGenerate, EncoderDecoderUsesTheZeroFallbackOrTheSuppliedBias) {
    auto engine = load("encdec");
    ASSERT_TRUE(engine);
    const auto ref = reference("encdec");
    auto plain =
        engine->generate(PipelineRunState::create(greedy_request(ref["prompt"], ref["max_new_tokens"])), nullptr);
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->token_ids, ref["ids"].get<std::vector<engine::TokenId>>());

    // With the bias present, a large bias on one id wins every step.
    std::vector<float> bias(32, 0.0F);
    // A 1000 logit bias on id 9 of the 32-wide vocabulary outweighs the model's own logits, so
    // greedy decoding picks 9 at all four steps.
    bias[9] = 1000.0F;
    auto state = PipelineRunState::create(greedy_request(ref["prompt"], 4));
    state.presence_keys.insert("bias");
    state.tensors.emplace("decoder.prompt_bias", *OrtTensor::from_f32(bias, {1, 32}));
    auto biased = engine->generate(std::move(state), nullptr);
    ASSERT_TRUE(biased) << biased.error().to_string();
    EXPECT_EQ(biased->token_ids, (std::vector<engine::TokenId>{9, 9, 9, 9}));
    // The fixture tokenizer renders id 9 as t9 and joins the pieces with spaces.
    EXPECT_EQ(biased->text, "t9 t9 t9 t9");
}

// With no tensors and no presence keys, apply_optional_inputs builds the fallback: a Float32 [1,
// 32] tensor of zeros under decoder.prompt_bias.
TEST(OptionalInputs, FallbacksAndPresenceChecks) {
    auto engine = load("encdec");
    ASSERT_TRUE(engine);
    auto zeros = apply_optional_inputs(*engine, {}, {});
    ASSERT_TRUE(zeros) << zeros.error().to_string();
    const auto& fallback = zeros->at("decoder.prompt_bias");
    EXPECT_EQ(fallback.element_type(), TensorElementType::Float32);
    EXPECT_EQ(fallback.shape(), (OrtTensor::Shape{1, 32}));
    EXPECT_EQ(*fallback.f32_data(), std::vector<float>(32, 0.0F));

    struct Case {
        PresenceKeys keys;
        bool supply;
        std::string error;
    };
    // Three refusals are checked: a presence key that is an empty string, a key declared present
    // with no tensor supplied, and a supplied tensor whose key was not declared present.
    const std::vector<Case> cases = {
        {{""}, true, "pipeline request presence keys must be non-empty"},
        {{"bias"},
         false,
         "missing optional-but-present pipeline input 'decoder.prompt_bias' for presence key 'bias': supply the "
         "destination endpoint or an active routed source"},
        {{},
         true,
         "pipeline input 'decoder.prompt_bias' is associated with presence key 'bias' but that key was declared "
         "absent"},
    };
    for (const auto& c : cases) {
        TensorMap supplied;
        if (c.supply)
            supplied.emplace("decoder.prompt_bias", *OrtTensor::from_f32(std::vector<float>(32, 1.0F), {1, 32}));
        auto out = apply_optional_inputs(*engine, std::move(supplied), c.keys);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), c.error);
    }
    // The message depends on the presence argument. Null means the input is absent and its
    // fallback failed; a key set containing 'bias' means the caller declared the input present but
    // did not supply it.
    EXPECT_EQ(
        missing_pipeline_input_error(*engine, "decoder", "prompt_bias", nullptr).message(),
        "missing or invalid fallback for absent optional pipeline input 'decoder.prompt_bias' (presence key 'bias')");
    PresenceKeys bias{"bias"};
    EXPECT_EQ(missing_pipeline_input_error(*engine, "decoder", "prompt_bias", &bias).message(),
              "missing optional-but-present pipeline input 'decoder.prompt_bias' for presence key 'bias'");

    // A shape symbol keeps the first value bound to it. Binding the same value again succeeds,
    // binding a different value is a conflict naming both values, and the dynamic dimension -1
    // cannot bind a symbol.
    FallbackSymbols symbols;
    EXPECT_TRUE(bind_fallback_symbol(symbols, "T", 7, "a.x"));
    EXPECT_TRUE(bind_fallback_symbol(symbols, "T", 7, "a.y"));
    EXPECT_EQ(bind_fallback_symbol(symbols, "T", 8, "a.z").error().message(),
              "conflicting values for fallback shape symbol 'T': 7 and 8 while resolving 'a.z'");
    EXPECT_EQ(bind_fallback_symbol(symbols, "U", -1, "a.z").error().message(),
              "cannot resolve fallback shape symbol 'U' for 'a.z' from dynamic dimension -1");
}

// The audio package runs a nested plan. The returned token ids are the flattened code grid, [1,
// 16, 4] or 64 values, and the text is empty.
TEST(PipelineGenerate, NestedPipelineReturnsTheReferenceCodeGrid) {
    auto engine = load("audio");
    ASSERT_TRUE(engine);
    const auto ref = reference("audio");
    // max_new_tokens does not bound the frames.
    auto generated = engine->generate_nested(PipelineRunState::create(greedy_request(ref["prompt"], 1)));
    ASSERT_TRUE(generated) << generated.error().to_string();
    const auto expected = ref["codes"].get<std::vector<engine::TokenId>>();
    EXPECT_EQ(generated->first.token_ids, expected);
    EXPECT_EQ(generated->first.text, "");
    EXPECT_EQ(generated->first.finish_reason, engine::FinishReason::length());
    // The grid is read back from the routed map under the outer section's output name.
    const auto& grid = generated->second.at("outer.output_codes");
    EXPECT_EQ(grid.shape(), (OrtTensor::Shape{1, 16, 4}));
    EXPECT_EQ(grid.i64_data()->size(), expected.size());
    // generate() dispatches a nested plan to the same road.
    auto again = engine->generate(PipelineRunState::create(greedy_request(ref["prompt"], 1)), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token_ids, expected);
}

// Each of these packages loads, but generate() refuses it. The error chain holds the generate()
// message followed by the strategy message, in that order.
TEST(PipelineGenerate, OtherPlanKindsAreRefused) {
    for (const char* name : {"single", "diffusion", "masked", "composite"}) {
        SCOPED_TRACE(name);
        auto engine = load(name);
        ASSERT_TRUE(engine);
        auto out = engine->generate(PipelineRunState::create(greedy_request("t1", 1)), nullptr);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().chain(),
                  (std::vector<std::string>{"generate() requires an autoregressive pipeline; use run_pipeline() for "
                                            "single-pass or iterative (diffusion) pipelines",
                                            "pipeline strategy is not autoregressive"}));
    }
    // The reverse also holds: the autoregressive vision package is refused by generate_nested.
    auto vlm = load("vlm");
    ASSERT_TRUE(vlm);
    EXPECT_EQ(vlm->generate_nested(PipelineRunState::create(greedy_request("t1", 1))).error().message(),
              "synthesize()/generate() on a nested pipeline requires a nested_autoregressive plan");
}

// 1.5 and -2.0 are exact in half precision, so widening to Float32 returns them unchanged.
TEST(PipelineValues, CoercionBetweenElementTypes) {
    auto f16 = *OrtTensor::from_f32_as(std::vector<float>{1.5F, -2.0F}, {2}, TensorElementType::Float16);
    auto widened = coerce_value(f16, TensorElementType::Float32);
    ASSERT_TRUE(widened);
    EXPECT_EQ(widened->element_type(), TensorElementType::Float32);
    EXPECT_EQ(*widened->f32_data(), (std::vector<float>{1.5F, -2.0F}));

    auto ids = *OrtTensor::from_i64({3, 4}, {2});
    // Asking for Float32 on an Int64 tensor returns it still typed Int64 rather than converting
    // it.
    auto unchanged = coerce_value(ids, TensorElementType::Float32);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->element_type(), TensorElementType::Int64);

    // 1 + 2^-8 is halfway between two bfloat16 values and rounds to the even one (1.0).
    auto f32 = *OrtTensor::from_f32(std::vector<float>{1.0F + 1.0F / 256.0F, 3.0F}, {2});
    auto bf16 = coerce_value(f32, TensorElementType::BFloat16);
    ASSERT_TRUE(bf16);
    // In bfloat16, 0x3F80 is 1.0 and 0x4040 is 3.0.
    EXPECT_EQ(*bf16->bf16_bits(), (std::vector<std::uint16_t>{0x3F80, 0x4040}));
}

// The argmax reads the last row. For [1, 1, 3] the tie at 0.7 goes to the first maximum, index 1.
// For [2, 2] the last row {0, 1} gives 1 despite the 9 in the first row. A batch of 2 is rejected.
TEST(PipelineValues, NestedReaders) {
    auto row = *OrtTensor::from_f32(std::vector<float>{0.1F, 0.7F, 0.7F}, {1, 1, 3});
    EXPECT_EQ(*argmax_last_logits_row(row), 1U);
    auto two_rows = *OrtTensor::from_f32(std::vector<float>{9.0F, 0.0F, 0.0F, 1.0F}, {2, 2});
    EXPECT_EQ(*argmax_last_logits_row(two_rows), 1U);
    auto batch = *OrtTensor::from_f32(std::vector<float>(10, 0.0F), {2, 1, 5});
    EXPECT_EQ(argmax_last_logits_row(batch).error().message(), "unsupported logits tensor shape: [2, 1, 5]");

    auto hidden = *OrtTensor::from_f32(std::vector<float>{1, 2, 3, 4, 5, 6}, {1, 2, 3});
    // The seed keeps only the final position: from [1, 2, 3] it returns [1, 1, 3] holding the
    // second row, 4, 5, 6.
    auto seed = last_hidden_state_seed(hidden);
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->shape(), (OrtTensor::Shape{1, 1, 3}));
    EXPECT_EQ(*seed->f32_data(), (std::vector<float>{4, 5, 6}));

    // Only the exact name "code_embeds" is found; a list without it gives nullopt.
    EXPECT_EQ(find_per_code_embedding_output({"logits", "present.0.key", "code_embeds"}), "code_embeds");
    EXPECT_EQ(find_per_code_embedding_output({"Logits", "present.0.value"}), std::nullopt);

    std::vector<OrtTensor> values;
    values.push_back(*OrtTensor::from_f32(std::vector<float>{1}, {1}));
    // With the last flag true, asking for 'logits' succeeds against the single output
    // 'next_logits'. With it false, the name must match. A name found at index 1 fails because
    // only one value is supplied.
    EXPECT_TRUE(find_named_output({"next_logits"}, values, "logits", true));
    EXPECT_EQ(find_named_output({"next_logits"}, values, "logits", false).error().message(),
              "model did not expose output 'logits'");
    EXPECT_EQ(find_named_output({"a", "logits"}, values, "logits", false).error().message(),
              "output 'logits' index was out of range");
}

}  // namespace
}  // namespace corvane::pipeline
