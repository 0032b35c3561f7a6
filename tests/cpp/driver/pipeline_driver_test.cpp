// The pipeline driver thread against a scripted pipeline backend.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_backend.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/driver/pipeline_driver.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

using namespace testing;

// Streams each word of a text prompt as a piece and finishes with the prompt; "fail" fails.
class WordsBackend final : public PipelineBackend {
  public:
    Result<engine::GenerationOutput> generate(pipeline::PipelineRunState state,
                                              const engine::TokenSink* sink) override {
        // std::get throws std::bad_variant_access unless the prompt is text; every request in this
        // file comes from request(), which always builds a text prompt.
        const auto prompt = std::get<std::string>(state.request.prompt.value);
        // The failure returns before any word reaches the sink, so the receiver sees the error
        // with no streamed pieces ahead of it, which is the "| error ..." expected further down.
        if (prompt == "fail") return fail("missing required pipeline input 'vision.pixel_values'");
        // Words are split on whitespace. Example: "a b c" sends the pieces "a", "b" and "c" in
        // that order and collects token_ids {1, 1, 1}.
        std::istringstream words(prompt);
        std::string word;
        engine::GenerationOutput output;
        while (words >> word) {
            // Each word goes to the sink before the next one is read. A sink error ends generation
            // at once and becomes this call's error, so later words are never sent. The sink
            // pointer is dereferenced without a check.
            if (auto sent = (*sink)(engine::TokenPiece{std::nullopt, word, 1}); !sent)
                return std::unexpected(sent.error());
            output.token_ids.push_back(1);
        }
        // The finish reason is always length and the text is the whole prompt, whatever
        // max_new_tokens says; this backend never reads the options.
        output.finish_reason = engine::FinishReason::length();
        output.text = prompt;
        return output;
    }
};

// Builds a text prompt with default options except a limit of 8 new tokens; the pipeline tests
// only vary the prompt.
engine::GenerationRequest request(const std::string& prompt) {
    engine::GenerationRequest r{engine::PromptInput::text(prompt), {}};
    r.options.max_new_tokens = 8;
    return r;
}

// Submits with empty image and summary lists, so the driver tests exercise a text-only pipeline
// generation.
core::Async<std::expected<core::EventReceiver, SubmitError>> submit_pipeline(const EngineDriver& driver,
                                                                             engine::GenerationRequest& r) {
    std::vector<media::ImageInputEntry> images;
    std::vector<media::ImageExpansionSummary> summaries;
    return driver.submit_pipeline_generate(r, images, summaries);
}

// The real shape is always {1, 2} with two Float32 values; only the declared shape varies. A
// declared {1, 2} or {1, -1} matches, {1, 3} does not.
media::ImageInputTensor pixels(std::string name, std::vector<std::int64_t> declared) {
    media::ImageInputTensor t;
    t.model_input_name = std::move(name);
    t.type = ort::TensorElementType::Float32;
    t.declared_shape = std::move(declared);
    t.shape = {1, 2};
    t.data = std::vector<float>{0.5F, 1.5F};
    return t;
}

TEST(PipelineDriver, ImageTensorsAreCheckedAndPlacedUnderTheirEndpoints) {
    std::vector<media::ImageExpansionSummary> summaries(2);
    summaries[1].image_index = 1;
    // The declared {1, -1} is accepted against the real {1, 2}, so -1 matches any extent here. The
    // two floats come back unchanged under their endpoint name.
    auto state = inject_pipeline_tensors(request("x"), {pixels("vision.pixel_values", {1, -1})}, summaries);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(*state->tensors.at("vision.pixel_values").f32_data(), (std::vector<float>{0.5F, 1.5F}));
    // Images declare the image presence key; a tensor without summaries (audio features) and no tensor do not.
    EXPECT_EQ(state->presence_keys, (pipeline::PresenceKeys{"image"}));
    // A tensor with no summaries is accepted but adds no presence key; only summaries bring in
    // "image".
    auto audio = inject_pipeline_tensors(request("x"), {pixels("encoder.input_features", {1, -1})}, {});
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_TRUE(audio->presence_keys.empty());
    EXPECT_TRUE(inject_pipeline_tensors(request("x"), {}, {})->presence_keys.empty());

    // A summary's image_index must equal its position in the list. Index 3 at position 1 is
    // refused even with no tensors at all, so the ordering check runs on summaries alone.
    summaries[1].image_index = 3;
    EXPECT_EQ(inject_pipeline_tensors(request("x"), {}, summaries).error().message(),
              "What: pipeline image admission ordering is inconsistent. Why: prompt image 1 carries expansion summary "
              "index 3. How: preserve image content parts, tensor packing, and summaries in prompt order.");
    // The same endpoint name twice is refused before any shape check, even though both tensors are
    // valid.
    EXPECT_EQ(
        inject_pipeline_tensors(request("x"), {pixels("v.p", {1, 2}), pixels("v.p", {1, 2})}, {}).error().message(),
        "What: pipeline tensor injection rejected a duplicate endpoint. Why: 'v.p' was supplied more than once. "
        "How: declare each preprocessing output endpoint exactly once.");
    // Same dtype, but the declared [1, 3] differs from the real [1, 2]. This fails the
    // type-and-shape check, reported as "could not be injected".
    EXPECT_EQ(
        inject_pipeline_tensors(request("x"), {pixels("v.p", {1, 3})}, {}).error().message(),
        "What: pipeline endpoint 'v.p' could not be injected. Why: expected dtype Float32 shape [1, 3], got dtype "
        "Float32 shape [1, 2]. How: correct the typed preprocessing output and its endpoint binding.");
    // Uint8 with a matching shape passes the check and then fails at the later step, reported as
    // "could not be materialized". These two messages tell apart a contract mismatch from a
    // missing constructor.
    auto bytes = pixels("v.b", {1, 2});
    bytes.type = ort::TensorElementType::Uint8;
    bytes.data = std::vector<std::uint8_t>{1, 2};
    EXPECT_EQ(inject_pipeline_tensors(request("x"), {bytes}, {}).error().message(),
              "What: pipeline endpoint 'v.b' could not be materialized. Why: expected dtype Uint8 shape [1, 2], but "
              "corvane-ort has no owned Value constructor for this typed processor output. How: add the matching Value "
              "constructor operation before serving this metadata contract.");
}

