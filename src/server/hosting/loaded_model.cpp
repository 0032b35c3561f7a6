/*
 * Builds a LoadedModel from a model directory. Loading first reads an optional chat template, then
 * probes whether the directory is a pipeline package, and takes one of two paths. The single-model
 * path resolves the model files, reads the declared context length, loads a tokenizer and an
 * engine, narrows the context to the engine's own limit and spawns a batching driver. The pipeline
 * path picks the package's tokenizer, briefly opens the component sessions to bind image and audio
 * inputs, then loads a PipelineEngine on a pipeline driver. Failures come back as Result errors
 * with a context string, and running out of memory becomes a failed load.
 */
#include "server/hosting/loaded_model.hpp"

#include <chrono>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/logging.hpp"
#include "base/try.hpp"
#include "engine/entry/engine.hpp"
#include "engine/model_files.hpp"
#include "metadata/loader.hpp"
#include "ort/error.hpp"
#include "ort/session_options.hpp"
#include "pipeline/package.hpp"
#include "pipeline/pipeline_engine.hpp"
#include "server/driver/pipeline_driver.hpp"
#include "server/hosting/pipeline_inputs.hpp"

namespace corvane::server {
namespace fs = std::filesystem;
namespace {

// Requests one model's driver decodes together in a batching episode.
constexpr std::uint64_t kServerBatchWidth = 4;

// Wraps an ORT-layer error in the server's Error type and adds a context, so discovery and session
// failures read the same way as other load errors.
Error ort_error(const ort::OrtError& error, std::string context) { return Error(error).context(std::move(context)); }

// Whether the directory is a pipeline package; failures carry their whole message.
Result<bool> is_pipeline_directory(const fs::path& dir) {
    constexpr const char* kContext = "Failed to discover pipeline directory";
    // Checked first so that a missing path fails as invalid_argument naming the directory; the
    // error_code overload keeps filesystem failures from throwing, and such a failure also counts
    // as "not a directory".
    if (std::error_code ec; !fs::is_directory(dir, ec)) {
        return std::unexpected(
            ort_error(ort::OrtError::invalid_argument(fmt::format("model directory does not exist: {}", dir.string())),
                      kContext));
    }
    // A metadata document, when present, decides on its own: the directory is a pipeline exactly
    // when the document has a pipeline section. Only without one is the directory probed as a
    // GenAI vision package.
    if (auto path = engine::find_inference_metadata_file(dir)) {
        auto document = metadata::load_inference_metadata(*path);
        if (!document) {
            // The metadata error is flattened to its string and rewrapped as an ORT
            // invalid_argument, so its text survives the change of error type.
            return std::unexpected(ort_error(ort::OrtError::invalid_argument(document.error().to_string()), kContext));
        }
        return document->pipeline.has_value();
    }
    auto vision = pipeline::is_genai_vision_package(dir);
    if (!vision) return std::unexpected(ort_error(vision.error(), kContext));
    return *vision;
}

// The routes' own tokenizer instance; errors read "Tokenizer error: …" / "IO error: …".
Result<std::shared_ptr<const text::ModelTokenizer>> load_model_tokenizer(const fs::path& tokenizer_json) {
    // CORVANE_TRY returns the bundle's error unchanged; on success the bundle is moved into a
    // shared const tokenizer that concurrent requests can hold.
    return std::make_shared<const text::ModelTokenizer>(CORVANE_TRY(text::load_tokenizer_bundle(tokenizer_json)));
}

// --kv-cache-dtype quantises the pages of the paged KV cache; a model whose cache holds no pages
// (a runner's fixed buffer, a pipeline's decoder) decodes the same whatever it says.
void warn_unused_kv_cache_dtype(const ModelSpec& spec, const LoadSettings& settings, bool paged) {
    const auto dtype = settings.engine_config.kv_cache_dtype;
    // Only a quantised dtype that will not be applied is logged; an unquantised setting, or a
    // paged cache that does use it, stays silent.
    if (!dtype.is_quantized() || paged) return;
    logging::logger("corvane_server::registry")
        ->warn("--kv-cache-dtype {} has no effect on model '{}': its KV cache is not paged, so it is never quantised",
               dtype.name(), spec.id);
}

Result<std::shared_ptr<LoadedModel>> load_single_model(const ModelSpec& spec, const LoadSettings& settings,
                                                       std::shared_ptr<const text::ChatTemplate> chat_template) {
    // Steps run in order: files, declared context, tokenizer, engine. Any failure returns before
    // an engine or driver exists, so nothing is left running.
    auto files = engine::find_model_files(spec.path);
    if (!files) return std::unexpected(ort_error(files.error(), "Failed to resolve model directory"));

    // Absent when there is no metadata file or it declares no length; it stays absent only if the
    // engine reports no limit either.
    auto max_context = CORVANE_TRY(load_model_max_context(files->inference_metadata));

    auto tokenizer = load_model_tokenizer(files->tokenizer);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()).context("Failed to load tokenizer"));

