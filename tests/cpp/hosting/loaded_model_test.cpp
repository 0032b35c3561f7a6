/*
 * Tests how LoadedModel::load turns a model directory into a served model and how it reports
 * failures. Fixture directories and temporary ones cover chat template detection, error chains
 * that name the failing step (discovery or resolution), pipeline admission, the maximum context
 * read from metadata, and the loaded tokenizer and template. The last test submits a generation to
 * the model's driver on a runtime that lives for the rest of the process, reads every event, and
 * checks that the admission permit comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../driver/fake_backend.hpp"
#include "../metadata/temp_dir.hpp"
#include "server/hosting/loaded_model.hpp"

using namespace corvane;
using namespace corvane::server;
using corvane::metadata::testing::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path model_dirs() { return fs::path(CORVANE_FIXTURES_DIR) / "model_dirs"; }

// A queue depth of 8; the driver test lowers it to 1.
LoadSettings settings() {
    LoadSettings s;
    s.max_queue_depth = 8;
    return s;
}

// Flattens a load into one string, "loaded" or the full error chain, so tests can compare messages
// directly.
std::string load_error(const fs::path& dir) {
    auto loaded = LoadedModel::load({"m", dir, true}, settings());
    return loaded ? std::string("loaded") : loaded.error().to_string();
}

// A directory with the plain fixture's decoder and tokenizer linked in.
void link_plain_model(const TempDir& dir) {
    // Symlinks give the temporary directory the fixture's decoder and tokenizer without copying
    // them; callers add the files under test.
    fs::create_symlink(model_dirs() / "plain" / "model.onnx", dir.path() / "model.onnx");
    fs::create_symlink(model_dirs() / "plain" / "tokenizer.json", dir.path() / "tokenizer.json");
}

}  // namespace

TEST(LoadedModel, ChatTemplateDecision) {
    struct Case {
        const char* name;
        const char* jinja;   // null: no chat_template.jinja
        const char* config;  // null: no tokenizer_config.json
        bool expected;
    };
    // A chat_template.jinja file counts even when empty, and so does a string chat_template in
    // tokenizer_config.json. A list of named templates, null, a missing member, malformed JSON or
    // a non-object config do not count.
    const Case cases[] = {
        {"jinja file wins over a config without one", "{{ x }}", R"({"eos_token": "</s>"})", true},
        {"jinja file alone", "", nullptr, true},
        {"config string", nullptr, R"({"chat_template": "{{ x }}"})", true},
        {"config empty string", nullptr, R"({"chat_template": ""})", true},
        {"config list of named templates", nullptr, R"({"chat_template": [{"name": "default", "template": "x"}]})",
         false},
        {"config null", nullptr, R"({"chat_template": null})", false},
        {"config without the member", nullptr, R"({"eos_token": "</s>"})", false},
        {"malformed config", nullptr, R"({"chat_template": "x")", false},
        {"config not an object", nullptr, R"(["chat_template"])", false},
        {"nothing", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps one case's files out of the next.
        TempDir dir;
        if (c.jinja) dir.write("chat_template.jinja", c.jinja);
        if (c.config) dir.write("tokenizer_config.json", c.config);
        EXPECT_EQ(declares_chat_template(dir.path()), c.expected);
    }
    TempDir dir;
    // A directory at the template file's path does not count as a template file.
    fs::create_directories(dir.path() / "chat_template.jinja");
    EXPECT_FALSE(declares_chat_template(dir.path()));
}

TEST(LoadedModel, DirectoryFailuresNameTheirStep) {
    TempDir missing_tokenizer;
    missing_tokenizer.write("model.onnx", "x");
    TempDir missing_decoder;
    missing_decoder.write("tokenizer.json", "{}");
    TempDir bad_metadata;
    bad_metadata.write("inference_metadata.json", "{");
    TempDir bad_genai;
    bad_genai.write("genai_config.json", "{");
    const fs::path missing = missing_tokenizer.path() / "absent";

    // A missing directory fails at discovery, before any file inside it is looked at.
    EXPECT_EQ(
        load_error(missing),
        "Failed to discover pipeline directory: Invalid argument: model directory does not exist: " + missing.string());
    // A decoder alone fails at resolution because tokenizer.json is absent, and the message names
    // the directory.
    EXPECT_EQ(load_error(missing_tokenizer.path()),
              "Failed to resolve model directory: IO error: tokenizer.json not found in " +
                  missing_tokenizer.path().string());
    EXPECT_TRUE(load_error(missing_decoder.path()).starts_with("Failed to resolve model directory: "));
    // Only the step and error kind are pinned here; the streamed message shows the full text if
    // the prefix differs.
    EXPECT_TRUE(
        load_error(bad_metadata.path()).starts_with("Failed to discover pipeline directory: Invalid argument: "))
        << load_error(bad_metadata.path());
    EXPECT_TRUE(load_error(bad_genai.path())
                    .starts_with(
                        "Failed to discover pipeline directory: Invalid argument: failed to parse genai_config.json: "))
        << load_error(bad_genai.path());
}

TEST(LoadedModel, PipelinePackagesThatAdmissionRejectsFailToLoad) {
    TempDir metadata_pipeline;
    // An empty models map fails parsing of the pipeline spec.
    metadata_pipeline.write("inference_metadata.yaml", "pipeline:\n  models: {}\n  strategy: {kind: k}\n");
    TempDir genai_pipeline;
    genai_pipeline.write("genai_config.json", R"({"model": {"vision": {}, "embedding": {}, "decoder": {}}})");
    // Both go through pipeline admission and fail there.
    EXPECT_TRUE(
        load_error(metadata_pipeline.path())
            .starts_with(
                "Failed to discover pipeline directory: Invalid argument: Parse error: invalid pipeline spec: "))
        << load_error(metadata_pipeline.path());
    EXPECT_TRUE(
        load_error(genai_pipeline.path())
            .starts_with("Failed to discover pipeline directory: Invalid argument: cannot synthesize compatibility "
                         "pipeline metadata for " +
                         genai_pipeline.path().string()))
        << load_error(genai_pipeline.path());
    // Vision without an embedding model is a single model: the single-model road checks its files.
    TempDir vision_only;
    vision_only.write("genai_config.json", R"({"model": {"vision": {}, "decoder": {}}})");
    EXPECT_EQ(
        load_error(vision_only.path()),
        "Failed to resolve model directory: IO error: tokenizer.json not found in " + vision_only.path().string());
}

TEST(LoadedModel, PipelinePackagesLoadWithTheirTokenizerOrFail) {
    const auto pipelines = fs::path(CORVANE_FIXTURES_DIR) / "pipelines";
    // The encdec fixture loads as a pipeline with a tokenizer and chat template but without
    // fim_tokens.
    auto loaded = LoadedModel::load({"encdec", pipelines / "encdec", true}, settings());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE((*loaded)->is_pipeline);
    EXPECT_TRUE((*loaded)->tokenizer);
    EXPECT_TRUE((*loaded)->chat_template);
    EXPECT_FALSE((*loaded)->fim_tokens);
    // The diffusion fixture fails with this exact message, with no step prefix.
    EXPECT_EQ(load_error(pipelines / "diffusion"), "pipeline model has no decoder or shared tokenizer");
}

TEST(LoadedModel, ModelMaxContextFromTheMetadataFile) {
    // Expects each read to succeed and flattens it to the optional context; a failed read turns
    // into nullopt after the expectation fails.
    auto context = [](const std::optional<fs::path>& path) {
        auto read = load_model_max_context(path);
        EXPECT_TRUE(read) << read.error().to_string();
        return read.value_or(std::nullopt);
    };
    // No metadata path means no declared context, which is not an error.
    EXPECT_EQ(context(std::nullopt), std::nullopt);
    TempDir dir;
    auto with = dir.write("with.json", R"({"model": {"max_sequence_length": 4096}})");
    auto without_value = dir.write("without_value.json", R"({"model": {"vocab_size": 10}})");
    // A YAML file is read as well; without a model section it declares nothing.
    auto without_model = dir.write("without_model.yaml", "schema_version: '1'\n");
    EXPECT_EQ(context(with), std::optional<std::uint64_t>(4096));
    EXPECT_EQ(context(without_value), std::nullopt);
    EXPECT_EQ(context(without_model), std::nullopt);
    auto absent = load_model_max_context(dir.path() / "absent.json");
    ASSERT_FALSE(absent);
    // The chain starts with the load step naming the path, followed by the IO error.
    EXPECT_EQ(absent.error().chain().front(), "failed to load " + (dir.path() / "absent.json").string());
    EXPECT_TRUE(absent.error().chain().at(1).starts_with("IO error: ")) << absent.error().to_string();
}

TEST(LoadedModel, LoadsASingleModelDirectory) {
    // Taken before the load, so last_request_ms must be set while loading.
    auto before = unix_millis_now();
    auto plain = LoadedModel::load({"plain", model_dirs() / "plain", false}, settings());
    ASSERT_TRUE(plain) << plain.error().to_string();
    const auto& model = **plain;
    EXPECT_EQ(model.id, "plain");
    EXPECT_FALSE(model.is_pipeline);
    // No length declared: the rows of the rotary tables that position_ids index.
    EXPECT_EQ(model.model_max_context, std::optional<std::uint64_t>(2048));
    EXPECT_GE(model.last_request_ms.load(), before);
    ASSERT_TRUE(model.chat_template);
    EXPECT_EQ(model.chat_template->bos_token(), "<s>");
    ASSERT_TRUE(model.tokenizer);
    EXPECT_FALSE(model.tokenizer->eos_token_ids().empty());
    // The end-of-sequence id list begins with the id of "</s>".
    EXPECT_EQ(model.tokenizer->token_to_id("</s>"), model.tokenizer->eos_token_ids().front());

    auto with_metadata = LoadedModel::load({"meta", model_dirs() / "with_metadata", true}, settings());
    ASSERT_TRUE(with_metadata) << with_metadata.error().to_string();
    EXPECT_EQ((*with_metadata)->model_max_context, std::optional<std::uint64_t>(256));
}

TEST(LoadedModel, TemplateFileWithoutATokenizerConfig) {
    TempDir dir;
    link_plain_model(dir);
    dir.write("chat_template.jinja", "{% for m in messages %}{{ m.content }}{% endfor %}");
    auto loaded = LoadedModel::load({"t", dir.path(), true}, settings());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE((*loaded)->chat_template);
    // The template source is the file's text, unchanged.
    EXPECT_EQ((*loaded)->chat_template->source(), "{% for m in messages %}{{ m.content }}{% endfor %}");

    TempDir bare;
    link_plain_model(bare);
    // With neither a template file nor a tokenizer config, the model still loads, without a chat
    // template.
    auto without = LoadedModel::load({"b", bare.path(), true}, settings());
    ASSERT_TRUE(without) << without.error().to_string();
    EXPECT_FALSE((*without)->chat_template);
}

TEST(LoadedModel, DriverServesTheModelWithTheConfiguredQueueDepth) {
    // Lives to the end of the process, as the server's runtime does: the model's detached driver
    // thread may still be inside the post that woke the test when the test ends.
    static auto* const shared_runtime = new http::Runtime(2);
    auto& runtime = *shared_runtime;
    auto s = settings();
    // One queue slot, so the driver holds one admission permit.
    s.max_queue_depth = 1;
    auto loaded = LoadedModel::load({"plain", model_dirs() / "plain", true}, s);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    const auto& model = **loaded;

    engine::GenerationRequest request{engine::PromptInput::text("The quick brown fox"), {}};
    // Few enough pieces for the event channel to hold them all while nobody reads.
    request.options.max_new_tokens = 12;
    request.options.greedy = true;
    request.options.stop_on_eos = false;
    // One admission permit, held from submission until the driver drops the generation's record.
    EXPECT_EQ(model.driver.available_permits(), 1u);
    auto first_request = request;
    auto events = server::testing::await_on(runtime, model.driver.submit_generate(std::nullopt, first_request));
    ASSERT_TRUE(events);

    std::string pieces;
    std::optional<core::GenerationOutput> output;
    // Pieces stream before the GenerationOutput, which carries the whole text, so their
    // concatenation must equal it.
    for (auto& event : server::testing::read_all(runtime, *events)) {
        if (auto* piece = std::get_if<core::TokenPiece>(&event)) pieces += piece->text;
        if (auto* done = std::get_if<core::GenerationOutput>(&event)) output = std::move(*done);
    }
    ASSERT_TRUE(output);
    EXPECT_EQ(pieces, output->text);
    EXPECT_FALSE(output->text.empty());
    // resource_stats still answers after the generation has finished.
    EXPECT_TRUE(server::testing::await_on(runtime, model.driver.resource_stats()));
    // Once the stream is drained the permit is back, so another submission could be admitted.
    EXPECT_EQ(model.driver.available_permits(), 1u);
}