// Typed tensors of the element types without an owned constructor are refused as such once their
// type and shape match; Bool data is held as bytes and still reads as Bool.
TEST(PipelineDriver, TypedTensorsWithoutAConstructor) {
    using T = ort::TensorElementType;
    // Each error is the message prefix that follows the endpoint name. The "got dtype" half shows
    // the dtype is read from the data variant, not from the type field.
    const struct {
        T type;
        media::ImageTensorData data;
        std::string error;
    } cases[] = {
        {T::Uint8, std::vector<std::uint8_t>{1, 0},
         "could not be materialized. Why: expected dtype Uint8 shape [1, 2]"},
        {T::Bool, std::vector<std::uint8_t>{1, 0}, "could not be materialized. Why: expected dtype Bool shape [1, 2]"},
        {T::Int8, std::vector<std::int8_t>{1, 0}, "could not be materialized. Why: expected dtype Int8 shape [1, 2]"},
        {T::Int32, std::vector<std::int32_t>{1, 0},
         "could not be materialized. Why: expected dtype Int32 shape [1, 2]"},
        {T::Bool, std::vector<std::int32_t>{1, 0},
         "could not be injected. Why: expected dtype Bool shape [1, 2], got dtype Int32 shape [1, 2]"},
    };
    // Every case keeps the declared and real shape [1, 2], so only the element type and data vary.
    // The last case has a Bool type over int32 data, so it fails the earlier check rather than
    // materialization.
    for (const auto& c : cases) {
        auto t = pixels("v.m", {1, 2});
        t.type = c.type;
        t.data = c.data;
        auto state = inject_pipeline_tensors(request("x"), {t}, {});
        ASSERT_FALSE(state) << c.error;
        EXPECT_TRUE(state.error().message().starts_with("What: pipeline endpoint 'v.m' " + c.error))
            << state.error().message();
    }
}

// Always four floats under "vision.pixel_values"; tests vary only the tile count and the shape the
// values claim.
media::LegacyAggregateImageInput aggregate(std::optional<std::uint64_t> tiles, std::vector<std::int64_t> shape) {
    return {"vision.pixel_values", tiles, {0.25F, 0.5F, 0.75F, 1.0F}, std::move(shape)};
}

