/*
 * Finds and loads a pipeline model directory. Two kinds are recognized: a metadata file declaring
 * a pipeline, or a genai config with vision and embedding models and no metadata file, for which
 * pipeline metadata is synthesized. load_pipeline_package resolves each component's model and
 * tokenizer paths inside the directory and checks the whole package with admit_pipeline_package.
 * open_pipeline_components loads that package, then creates one runtime environment, a session per
 * component, and the tokenizers.
 */
#include "pipeline/package.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/try.hpp"
#include "engine/model_files.hpp"
#include "genai/reader.hpp"
#include "metadata/loader.hpp"
#include "metadata/pipeline_validation.hpp"

namespace corvane::pipeline {
namespace fs = std::filesystem;

// A metadata file that fails to parse counts as no pipeline, not as an error.
bool declares_pipeline_metadata(const fs::path& dir) {
    auto file = engine::find_inference_metadata_file(dir);
    if (!file) return false;
    auto document = metadata::load_inference_metadata(*file);
    return document && document->pipeline.has_value();
}

ort::OrtResult<bool> is_genai_vision_package(const fs::path& dir) {
    // A metadata file takes precedence. A directory holding one is never treated as a genai vision
    // package, even when that file declares no pipeline.
    if (engine::find_inference_metadata_file(dir)) return false;
    auto path = genai::find_genai_config(dir);
    if (!path) return false;
    auto config = genai::read_genai_config(*path);
    // An unreadable genai config is an error rather than false. loads_as_pipeline turns it into
    // false.
    if (!config) return ort::invalid_argument(config.error().to_string());
    return config->model.vision.has_value() && config->model.embedding.has_value();
}

bool loads_as_pipeline(const fs::path& dir) {
    return declares_pipeline_metadata(dir) || is_genai_vision_package(dir).value_or(false);
}

ort::OrtResult<PipelinePackage> load_pipeline_package(const fs::path& dir) {
    if (!is_directory_path(dir))
        return ort::invalid_argument(fmt::format("model directory does not exist: {}", dir.string()));
    PipelinePackage package;
    package.model_dir = dir;
    // The same file is parsed twice, once for the pipeline section and once for preprocessing.
    // Either failure becomes invalid_argument.
    if (auto file = engine::find_inference_metadata_file(dir)) {
        auto pipeline = metadata::load_pipeline_metadata(*file);
        if (!pipeline) return ort::invalid_argument(pipeline.error().to_string());
        auto document = metadata::load_inference_metadata(*file);
        if (!document) return ort::invalid_argument(document.error().to_string());
        package.pipeline = std::move(*pipeline);
        package.preprocessing = std::move(document->preprocessing);
        package.metadata_file = *file;
    } else {
        auto synthesized = CORVANE_TRY(synthesize_compat_pipeline_metadata(dir));
        package.pipeline = std::move(synthesized.first);
        package.preprocessing = std::move(synthesized.second);
    }
    // Component model and tokenizer paths are resolved relative to dir, and the first failure
    // aborts the load.
    for (const auto& [name, component] : package.pipeline.models) {
        auto model = CORVANE_TRY(engine::resolve_model_relative_path(dir, component.filename, "pipeline model"));
        package.component_models.emplace(name, std::move(model));
        if (component.tokenizer) {
            auto tokenizer =
                CORVANE_TRY(engine::resolve_model_relative_path(dir, *component.tokenizer, "component tokenizer"));
            package.component_tokenizers.emplace(name, std::move(tokenizer));
        }
    }
    // A root tokenizer.json becomes the default only when it is a regular file.
    if (is_regular_file_path(dir / "tokenizer.json")) package.default_tokenizer = dir / "tokenizer.json";
    // Validation runs last so it sees the resolved component model paths.
    auto admitted = admit_pipeline_package(package.pipeline, package.preprocessing, package.component_models);
    if (!admitted) return ort::invalid_argument(admitted.error().to_string());
    return package;
}

ort::OrtResult<PipelineComponents> open_pipeline_components(const fs::path& dir, const ort::SessionOptions& options) {
    auto package = CORVANE_TRY(load_pipeline_package(dir));
    PipelineComponents out;
    // One environment serves every session. It is held through a pointer, so its address stays the
    // same when PipelineComponents is moved.
    auto env = CORVANE_TRY(ort::OrtEnvironment::create("corvane-pipeline"));
    out.environment = std::make_unique<ort::OrtEnvironment>(std::move(env));
    for (const auto& [name, path] : package.component_models) {
        auto session = CORVANE_TRY(ort::OrtSession::from_model_file(*out.environment, path.string(), options));
        out.sessions.emplace(name, std::make_unique<ort::OrtSession>(std::move(session)));
    }
    // Tokenizer load failures are reported as tokenizer errors carrying the loader's message.
    auto load_tokenizer = [](const fs::path& path) -> ort::OrtResult<std::shared_ptr<const text::ModelTokenizer>> {
        auto bundle = text::load_tokenizer_bundle(path);
        if (!bundle) return ort::ort_fail(ort::OrtError::tokenizer(bundle.error().to_string()));
        return std::make_shared<const text::ModelTokenizer>(std::move(*bundle));
    };
    if (package.default_tokenizer) {
        auto tokenizer = CORVANE_TRY(load_tokenizer(*package.default_tokenizer));
        out.default_tokenizer = std::move(tokenizer);
    }
    for (const auto& [name, path] : package.component_tokenizers) {
        auto tokenizer = CORVANE_TRY(load_tokenizer(path));
        out.component_tokenizers.emplace(name, std::move(tokenizer));
    }
    // The package is moved in last because its paths are read by the loops above.
    out.package = std::move(package);
    return out;
}

}  // namespace corvane::pipeline
