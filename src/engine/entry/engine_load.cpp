// Engine::load: the steps from a model directory to a ready engine.
#include <algorithm>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "decode/kv_names.hpp"
#include "engine/collections.hpp"
#include "engine/entry/engine.hpp"
#include "engine/model_scan.hpp"
#include "genai/synthesis.hpp"
#include "metadata/loader.hpp"

namespace corvane::engine {
namespace {

// Every log line in this file goes through logging::logger with this target, so the warnings from
// metadata synthesis and graph capture and the info from synthesis share one channel.
constexpr std::string_view kLogTarget = "corvane_engine::engine";

// Builds a bracketed, quoted list for error text, for example {"a", "b"} becomes ["a", "b"] and an
// empty list becomes []. The separator is written only before entries after the first.
std::string quoted_names(const metadata::Strings& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

// Only the first input whose name is a past-KV name is examined. Its type name is returned if it
// is a float, half or bfloat type. Any other type ends the search with nullopt, without looking at
// later inputs. A graph with no past-KV inputs also yields nullopt.
std::optional<std::string> native_kv_type(const ort::OrtSession& session) {
    for (const auto& input : session.inputs()) {
        if (!decode::is_past_kv_name(input.name)) continue;
        switch (input.element_type) {
            case ort::TensorElementType::Float32:
            case ort::TensorElementType::Float16:
            case ort::TensorElementType::BFloat16: return std::string(element_type_name(input.element_type));
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Negative dimensions are treated as unknown and become nullopt. For example, dims {-1, 8, -1, 64}
// become {nullopt, 8, nullopt, 64}, so the synthesis sees which sizes the graph fixes.
std::vector<genai::GraphPort> graph_ports(const std::vector<ort::IoInfo>& infos) {
    std::vector<genai::GraphPort> ports;
    for (const auto& info : infos) {
        genai::GraphPort port{info.name, std::string(element_type_name(info.element_type)), {}};
        for (auto d : info.dims) port.dims.push_back(d >= 0 ? std::optional(d) : std::nullopt);
        ports.push_back(std::move(port));
    }
    return ports;
}

// Metadata of a directory without a metadata document: derived from genai_config.json, else empty.
Result<metadata::InferenceMetadata> synthesize_inference_metadata(const std::filesystem::path& dir,
                                                                  const ort::OrtSession& decoder) {
    // The decoder session must already be open, because the derived metadata is built from its
    // real input and output ports and its native KV type.
    genai::ModelGraphPorts ports{graph_ports(decoder.inputs()), graph_ports(decoder.outputs())};
    auto synthesized = genai::synthesize_inference_metadata(dir, native_kv_type(decoder), ports);
    // An empty outer result means there was nothing to derive from. That case is not an error:
    // loading continues with default metadata.
    if (!synthesized) {
        logging::logger(kLogTarget)->warn("No inference metadata found, using defaults");
        return metadata::InferenceMetadata{};
    }
    // Something was found but could not be converted. Unlike the empty case, this fails the load.
    if (!*synthesized) return fail_with(synthesized->error(), "Failed to convert genai_config.json");
    logging::logger(kLogTarget)
        ->info(
            "No inference_metadata.yaml found; derived inference metadata from genai_config.json "
            "(onnxruntime-genai compatibility)");
    return std::move(**synthesized);
}

// Key/value ports laid out [batch, kv heads, sequence, head size] whose heads or head size the graph
// leaves symbolic take them from the metadata's attention record.
void resolve_kv_geometry(ort::OrtSession& decoder, const metadata::InferenceMetadata& md) {
    // Without an attention record there is nothing to fill in, so every port keeps its symbolic
    // dimensions.
    if (!md.model || !md.model->attention) return;
    const auto& attention = *md.model->attention;
    auto resolve = [&](ort::IoSide side, const ort::IoInfo& port) {
        // Only rank-4 ports match the layout. Any other rank is left untouched, and a missing head
        // count or head size leaves that axis as it was.
        if (port.dims.size() != 4) return;
        if (attention.num_kv_heads)
            decoder.resolve_symbolic_dim(side, port.name, 1, static_cast<std::int64_t>(*attention.num_kv_heads));
        if (attention.head_dim)
            decoder.resolve_symbolic_dim(side, port.name, 3, static_cast<std::int64_t>(*attention.head_dim));
    };
    // Both loops walk copies of the port lists rather than the session's own lists, which
    // resolve_symbolic_dim is called on. Past-KV names are matched on inputs only and present-KV
    // names on outputs only.
    for (const auto& port : std::vector(decoder.inputs()))
        if (decode::is_past_kv_name(port.name)) resolve(ort::IoSide::Inputs, port);
    for (const auto& port : std::vector(decoder.outputs()))
        if (decode::is_present_kv_name(port.name)) resolve(ort::IoSide::Outputs, port);
}

// Any part missing from the metadata leaves its fact at the default. When called from step 9,
// max_sequence_length has already been lowered by the KV length override.
decode::AttentionKvFacts attention_facts(const metadata::InferenceMetadata& md) {
    decode::AttentionKvFacts facts;
    if (md.model) {
        if (md.model->attention) facts.attention_type = md.model->attention->attention_type;
        if (md.model->runtime_configurable && md.model->runtime_configurable->kv_cache)
            facts.runtime_kv_dtypes = md.model->runtime_configurable->kv_cache->dtype;
        facts.max_sequence_length = md.model->max_sequence_length;
    }
    if (md.kv_cache) facts.native_kv_dtype = md.kv_cache->native_dtype;
    return facts;
}

// Without a bridge, or when tensor storage is not wanted, the cache only tracks positions and is
// sized by the configured page size. With tensor storage, the page size comes from the bridge's
// tensor config instead of config.kv_page_size.
std::unique_ptr<kv::PagedKvCache> make_paged_cache(const EngineConfig& config, const std::optional<KvBridge>& bridge,
                                                   kv::KvCacheDtype dtype, bool tensor_storage) {
    if (!bridge || !tensor_storage) return std::make_unique<kv::PagedKvCache>(config.kv_page_size, config.kv_pages);
    return std::make_unique<kv::PagedKvCache>(kv::PagedKvCache::with_tensor_storage(
        bridge->tensor_config().page_size, dtype, bridge->layer_configs(), config.kv_pages));
}

// Paths equal component by component: inner "." components and repeated separators do not count.
bool same_path(std::string_view a, std::string_view b) {
    // Empty components, such as the trailing one from "a/b/", are dropped. A "." is dropped unless
    // it comes first. So "a/./b" equals "a//b" and "a/b", but "./a" differs from "a", and "a/../b"
    // differs from "b" because ".." is not resolved.
    auto components = [](std::string_view text) {
        std::vector<std::string> out;
        for (const auto& part : std::filesystem::path(text)) {
            const auto s = part.string();
            if (s.empty() || (s == "." && !out.empty())) continue;
            out.push_back(s);
        }
        return out;
    };
    return components(a) == components(b);
}

// A requested MTP spec matches the loaded head only if every field agrees, with paths compared by
// component. can_speculate relies on this before reusing mtp_.
bool same_mtp_spec(const MtpSpeculationSpec& a, const MtpSpeculationSpec& b) {
    return same_path(a.head_model, b.head_model) && same_path(a.embedding_weights, b.embedding_weights) &&
           same_path(a.lm_head_weights, b.lm_head_weights) && a.target_hidden_output == b.target_hidden_output &&
           a.vocab_size == b.vocab_size && a.hidden_size == b.hidden_size &&
           a.num_speculative_tokens == b.num_speculative_tokens && a.option == b.option;
}

bool same_eagle3_spec(const Eagle3SpeculationSpec& a, const Eagle3SpeculationSpec& b) {
    return same_path(a.head_model, b.head_model) && same_path(a.embedding_weights, b.embedding_weights) &&
           a.target_hidden_outputs == b.target_hidden_outputs && a.vocab_size == b.vocab_size &&
           a.hidden_size == b.hidden_size && a.num_speculative_tokens == b.num_speculative_tokens &&
           a.option == b.option;
}

bool same_shared_kv_spec(const SharedKvSpeculationSpec& a, const SharedKvSpeculationSpec& b) {
    return same_path(a.model, b.model) && same_path(a.input_embedding, b.input_embedding) &&
           a.target_hidden_output == b.target_hidden_output && a.shared_kv == b.shared_kv &&
           a.backbone_hidden_size == b.backbone_hidden_size && a.vocab_size == b.vocab_size &&
           a.num_speculative_tokens == b.num_speculative_tokens;
}

// True for the three plans that run the session with KV bindings of their own. Every other plan
// alternative counts as runner-less.
bool plan_has_runner(const decode::KvBindingPlan& plan) {
    return std::holds_alternative<decode::PastPresentPlan>(plan) ||
           std::holds_alternative<decode::SharedBufferPlan>(plan) ||
           std::holds_alternative<decode::StaticCachePlan>(plan);
}

// No connector settings is not an error: an inactive bridge is returned, so connector_ is always
// set after step 20.
Result<ConnectorBridge> build_connector_bridge(const EngineConfig& config, const std::filesystem::path& dir,
                                               const std::optional<KvBridge>& bridge) {
    if (!config.kv_connector) return ConnectorBridge::inactive();
    const auto& settings = *config.kv_connector;
    std::string prefix;
    if (settings.key_prefix) {
        prefix = *settings.key_prefix;
    } else {
        auto name = dir.filename();
        // A directory given with a trailing separator or ending in "." has no usable file name, so
        // its parent's name is used. For "/models/llama/", the prefix becomes "llama". For ".",
        // both names are empty and the fixed prefix is used.
        if (name.empty() || name == "." || name == "..") name = dir.parent_path().filename();
        prefix = name.empty() ? "corvane-model" : name.string();
    }
    auto local = settings.local;
    // The disk directory always comes from disk_path, replacing whatever the local settings held.
    local.disk_dir = settings.disk_path;
    auto connector = kv::LocalTiered::create(std::move(local));
    if (!connector) return fail_with(connector.error(), "failed to build LocalTiered KV connector");
    // There is at least one layer, both when no KV bridge exists and when the bridge reports zero
    // layers.
    const std::uint64_t layers = bridge ? std::max<std::size_t>(1, bridge->layers().size()) : 1;
    // A chunk size of zero is read as unset and becomes 256. The boolean connector_flag is passed
    // as 1 or 0.
    return ConnectorBridge::create(std::move(*connector), std::move(prefix),
                                   config.connector_chunk_tokens == 0 ? 256 : config.connector_chunk_tokens, 0, layers,
                                   config.connector_flag ? 1 : 0, config.connector_cost_factor);
}

}  // namespace

// The public entry point takes its session options from the runtime configuration. build accepts
// options directly.
Result<std::unique_ptr<Engine>> Engine::load(const std::filesystem::path& dir, EngineConfig config) {
    return build(dir, std::move(config), ort::SessionOptions::from_runtime_config());
}

// Loading runs in the numbered steps below, in this order: each step reads what the steps before it
// set on the engine (the metadata lowers the KV length that the binding plan and the draft read; the
// KV bridge sizes the pages that the governor budgets; speculation decides whether sessions keep
// their own KV, which the paged cache's shape follows).
Result<std::unique_ptr<Engine>> Engine::build(const std::filesystem::path& dir, EngineConfig config,
                                              const ort::SessionOptions& options) {
    // Every CORVANE_TRY below returns early on failure, and the partly built engine is destroyed
    // with the returned error.
    std::unique_ptr<Engine> e(new Engine());
    CORVANE_TRY(e->open_decoder(dir, config, options));
    CORVANE_TRY(e->read_model_facts());
    CORVANE_TRY(e->load_tokenizer_and_budget(config));
    CORVANE_TRY(e->load_draft_model(config, options));
    // 19. speculation: the default method and the head it needs, checked against the decoder.
    auto speculation = CORVANE_TRY(
        resolve_speculation(config.speculation, e->draft_.has_value(), e->metadata_, e->model_files_.model_dir,
                            *e->decoder_, HeadLoader{*e->ort_env_, options, e->model_files_.decoder_model}));
    // These fields must be set before the paged cache is made, because
    // needs_engine_managed_sessions reads speculation_. That is why step 18 runs after step 19.
    e->speculation_ = std::move(speculation.method);
    e->mtp_ = std::move(speculation.mtp);
    e->eagle3_ = std::move(speculation.eagle3);
    e->shared_kv_ = std::move(speculation.shared_kv);
    // 18. paged KV cache: page tensors only when sessions keep their KV themselves; runner
    // sessions only count positions.
    e->paged_kv_ = make_paged_cache(config, e->kv_bridge_, config.kv_cache_dtype,
                                    !plan_has_runner(e->kv_plan_) || e->needs_engine_managed_sessions());
    // 20. connector
    auto connector = CORVANE_TRY(build_connector_bridge(config, e->model_files_.model_dir, e->kv_bridge_));
    e->connector_ = std::make_unique<ConnectorBridge>(std::move(connector));
    // 21. assembly
    e->num_speculative_tokens_ = std::max<std::uint64_t>(1, config.num_speculative_tokens);
    // An override, when present, wins over the config and is used as given. Only the config value
    // is raised to at least 1.
    e->prefill_chunk_tokens_ =
        prefill_chunk_override().value_or(std::max<std::uint64_t>(1, config.prefill_chunk_tokens));
    // The backend is always ONNX Runtime here, because step 2 rejects the native backend.
    e->decode_backend_ = EngineDecodeBackend::Ort;
    return e;
}

// Steps 1-5: the model's files, the backend, the ONNX Runtime environment and the decoder session.
Result<void> Engine::open_decoder(const std::filesystem::path& dir, const EngineConfig& config,
                                  const ort::SessionOptions& options) {
    // 1. model files
    auto files = find_model_files(dir);
    // Failure at this point leaves no environment or session created.
    if (!files) return fail_with(files.error(), "Failed to resolve model directory");
    model_files_ = std::move(*files);
    // 2. backend
    auto backend = CORVANE_TRY(resolve_decode_backend(config.decode_backend));
    // The native backend is refused before any ONNX Runtime object exists.
    if (backend == EngineDecodeBackend::Native) return fail("{}", kNativeBackendLoadMessage);
    // 3. graph capture asked for explicitly on an NVIDIA device: warn about control-flow nodes
    const bool capture = std::ranges::any_of(options.execution_providers,
                                             [](const auto& entry) { return entry.graph_capture_requested; });
    // Control-flow nodes only produce a warning; loading continues with capture still requested.
    if (capture && ort::ep_devices_include_nvidia_gpu(options.execution_providers) &&
        model_file_has_control_flow(model_files_.decoder_model))
        logging::logger(kLogTarget)
            ->warn(
                "ORT CUDA graph capture was explicitly enabled for model '{}', but it contains control-flow nodes "
                "(If/Loop/Scan); capture may fail or run substantially slower",
                model_files_.decoder_model.string());
    // 4. environment
    auto env = ort::OrtEnvironment::create("corvane-engine");
    if (!env) return fail_with(env.error(), "Failed to create ORT environment");
    ort_env_ = std::make_unique<ort::OrtEnvironment>(std::move(*env));
    // 5. decoder session
    auto session = ort::OrtSession::from_model_file(*ort_env_, model_files_.decoder_model.string(), options);
    // The error is wrapped with context pointing to the native backend setting, since this is the
    // point where a model that ONNX Runtime cannot load is detected.
    if (!session)
        return std::unexpected(
            Error(session.error())
                .wrap("Failed to load ORT session")
                .context("ONNX Runtime could not load this model; if it requires native execution, set "
                         "decode_backend = EngineDecodeBackend::Native (or CORVANE_BACKEND=native)"));
    decoder_ = std::make_unique<ort::OrtSession>(std::move(*session));
    return {};
}

// Steps 6-10: what the model declares (or what its graph implies), lowered by CORVANE_KV_MAX_LEN,
// and the KV binding plan it leads to.
Result<void> Engine::read_model_facts() {
    // 6. metadata
    if (model_files_.inference_metadata) {
        // A metadata document, when found, is used as is, and nothing is derived from
        // genai_config.json.
        auto md = metadata::load_inference_metadata(*model_files_.inference_metadata);
        if (!md) return fail_with(md.error(), "Failed to load metadata");
        metadata_ = std::move(*md);
    } else {
        // Synthesis reads the decoder's ports, so it depends on step 5 having opened the session.
        auto md = CORVANE_TRY(synthesize_inference_metadata(model_files_.model_dir, *decoder_));
        metadata_ = std::move(md);
    }
    // Geometry is resolved before the binding plan in step 10 inspects the decoder, so KV ports
    // left symbolic by the graph carry the metadata's head count and head size.
    resolve_kv_geometry(*decoder_, metadata_);
    // 7. capabilities
    if (auto missing = metadata_.unsupported_capabilities(metadata::supported_capabilities()))
        return fail("Unsupported capabilities: {}", quoted_names(*missing));
    // 8. KV length
    auto override_len = kv_length_override();
    // Without an override, lengths pass through unchanged. For example, a declared 131072 with an
    // override of 4096 gives 4096, while a declared 2048 with the same override stays 2048.
    auto lowered = [&](std::uint64_t n) { return override_len ? std::min(n, *override_len) : n; };
    // This records the length before lowering, since the next statements only rewrite metadata_.
    // The graph position limit is probed only when nothing was declared.
    if (metadata_.model) declared_max_sequence_length_ = metadata_.model->max_sequence_length;
    // Without a declared length, positions past the graph's tables would fail inside a Gather.
    if (!declared_max_sequence_length_) graph_position_limit_ = model_file_position_limit(model_files_.decoder_model);
    // The lowered length is written back into the metadata. From here on, attention_facts, the
    // binding plan, the draft model and context_limit all see the lowered value.
    if (metadata_.model && metadata_.model->max_sequence_length)
        metadata_.model->max_sequence_length = lowered(*metadata_.model->max_sequence_length);
    // 9. attention
    auto [gqa, gqa_len] = decode::is_grouped_query_attention(attention_facts(metadata_));
    gqa_len = lowered(gqa_len);
    std::optional<std::uint64_t> window, sink;
    if (metadata_.model && metadata_.model->attention) {
        window = metadata_.model->attention->sliding_window;
        sink = metadata_.model->attention->sink_tokens;
        // A zero sliding window is rejected. The sink token count is passed on without a check.
        if (window && *window == 0) return fail("model.attention.sliding_window must be greater than zero");
    }
    // 10. KV binding plan
    std::optional<std::uint64_t> declared;
    // The has_value flag is passed alongside value_or(0), so a missing declaration is not read as
    // a length of zero.
    if (metadata_.model) declared = metadata_.model->max_sequence_length;
    kv_plan_ = CORVANE_TRY(
        decode::select_kv_binding(*decoder_, declared.has_value(), declared.value_or(0), gqa, gqa_len, window, sink));
    return {};
}

// Steps 11-16: the tokenizer and FIM markers, the KV bridge, and the memory budget the pages are
// counted against.
Result<void> Engine::load_tokenizer_and_budget(const EngineConfig& config) {
    // 11. tokenizer
    auto tokenizer = text::load_tokenizer_bundle(model_files_.tokenizer);
    if (!tokenizer) return fail_with(tokenizer.error(), "Failed to load tokenizer");
    tokenizer_ = std::make_unique<text::ModelTokenizer>(std::move(*tokenizer));
    // The view holds a reference to *tokenizer_, so tokenizer_ must be set first and outlive it.
    tokenizer_view_ = std::make_unique<ModelTokenizerView>(*tokenizer_);
    // 12. fill-in-the-middle markers
    auto fim = CORVANE_TRY(load_fim_tokens(model_files_.model_dir));
    fim_tokens_ = std::move(fim);
    // 13. KV bridge
    auto bridge = CORVANE_TRY(KvBridge::from_session_io(*decoder_, config.kv_page_size, config.kv_cache_dtype));
    kv_bridge_ = std::move(bridge);
    // 14. page accounting
    auto [page_bytes, tokens_per_page] = CORVANE_TRY(kv_page_accounting(
        kv_bridge_ ? &*kv_bridge_ : nullptr, config.kv_page_size, config.kv_cache_dtype.is_quantized()));
    // 15. governor
    auto governor = build_resource_governor(config.vram_limit, config.host_ram_limit, config.disk_spill_limit,
                                            page_bytes, tokens_per_page);
    if (!governor) return fail_with(governor.error(), "Failed to initialize Resource Governor");
    governor_ = std::make_unique<kv::ResourceGovernor>(std::move(*governor));
    // Stored for set_vram_limit, which refuses runtime changes when this is false.
    allow_runtime_override_ = config.allow_runtime_override;
    // 16. admission
    kv::AdmissionConfig admission{config.admission.bytes_per_token, config.admission.max_running};
    // An unset or zero cost per token is the page cost per token, rounded up. For example, 65536
    // bytes over 16 tokens gives 4096, and 100 bytes over 16 tokens gives 7.
    if (!admission.bytes_per_token) admission.bytes_per_token = (page_bytes + tokens_per_page - 1) / tokens_per_page;
    // The queue counts against the governor's ledger, so the governor must exist before this line.
    admission_ = std::make_unique<kv::AdmissionQueue>(admission, governor_->ledger());
    return {};
}

// Step 17: a draft model when one is configured, checked against the model's vocabulary, with a KV
// plan of its own under the same (lowered) length as the decoder's.
Result<void> Engine::load_draft_model(const EngineConfig& config, const ort::SessionOptions& options) {
    // 17. draft model
    std::optional<std::uint64_t> declared;
    // This is the length already lowered in step 8, so the draft gets the same limit as the
    // decoder.
    if (metadata_.model) declared = metadata_.model->max_sequence_length;
    if (config.draft_model_dir) {
        auto draft_files = find_model_files(*config.draft_model_dir);
        if (!draft_files) return fail_with(draft_files.error(), "Failed to resolve draft model directory");
        auto draft_tokenizer = text::Tokenizer::from_file(draft_files->tokenizer);
        if (!draft_tokenizer) return fail_with(draft_tokenizer.error(), "Failed to load draft tokenizer");
        // The vocabulary check runs before the draft session is created, so a mismatched draft
        // fails without loading its graph.
        CORVANE_TRY(check_draft_vocabulary(tokenizer_->tokenizer(), *draft_tokenizer));
        auto draft_session = ort::OrtSession::from_model_file(*ort_env_, draft_files->decoder_model.string(), options);
        if (!draft_session) return fail_with(draft_session.error(), "Failed to load draft ORT session");
        // The draft's plan never uses grouped-query attention, a sliding window or sink tokens,
        // whatever the decoder's metadata says.
        auto draft_plan = CORVANE_TRY(decode::select_kv_binding(
            *draft_session, declared.has_value(), declared.value_or(0), false, 0, std::nullopt, std::nullopt));
        auto draft_bridge =
            CORVANE_TRY(KvBridge::from_session_io(*draft_session, config.kv_page_size, kv::KvCacheDtype::F32));
        DraftModel draft{std::move(*draft_files), std::make_unique<ort::OrtSession>(std::move(*draft_session)),
                         std::move(draft_plan), std::move(draft_bridge), nullptr};
        // Unlike the decoder's cache, the draft's tensor storage depends only on its plan having
        // no runner; speculation is not considered.
        draft.paged_kv =
            make_paged_cache(config, draft.kv_bridge, kv::KvCacheDtype::F32, !plan_has_runner(draft.kv_plan));
        draft.id_limit = draft_id_limit(*decoder_, tokenizer_->tokenizer());
        draft_ = std::move(draft);
    }
    return {};
}

// True for the MTP, EAGLE-3 and shared-KV methods. Draft-model and prompt-lookup speculation
// return false.
bool Engine::needs_engine_managed_sessions() const {
    const auto& v = speculation_.value;
    return std::holds_alternative<MtpSpeculationSpec>(v) || std::holds_alternative<Eagle3SpeculationSpec>(v) ||
           std::holds_alternative<SharedKvSpeculationSpec>(v);
}

// The budget is the governor's resolved host RAM limit, read from a fresh snapshot on each call.
std::uint64_t Engine::fixed_state_budget() const { return governor_->snapshot().resolved_limits.host_ram_bytes; }

bool Engine::can_speculate(const GenerateOptions& options) const {
    // A per-request method overrides the engine's default.
    const SpeculationMethod& method = options.speculation ? *options.speculation : speculation_;
    bool runnable = false;
    // Draft-model speculation needs a loaded draft. Prompt lookup needs a nonzero n-gram size and
    // token count. Head-based methods need a loaded head whose spec matches the request field by
    // field. Any other method stays not runnable.
    if (std::holds_alternative<SpeculationMethod::DraftModel>(method.value))
        runnable = draft_.has_value();
    else if (const auto* p = std::get_if<SpeculationMethod::PromptLookup>(&method.value))
        runnable = p->ngram != 0 && p->max_tokens != 0;
    else if (const auto* mtp = std::get_if<MtpSpeculationSpec>(&method.value))
        runnable = mtp_ && same_mtp_spec(*mtp, mtp_->spec.spec);
    else if (const auto* eagle = std::get_if<Eagle3SpeculationSpec>(&method.value))
        runnable = eagle3_ && same_eagle3_spec(*eagle, eagle3_->spec);
    else if (const auto* shared = std::get_if<SharedKvSpeculationSpec>(&method.value))
        runnable = shared_kv_ && same_shared_kv_spec(*shared, shared_kv_->spec);
    if (!runnable) return false;
    // Even a runnable method is refused under an output constraint, under non-greedy selection, or
    // without a KV bridge.
    return !options.output_constraint && options.selects_greedily() && kv_bridge_.has_value();
}

// The requested max_context is replaced outright by a declared (lowered) length. Otherwise it is
// capped by the graph's position limit.
std::optional<std::uint64_t> Engine::context_limit(const GenerateOptions& options) const {
    std::optional<std::uint64_t> limit = options.max_context;
    if (metadata_.model && metadata_.model->max_sequence_length)
        limit = metadata_.model->max_sequence_length;
    else if (graph_position_limit_)
        limit = limit ? std::min(*limit, *graph_position_limit_) : *graph_position_limit_;
    std::optional<std::uint64_t> capacity;
    if (const auto* shared = std::get_if<decode::SharedBufferPlan>(&kv_plan_)) capacity = shared->capacity;
    if (const auto* stat = std::get_if<decode::StaticCachePlan>(&kv_plan_))
        capacity = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stat->probe.max_len));
    // Shared-buffer and static-cache plans cap the result at their capacity, and a negative static
    // max_len counts as 0. For example, a request of 8000 with a declared 4096 and a static cache
    // of 2048 gives 2048. With no request, no declaration, no graph limit and a runner-less plan,
    // the result is nullopt.
    if (capacity) limit = limit ? std::min(*limit, *capacity) : *capacity;
    return limit;
}

std::expected<kv::ResourceSnapshot, VramLimitError> Engine::set_vram_limit(std::uint64_t bytes) {
    // When runtime overrides are disabled, the governor is never touched.
    if (!allow_runtime_override_) return std::unexpected(VramLimitError{VramLimitError::OverrideDisabled{}});
    CORVANE_TRY(governor_->set_vram_limit(kv::ResourceLimit::of_bytes(bytes)));
    // A fresh snapshot is returned, reflecting the limit just set.
    return governor_->snapshot();
}

}  // namespace corvane::engine