// {1, 4} and {2, 2} both hold four values and are injected. Any tile count is refused, whatever
// the shape. [1, 3, 2, 2] needs 12 values but only 4 are given, so tensor construction fails.
TEST(PipelineDriver, LegacyAggregateImageInputs) {
    const struct {
        std::optional<std::uint64_t> tiles;
        std::vector<std::int64_t> shape;
        std::string error;  // empty: injected
    } cases[] = {
        {std::nullopt, {1, 4}, ""},
        {std::nullopt, {2, 2}, ""},
        {2,
         {1, 4},
         "What: legacy aggregate image input 'vision.pixel_values' was rejected. Why: num_tiles cannot preserve "
         "per-image placeholder ordering. How: use the typed image tensor bundle and expansion summaries."},
        {std::nullopt,
         {1, 3, 2, 2},
         "What: pipeline endpoint 'vision.pixel_values' tensor construction failed. Why: expected Float32 shape "
         "[1, 3, 2, 2]. How: correct the processor output shape/data length."},
    };
    for (const auto& c : cases) {
        // Tags any failure inside this iteration with the case's shape, since the cases have no
        // names.
        SCOPED_TRACE(pipeline::shape_text(c.shape));
        auto state = inject_pipeline_tensors(request("x"), {aggregate(c.tiles, c.shape)}, {});
        if (c.error.empty()) {
            ASSERT_TRUE(state) << state.error().to_string();
            EXPECT_EQ(*state->tensors.at("vision.pixel_values").f32_data(),
                      (std::vector<float>{0.25F, 0.5F, 0.75F, 1.0F}));
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().message(), c.error);
        }
    }
    // An aggregate and a typed tensor under one endpoint are a duplicate like any other.
    EXPECT_EQ(inject_pipeline_tensors(request("x"),
                                      {aggregate(std::nullopt, {1, 4}), pixels("vision.pixel_values", {1, 2})}, {})
                  .error()
                  .message(),
              "What: pipeline tensor injection rejected a duplicate endpoint. Why: 'vision.pixel_values' was supplied "
              "more than once. How: declare each preprocessing output endpoint exactly once.");
}

// The driver kind is placed in the message, so the pipeline driver and the engine driver report
// spawn failures alike.
TEST(PipelineDriver, SpawnFailuresNameTheDriverKind) {
    EXPECT_EQ(driver_spawn_error("pipeline", "Resource temporarily unavailable"),
              "failed to spawn corvane pipeline driver: Resource temporarily unavailable");
    EXPECT_EQ(driver_spawn_error("engine", "x"), "failed to spawn corvane engine driver: x");
}

TEST(PipelineDriver, GenerationsStreamAndOtherCommandsAreRefused) {
    // One runtime thread drives every await_on below.
    http::Runtime runtime{1};
    {
        // Spawned with 2 admission permits; the check at the end confirms both return.
        auto driver = spawn_pipeline_driver(std::make_unique<WordsBackend>(), 2);
        auto r = request("a b c");
        auto rx = await_on(runtime, submit_pipeline(driver, r));
        ASSERT_TRUE(rx);
        // The stream yields the three words, then the done marker carrying the full output text.
        EXPECT_EQ(describe(read_all(runtime, *rx)), "a b c | done a b c");

        auto failing = request("fail");
        auto failed = await_on(runtime, submit_pipeline(driver, failing));
        ASSERT_TRUE(failed);
        EXPECT_EQ(describe(read_all(runtime, *failed)),
                  "| error missing required pipeline input 'vision.pixel_values'");

        auto plain = request("x");
        // A plain generate is accepted at submit time and refused inside the stream, so callers
        // read the error as a stream event.
        auto refused = await_on(runtime, driver.submit_generate(std::nullopt, plain));
        ASSERT_TRUE(refused);
        EXPECT_EQ(describe(read_all(runtime, *refused)), "| error invalid generation route for pipeline model");
        engine::GenerateOptions options;
        auto fim = await_on(runtime, driver.submit_fim("p", "s", engine::FimTokens{"<P>", "<M>", "<S>"}, options));
        ASSERT_TRUE(fim);
        EXPECT_EQ(describe(read_all(runtime, *fim)), "| error invalid generation route for pipeline model");

        // Session, embedding and resource requests fail on the awaited result itself rather than
        // through a stream.
        EXPECT_EQ(await_on(runtime, driver.create_session()).error().to_string(),
                  "sessions are not supported by pipeline models");
        EXPECT_EQ(await_on(runtime, driver.close_session(1)).error().to_string(),
                  "sessions are not supported by pipeline models");
        EXPECT_EQ(await_on(runtime, driver.session_token_count(1)).error().to_string(),
                  "sessions are not supported by pipeline models");
        EXPECT_EQ(await_on(runtime, driver.embed({1}, {})).error().to_string(),
                  "embeddings are not supported by pipeline models");
        EXPECT_EQ(await_on(runtime, driver.resource_stats()).error().to_string(),
                  "resource governor is not available for pipeline models");
        EXPECT_FALSE(driver.published_resources());
        auto vram = await_on(runtime, driver.set_vram_limit(1));
        // set_vram_limit answers a variant; its third alternative carries the error.
        ASSERT_EQ(vram.index(), 2U);
        EXPECT_EQ(std::get<2>(vram).to_string(), "resource governor is not available for pipeline models");
        // Every permit came back.
        EXPECT_EQ(driver.available_permits(), 2U);
    }
    // The driver scope has closed by here, so no request can still be counted as waiting.
    EXPECT_EQ(core::metrics().requests_waiting.load(), 0U);
}

}  // namespace
}  // namespace corvane::server
