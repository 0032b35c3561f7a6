/*
 * Builds a PipelineEngine from a model directory and answers lookups on it. build resolves the
 * decode backend, opens one session per component, validates the plan against a scheduler registry
 * and, for an autoregressive plan, prepares the decoder's KV bridge, fixed-state budget and decode
 * session. load is build with the diffusion scheduler registry. component and component_tokenizer
 * are plain map lookups over the opened components.
 */
#include "pipeline/pipeline_engine.hpp"

#include "base/try.hpp"
#include "engine/kv_bridge.hpp"

namespace corvane::pipeline {

Result<std::unique_ptr<PipelineEngine>> PipelineEngine::load(const std::filesystem::path& dir,
                                                             const engine::EngineConfig& config) {
    return build(dir, config, diffusion_scheduler_registry());
}

Result<std::unique_ptr<PipelineEngine>> PipelineEngine::build(const std::filesystem::path& dir,
                                                              const engine::EngineConfig& config,
                                                              const SchedulerRegistry& registry) {
    auto backend = CORVANE_TRY(engine::resolve_decode_backend(config.decode_backend));
    // A Native backend is refused with the build-feature message, so only Ort and Auto go on to
    // open sessions.
    if (backend == engine::EngineDecodeBackend::Native) return fail("{}", kPipelineNativeBackendMessage);
    if (backend == engine::EngineDecodeBackend::Auto) {
        // Under Auto the package is resolved once on its own, so that a package failure carries
        // the "Failed to resolve pipeline models" context; the loaded package itself is discarded.
        auto package = load_pipeline_package(dir);
        if (!package) return std::unexpected(Error(package.error()).context("Failed to resolve pipeline models"));
    }
    const auto options = ort::SessionOptions::from_runtime_config();
    auto components = open_pipeline_components(dir, options);
    if (!components) return std::unexpected(Error(components.error()).context("Failed to load pipeline models"));
    auto plan = CORVANE_TRY(PipelinePlan::build(components->package.pipeline, registry));

    // The constructor is private, so the engine is built with new rather than make_unique.
    std::unique_ptr<PipelineEngine> engine(new PipelineEngine(std::move(*components), std::move(plan)));
    // Only an autoregressive plan gets a decode session at load time. The KV bridge may be absent,
    // in which case the budget is resolved without one.
    if (const auto* ar = std::get_if<AutoregressivePlan>(&engine->plan_.value)) {
        const ort::OrtSession* decoder = engine->component(ar->decoder);
        if (!decoder) return fail("pipeline decoder '{}' was not loaded", ar->decoder);
        auto bridge =
            CORVANE_TRY(engine::KvBridge::from_session_io(*decoder, config.kv_page_size, config.kv_cache_dtype));
        auto budget = CORVANE_TRY(engine::resolve_fixed_state_budget(config, bridge ? &*bridge : nullptr));
        const auto& spec = engine->components_.package.pipeline;
        const auto& model = spec.models.at(ar->decoder);
        auto session = CORVANE_TRY(decode::EngineDecodeSession::create(
            *decoder, model.io ? &*model.io : nullptr, spec.positions ? &*spec.positions : nullptr, budget));
        engine->decoder_session_.emplace(std::move(session));
        engine->fixed_state_budget_ = budget;
    }
    // Runs after plan_ has been moved into the engine, since the primary component is read from
    // the stored plan.
    engine->primary_component_ = engine->plan_.primary_component();
    return engine;
}

const ort::OrtSession* PipelineEngine::component(const std::string& name) const {
    auto it = components_.sessions.find(name);
    return it == components_.sessions.end() ? nullptr : it->second.get();
}

std::shared_ptr<const text::ModelTokenizer> PipelineEngine::component_tokenizer(const std::string& name) const {
    auto it = components_.component_tokenizers.find(name);
    if (it != components_.component_tokenizers.end()) return it->second;
    // May be null when the component has no tokenizer of its own and no default tokenizer was
    // loaded.
    return components_.default_tokenizer;
}

}  // namespace corvane::pipeline