    auto engine = CORVANE_TRY(engine::Engine::load(spec.path, settings.engine_config));
    // Read now because the engine is moved into the driver below and this function cannot reach it
    // afterwards.
    auto fim_tokens = engine->fim_tokens();
    // The engine knows the length it runs with: the declared one (synthesised for a GenAI package
    // without a metadata document, or read from the decoder's position tables), lowered by
    // CORVANE_KV_MAX_LEN and by its KV capacity. Requests past it are refused (400) like any other
    // rather than answered with nothing.
    if (auto limit = engine->context_limit(engine::GenerateOptions{}))
        max_context = max_context ? std::min(*max_context, *limit) : *limit;
    // A paged cache only counts when it holds tensor storage; otherwise a quantised
    // --kv-cache-dtype is reported as unused.
    warn_unused_kv_cache_dtype(spec, settings, engine->paged_kv().has_tensor_storage());

    // The engine moves into the driver, which batches up to kServerBatchWidth requests and applies
    // the configured queue depth and admission window.
    auto driver = EngineDriver::spawn_batch_driver(std::move(engine), kServerBatchWidth, settings.max_queue_depth,
                                                   settings.admission_window);
    // The final false marks a single-engine model; the engine's FIM tokens pass through, unlike
    // the pipeline path, which passes none.
    return std::make_shared<LoadedModel>(spec.id, std::move(driver), std::move(*tokenizer), std::move(chat_template),
                                         max_context, std::move(fim_tokens), false);
}

// A pipeline package: discovered and admitted, its components opened once to bind the image program
// and the audio input to their graph inputs, then loaded as a PipelineEngine on its own driver.
Result<std::shared_ptr<LoadedModel>> load_pipeline_model(const ModelSpec& spec, const LoadSettings& settings,
                                                         std::shared_ptr<const text::ChatTemplate> chat_template) {
    auto package = pipeline::load_pipeline_package(spec.path);
    if (!package) return std::unexpected(ort_error(package.error(), "Failed to discover pipeline directory"));
    // The package's metadata file supplies the declared context; unlike the single-model path, no
    // engine limit narrows it afterwards.
    auto max_context = CORVANE_TRY(load_model_max_context(package->metadata_file));
    std::optional<fs::path> tokenizer_path;
    const auto& models = package->pipeline.models;
    // A decoder-specific tokenizer is resolved relative to the model directory and takes
    // precedence over the package's shared default, which is used as given.
    if (auto it = models.find("decoder"); it != models.end() && it->second.tokenizer)
        tokenizer_path = spec.path / *it->second.tokenizer;
    else if (package->default_tokenizer)
        tokenizer_path = *package->default_tokenizer;
    // With neither a decoder tokenizer nor a default there is nothing to build prompts with, so
    // the load fails before any session opens.
    if (!tokenizer_path) return fail("pipeline model has no decoder or shared tokenizer");
    auto tokenizer = load_model_tokenizer(*tokenizer_path);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()).context("Failed to load pipeline tokenizer"));

    // Declared outside the block so that the bindings outlive the inspection sessions, which are
    // destroyed at the closing brace.
    PipelineMediaBindings media;
    {
        // Released before the engine opens its own sessions.
        auto inspected = pipeline::open_pipeline_components(spec.path, ort::SessionOptions::from_runtime_config());
        if (!inspected) return std::unexpected(ort_error(inspected.error(), "Failed to inspect pipeline models"));
        const auto inputs = component_inputs(inspected->sessions);
        // The bindings are computed from the graph inputs the sessions report, matched against the
        // pipeline and preprocessing specs that were opened with them.
        media = CORVANE_TRY(bind_pipeline_media(inspected->package.pipeline, inspected->package.preprocessing, inputs));
    }

    auto engine = CORVANE_TRY(pipeline::PipelineEngine::load(spec.path, settings.engine_config));
    // Passes false because a pipeline's decoder cache is never treated as paged, so any quantised
    // dtype is reported as unused.
    warn_unused_kv_cache_dtype(spec, settings, false);
    // Unlike the single-model driver, no batch width or admission window is passed here.
    auto driver = spawn_pipeline_driver(pipeline_backend(std::move(engine)), settings.max_queue_depth);
    auto loaded = std::make_shared<LoadedModel>(spec.id, std::move(driver), std::move(*tokenizer),
                                                std::move(chat_template), max_context, std::nullopt, true);
    // The constructor takes neither media field, so both are assigned after construction, before
    // the model is returned to any caller.
    loaded->image_processor = std::move(media.image_processor);
    loaded->audio_input = std::move(media.audio_input);
    return loaded;
}

}  // namespace

// A clock reading before the epoch yields 0 instead of a negative count wrapping around in the
// unsigned cast.
std::uint64_t unix_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// last_request_ms starts at the load time, so a freshly loaded model counts as recently used when
// LRU eviction runs.
LoadedModel::LoadedModel(std::string id, EngineDriver driver, std::shared_ptr<const text::ModelTokenizer> tokenizer,
                         std::shared_ptr<const text::ChatTemplate> chat_template,
                         std::optional<std::uint64_t> model_max_context, std::optional<engine::FimTokens> fim_tokens,
                         bool is_pipeline)
    : id(std::move(id)),
      driver(std::move(driver)),
      tokenizer(std::move(tokenizer)),
      chat_template(std::move(chat_template)),
      model_max_context(model_max_context),
      fim_tokens(std::move(fim_tokens)),
      is_pipeline(is_pipeline),
      last_request_ms(unix_millis_now()) {}

// A chat_template.jinja file settles the question at once. Otherwise the config is read, and a
// missing file, a read failure or a parse failure all answer false.
bool declares_chat_template(const fs::path& dir) {
    if (is_regular_file_path(dir / "chat_template.jinja")) return true;
    const fs::path config = dir / "tokenizer_config.json";
    if (!is_regular_file_path(config)) return false;
    auto text = read_file(config);
    if (!text) return false;
    // The third argument disables exceptions; malformed JSON yields a discarded value, which is
    // checked next, instead of throwing.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    auto it = json.find("chat_template");
    return it != json.end() && it->is_string();
}

Result<std::optional<std::uint64_t>> load_model_max_context(const std::optional<fs::path>& metadata_file) {
    if (!metadata_file) return std::nullopt;
    auto document = metadata::load_inference_metadata(*metadata_file);
    if (!document) {
        return std::unexpected(
            Error(document.error()).context(fmt::format("failed to load {}", metadata_file->string())));
    }
    // A document without a model section is not an error; the context is simply undeclared.
    if (!document->model) return std::nullopt;
    return document->model->max_sequence_length;
}

namespace {

// The template is loaded before the pipeline probe, so both kinds of model receive it; a declared
// template that fails to load fails the whole load.
Result<std::shared_ptr<LoadedModel>> load_model(const ModelSpec& spec, const LoadSettings& settings) {
    std::shared_ptr<const text::ChatTemplate> chat_template;
    if (declares_chat_template(spec.path)) {
        chat_template = std::make_shared<const text::ChatTemplate>(CORVANE_TRY(text::ChatTemplate::load(spec.path)));
    }
    const bool pipeline = CORVANE_TRY(is_pipeline_directory(spec.path));
    if (pipeline) return load_pipeline_model(spec, settings, std::move(chat_template));
    return load_single_model(spec, settings, std::move(chat_template));
}

}  // namespace

Result<std::shared_ptr<LoadedModel>> LoadedModel::load(const ModelSpec& spec, const LoadSettings& settings) {
    // Whatever a model's files make us allocate, running out of memory fails this load, not the server.
    try {
        return load_model(spec, settings);
    } catch (const std::bad_alloc&) {
        // Only bad_alloc is converted here; any other exception propagates to the caller.
        return fail("out of memory while loading model '{}' from {}", spec.id, spec.path.string());
    }
}

}  // namespace corvane::server
