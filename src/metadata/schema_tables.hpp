/*
 * Specialises Schema<R> once for each metadata record through the CORVANE_SCHEMA macro. Each
 * specialisation holds the record's type name as a string and a std::tuple of Field values built
 * with required, optional, optional_trailing and defaulted. A field's position in its tuple is the
 * index that match_key returns and with_field dispatches on, so reordering a table changes the
 * sequence form of that record. The two X-macro lists name every record that has a table here, so
 * the readers can be instantiated once per record by expanding them.
 */
#pragma once
// Hand-aligned tables: kept out of the formatter.
// clang-format off
// The key table of every metadata record: keys in declaration order, value kinds and presence.
#include "metadata/document.hpp"
#include "metadata/schema.hpp"

// Every record with a key table, for the explicit instantiations of the readers.
#define CORVANE_METADATA_RECORDS_A(X)                                                               \
    X(InferenceMetadata) X(HuggingFaceModelConfig) X(GenerationDefaults) X(SpecialTokens)           \
    X(LayerPrecisionOverride) X(KvComponentTolerance) X(KvQuantTolerance) X(KvCacheOperations)      \
    X(KvCacheSpec) X(QuantizationOverride) X(QuantizationIntent) X(LoopStatePair) X(AbsentInputSpec) \
    X(OptionalInputSpec) X(ModelIoSpec) X(KeySequenceLengthsSpec) X(AttentionConfig)                \
    X(SpeculativeModelInfo) X(RuntimeKvConfig) X(ChunkedPrefillConfig) X(RuntimeConfigurable)       \
    X(MoERouterSpec) X(MixtureOfExpertsSpec) X(ModelCapabilities) X(HardwareRequirements)           \
    X(StructuredOutputSpec)
// Each X(R) entry must name a record with a CORVANE_SCHEMA table in this file, because expanding
// the list over an instantiation macro uses Schema<R>. Every table below has an entry in one of
// the two halves, and a new table needs one too.
#define CORVANE_METADATA_RECORDS_B(X)                                                               \
    X(DraftConfig) X(VerifyConfig) X(PerformanceHints) X(StrategySpec) X(MtpTargetInitializer)       \
    X(SharedKvGroup) X(SpeculatorVerifier) X(SpeculatorConfig) X(PositionProgram)                   \
    X(PipelineVisionConfig) X(SchedulerSpec) X(PreEmbedderSpec) X(PrefillEmbedderSpec)              \
    X(PipelineStrategyStage) X(PipelineStrategy) X(PipelineComponentSpec) X(DataflowEdge)           \
    X(PhaseConfig) X(PipelineSpec) X(ImageTransform) X(ImageOutputBinding)                          \
    X(ImagePreprocessingProgram) X(PreprocessingSpec)
// Expands X over the A half and then the B half, so a single expansion covers every record listed
// in either macro.
#define CORVANE_METADATA_RECORDS(X) CORVANE_METADATA_RECORDS_A(X) CORVANE_METADATA_RECORDS_B(X)

namespace corvane::metadata::schema {

// M aliases R so that the fields can be written as &M::member. name stringises the macro argument,
// so CORVANE_SCHEMA(DataflowEdge, ...) gives the name "DataflowEdge". std::make_tuple keeps each
// Field's own type, with its member pointer, codec, presence and trail flag, and field_count<R> is
// that tuple's size. The macro has to be used inside this namespace because it specialises Schema.
#define CORVANE_SCHEMA(R, ...)                                                  \
    template <>                                                                \
    struct Schema<R> {                                                         \
        using M = R;                                                           \
        static constexpr std::string_view name = #R;                           \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);           \
    }

// The speculative field is spelled as a raw Field because optional_trailing takes no alias. Its
// alias "speculator_config" is the main key in HuggingFaceModelConfig. match_key counts
// schema_version as 0, so both "speculative" and "speculator_config" resolve to index 7 here.
// Every field in this table may trail.
CORVANE_SCHEMA(InferenceMetadata,
    optional_trailing<&M::schema_version, Str>("schema_version"),
    defaulted<&M::required_capabilities, List<Str>>("required_capabilities"),
    optional_trailing<&M::model, Rec<ModelCapabilities>>("model"),
    optional_trailing<&M::kv_cache, Rec<KvCacheSpec>>("kv_cache"),
    optional_trailing<&M::quantization, Rec<QuantizationIntent>>("quantization"),
    optional_trailing<&M::pipeline, Rec<PipelineSpec>>("pipeline"),
    optional_trailing<&M::strategy, Rec<StrategySpec>>("strategy"),
    Field<&M::speculative, Rec<SpeculatorConfig>, Presence::Optional, true>{"speculative", "speculator_config"},
    optional_trailing<&M::structured_output, Rec<StructuredOutputSpec>>("structured_output"),
    optional_trailing<&M::hardware_requirements, Rec<HardwareRequirements>>("hardware_requirements"),
    optional_trailing<&M::generation, Rec<GenerationDefaults>>("generation"),
    optional_trailing<&M::tokens, Rec<SpecialTokens>>("tokens"),
    optional_trailing<&M::preprocessing, Rec<PreprocessingSpec>>("preprocessing"));

// "speculator_config" is the main key here, while in InferenceMetadata it is only an alias. Both
// spellings read into a Rec<SpeculatorConfig>.
CORVANE_SCHEMA(HuggingFaceModelConfig,
    optional_trailing<&M::speculator_config, Rec<SpeculatorConfig>>("speculator_config"));

// Counts such as top_k, num_beams and max_length use U64, which is std::uint64_t. Penalties,
// temperature and top_p use F32, which is float. Every field may trail.
CORVANE_SCHEMA(GenerationDefaults,
    optional_trailing<&M::do_sample, Bool>("do_sample"),
    optional_trailing<&M::temperature, F32>("temperature"),
    optional_trailing<&M::top_k, U64>("top_k"),
    optional_trailing<&M::top_p, F32>("top_p"),
    optional_trailing<&M::repetition_penalty, F32>("repetition_penalty"),
    optional_trailing<&M::num_beams, U64>("num_beams"),
    optional_trailing<&M::num_return_sequences, U64>("num_return_sequences"),
    optional_trailing<&M::min_length, U64>("min_length"),
    optional_trailing<&M::max_length, U64>("max_length"),
    optional_trailing<&M::length_penalty, F32>("length_penalty"),
    optional_trailing<&M::no_repeat_ngram_size, U64>("no_repeat_ngram_size"),
    optional_trailing<&M::diversity_penalty, F32>("diversity_penalty"),
    optional_trailing<&M::early_stopping, Bool>("early_stopping"));

// eos_token_id is a List<I64>, so its member holds a vector of ids. Every other id here is a
// single signed 64-bit value.
CORVANE_SCHEMA(SpecialTokens,
    optional_trailing<&M::pad_token_id, I64>("pad_token_id"),
    optional_trailing<&M::bos_token_id, I64>("bos_token_id"),
    optional_trailing<&M::eos_token_id, List<I64>>("eos_token_id"),
    optional_trailing<&M::sep_token_id, I64>("sep_token_id"),
    optional_trailing<&M::decoder_start_token_id, I64>("decoder_start_token_id"),
    optional_trailing<&M::image_token_id, I64>("image_token_id"),
    optional_trailing<&M::video_token_id, I64>("video_token_id"),
    optional_trailing<&M::vision_start_token_id, I64>("vision_start_token_id"));

// Neither field is optional or trailing, so both must be present in either form. layers holds
// signed 32-bit indices (I32).
CORVANE_SCHEMA(LayerPrecisionOverride,
    required<&M::layers, List<I32>>("layers"),
    required<&M::min_precision, Str>("min_precision"));

// The member default_precision is keyed "default", so the key and not the member name is what
// appears in the document. None of these fields is marked trailing.
CORVANE_SCHEMA(KvComponentTolerance,
    optional<&M::default_precision, Str>("default"),
    optional<&M::per_layer, List<Rec<LayerPrecisionOverride>>>("per_layer"),
    optional<&M::quantization_axis, Str>("quantization_axis"));

// key and value both use the KvComponentTolerance table, so the two components accept the same
// keys.
CORVANE_SCHEMA(KvQuantTolerance,
    optional<&M::key, Rec<KvComponentTolerance>>("key"),
    optional<&M::value, Rec<KvComponentTolerance>>("value"));

// Plain optional fields: an absent or null value leaves the member as none.
CORVANE_SCHEMA(KvCacheOperations,
    optional<&M::rewind_safe, Bool>("rewind_safe"),
    optional<&M::fork_precision_policy, Str>("fork_precision_policy"),
    optional<&M::checkpoint_serializable, Bool>("checkpoint_serializable"));

// quantization_tolerance nests the KvQuantTolerance table, which in turn nests
// KvComponentTolerance twice.
CORVANE_SCHEMA(KvCacheSpec,
    optional<&M::native_dtype, Str>("native_dtype"),
    optional<&M::quantization_tolerance, Rec<KvQuantTolerance>>("quantization_tolerance"),
    optional<&M::sensitive_layers, List<I32>>("sensitive_layers"),
    optional<&M::operations, Rec<KvCacheOperations>>("operations"));

// precision is the only required field, and it comes last, after the two optional ones.
CORVANE_SCHEMA(QuantizationOverride,
    optional<&M::layers, List<I32>>("layers"),
    optional<&M::component, Str>("component"),
    required<&M::precision, Str>("precision"));

// The member default_precision is keyed "default" here as well. overrides is a list of
// QuantizationOverride records.
CORVANE_SCHEMA(QuantizationIntent,
    optional<&M::default_precision, Str>("default"),
    optional<&M::overrides, List<Rec<QuantizationOverride>>>("overrides"));

// input and output are required, and init and update may trail. For example, a two-element
// sequence such as ["a", "b"] leaves both init and update none.
CORVANE_SCHEMA(LoopStatePair,
    required<&M::input, Str>("input"),
    required<&M::output, Str>("output"),
    optional_trailing<&M::init, Str>("init"),
    optional_trailing<&M::update, Str>("update"));

// kind is an enum value through Unit<AbsentInputKind>. shape is a list of Dim values, each a
// Representation.
CORVANE_SCHEMA(AbsentInputSpec,
    required<&M::kind, Unit<AbsentInputKind>>("kind"),
    required<&M::shape, List<Dim>>("shape"));

// Both fields are required. presence uses the PresenceKey kind, whose value type is std::string.
// This record is the value type of ModelIoSpec's optional_inputs map, so each map key names one
// input.
CORVANE_SCHEMA(OptionalInputSpec,
    required<&M::presence, PresenceKey>("presence"),
    required<&M::absent, Rec<AbsentInputSpec>>("absent"));

// Every field may trail. optional_inputs is defaulted, so when it is absent the member keeps its
// default initializer rather than becoming none.
CORVANE_SCHEMA(ModelIoSpec,
    optional_trailing<&M::sequence_source, Unit<SequenceInputKind>>("sequence_source"),
    optional_trailing<&M::kv_ownership, Unit<KvOwnership>>("kv_ownership"),
    optional_trailing<&M::token_input, Str>("token_input"),
    optional_trailing<&M::inputs_embeds_input, Str>("inputs_embeds_input"),
    optional_trailing<&M::attention_mask_input, Str>("attention_mask_input"),
    optional_trailing<&M::position_ids_input, Str>("position_ids_input"),
    optional_trailing<&M::logits_output, Str>("logits_output"),
    optional_trailing<&M::hidden_output, Str>("hidden_output"),
    optional_trailing<&M::kv_inputs, List<Str>>("kv_inputs"),
    optional_trailing<&M::kv_outputs, List<Str>>("kv_outputs"),
    optional_trailing<&M::encoder_hidden_states_input, Str>("encoder_hidden_states_input"),
    optional_trailing<&M::cross_kv_inputs, List<Str>>("cross_kv_inputs"),
    optional_trailing<&M::cross_kv_outputs, List<Str>>("cross_kv_outputs"),
    optional_trailing<&M::kv_update, Str>("kv_update"),
    optional_trailing<&M::state_pairs, List<Rec<LoopStatePair>>>("state_pairs"),
    defaulted<&M::optional_inputs, RecMap<OptionalInputSpec>>("optional_inputs"));

// Single optional trailing field that holds an enum through Unit.
CORVANE_SCHEMA(KeySequenceLengthsSpec,
    optional_trailing<&M::scalar_broadcast, Unit<SequenceLengthScalarBroadcast>>("scalar_broadcast"));

// The member attention_type is keyed "type". key_sequence_lengths is marked trailing, but
// fallback_behavior, which follows it, is not.
CORVANE_SCHEMA(AttentionConfig,
    required<&M::attention_type, Str>("type"),
    optional<&M::num_kv_heads, U64>("num_kv_heads"),
    optional<&M::num_attention_heads, U64>("num_attention_heads"),
    optional<&M::head_dim, U64>("head_dim"),
    optional<&M::sliding_window, U64>("sliding_window"),
    optional<&M::sink_tokens, U64>("sink_tokens"),
    optional_trailing<&M::key_sequence_lengths, Rec<KeySequenceLengthsSpec>>("key_sequence_lengths"),
    optional<&M::fallback_behavior, Str>("fallback_behavior"));

// Both fields are plain optionals.
CORVANE_SCHEMA(SpeculativeModelInfo,
    optional<&M::has_draft_heads, Bool>("has_draft_heads"),
    optional<&M::self_speculative_depth, U64>("self_speculative_depth"));

// dtype is a required list of strings, so a kv_cache entry under RuntimeConfigurable must carry
// it.
CORVANE_SCHEMA(RuntimeKvConfig, required<&M::dtype, List<Str>>("dtype"));

// chunk_size is unsigned (U64), and an absent or null value leaves it none.
CORVANE_SCHEMA(ChunkedPrefillConfig, optional<&M::chunk_size, U64>("chunk_size"));

// Nests RuntimeKvConfig and ChunkedPrefillConfig as optional records alongside two optional
// booleans.
CORVANE_SCHEMA(RuntimeConfigurable,
    optional<&M::kv_cache, Rec<RuntimeKvConfig>>("kv_cache"),
    optional<&M::prefix_cache, Bool>("prefix_cache"),
    optional<&M::continuous_batching, Bool>("continuous_batching"),
    optional<&M::chunked_prefill, Rec<ChunkedPrefillConfig>>("chunked_prefill"));

// The four leading fields are required and the three group fields may trail. A four-element
// sequence therefore leaves group_count, groups_per_token and group_score none.
CORVANE_SCHEMA(MoERouterSpec,
    required<&M::score_function, Str>("score_function"),
    required<&M::selection_method, Str>("selection_method"),
    required<&M::normalize_weights, Bool>("normalize_weights"),
    required<&M::scaling_factor, F32>("scaling_factor"),
    optional_trailing<&M::group_count, U64>("group_count"),
    optional_trailing<&M::groups_per_token, U64>("groups_per_token"),
    optional_trailing<&M::group_score, Str>("group_score"));

// Every field is required, including the nested router record. A mixture_of_experts entry missing
// any one of them is therefore incomplete.
CORVANE_SCHEMA(MixtureOfExpertsSpec,
    required<&M::representation, Str>("representation"),
    required<&M::routed_expert_count, U64>("routed_expert_count"),
    required<&M::shared_expert_count, U64>("shared_expert_count"),
    required<&M::experts_per_token, U64>("experts_per_token"),
    required<&M::expert_intermediate_size, U64>("expert_intermediate_size"),
    required<&M::shared_expert_intermediate_size, U64>("shared_expert_intermediate_size"),
    required<&M::activation, Str>("activation"),
    required<&M::router, Rec<MoERouterSpec>>("router"));

// Mixes plain optionals with trailing ones. vocab_size, io and mixture_of_experts are marked
// trailing, while attention, max_sequence_length, speculative and runtime_configurable are not.
CORVANE_SCHEMA(ModelCapabilities,
    optional<&M::attention, Rec<AttentionConfig>>("attention"),
    optional<&M::max_sequence_length, U64>("max_sequence_length"),
    optional_trailing<&M::vocab_size, U64>("vocab_size"),
    optional<&M::speculative, Rec<SpeculativeModelInfo>>("speculative"),
    optional<&M::runtime_configurable, Rec<RuntimeConfigurable>>("runtime_configurable"),
    optional_trailing<&M::io, Rec<ModelIoSpec>>("io"),
    optional_trailing<&M::mixture_of_experts, Rec<MixtureOfExpertsSpec>>("mixture_of_experts"));

// Memory figures use F32, and min_tp_degree is U64.
CORVANE_SCHEMA(HardwareRequirements,
    optional<&M::min_memory_gb, F32>("min_memory_gb"),
    optional<&M::required_dtypes, List<Str>>("required_dtypes"),
    optional<&M::beneficial_dtypes, List<Str>>("beneficial_dtypes"),
    optional<&M::kv_cache_memory_per_1k_tokens_mb, F32>("kv_cache_memory_per_1k_tokens_mb"),
    optional<&M::supports_tensor_parallel, Bool>("supports_tensor_parallel"),
    optional<&M::min_tp_degree, U64>("min_tp_degree"));

// Two string lists and one string, all plain optionals.
CORVANE_SCHEMA(StructuredOutputSpec,
    optional<&M::supported_formats, List<Str>>("supported_formats"),
    optional<&M::training_format, Str>("training_format"),
    optional<&M::stop_sequences, List<Str>>("stop_sequences"));

// ngram uses Free, so its content is kept as a JsonValue without being checked against any table.
CORVANE_SCHEMA(DraftConfig,
    required<&M::producer, Str>("producer"),
    optional<&M::session, Str>("session"),
    optional<&M::depth, U64>("depth"),
    optional<&M::heads, Str>("heads"),
    optional<&M::ngram, Free>("ngram"));

// Both fields are optional strings.
CORVANE_SCHEMA(VerifyConfig,
    optional<&M::method, Str>("method"),
    optional<&M::session, Str>("session"));

// expected_acceptance_rate is a float and optimal_k is unsigned.
CORVANE_SCHEMA(PerformanceHints,
    optional<&M::expected_acceptance_rate, F32>("expected_acceptance_rate"),
    optional<&M::optimal_k, U64>("optimal_k"));

// kind is a free string here, while PipelineStrategy reads its kind through StrategyKindText into
// PipelineStrategyKind. Its "tokens_per_step" key is also the alias of num_speculative_tokens in
// SpeculatorConfig.
CORVANE_SCHEMA(StrategySpec,
    required<&M::kind, Str>("kind"),
    optional<&M::draft, Rec<DraftConfig>>("draft"),
    optional<&M::verify, Rec<VerifyConfig>>("verify"),
    optional<&M::acceptance, Str>("acceptance"),
    optional<&M::tokens_per_step, U64>("tokens_per_step"),
    optional<&M::topology, Str>("topology"),
    optional<&M::performance_hints, Rec<PerformanceHints>>("performance_hints"));

// source is an enum through Unit<MtpWeightSource>. This table serves both the embedding and
// lm_head fields of SpeculatorConfig.
CORVANE_SCHEMA(MtpTargetInitializer,
    required<&M::source, Unit<MtpWeightSource>>("source"),
    required<&M::name, Str>("name"));

// target_layers is defaulted, so when it is absent it keeps the member's default initializer. The
// four input names may trail.
CORVANE_SCHEMA(SharedKvGroup,
    required<&M::name, Str>("name"),
    defaulted<&M::target_layers, List<U64>>("target_layers"),
    optional_trailing<&M::key_input, Str>("key_input"),
    optional_trailing<&M::value_input, Str>("value_input"),
    optional_trailing<&M::target_key_input, Str>("target_key_input"),
    optional_trailing<&M::target_value_input, Str>("target_value_input"));

// architectures is defaulted, so it trails and falls back to its default initializer when absent.
CORVANE_SCHEMA(SpeculatorVerifier,
    optional<&M::name_or_path, Str>("name_or_path"),
    defaulted<&M::architectures, List<Str>>("architectures"));

// "method" is an alias of proposal_type and "tokens_per_step" an alias of num_speculative_tokens.
// match_key maps them to indices 0 and 1, so a document can use either spelling for each field.
// Defaulted fields are interleaved with optional trailing ones, and every field after
// proposal_type may trail.
CORVANE_SCHEMA(SpeculatorConfig,
    required<&M::proposal_type, Proposal>("proposal_type", "method"),
    defaulted<&M::num_speculative_tokens, U64>("num_speculative_tokens", "tokens_per_step"),
    optional_trailing<&M::verifier, Rec<SpeculatorVerifier>>("verifier"),
    optional_trailing<&M::model, Str>("model"),
    optional_trailing<&M::io, Rec<ModelIoSpec>>("io"),
    optional_trailing<&M::backbone_hidden_size, U64>("backbone_hidden_size"),
    optional_trailing<&M::vocab_size, U64>("vocab_size"),
    optional_trailing<&M::projected_state_output, Str>("projected_state_output"),
    optional_trailing<&M::logits_output, Str>("logits_output"),
    optional_trailing<&M::input_embedding, Str>("input_embedding"),
    defaulted<&M::shared_kv, List<Rec<SharedKvGroup>>>("shared_kv"),
    optional_trailing<&M::target_hidden_output, Str>("target_hidden_output"),
    optional_trailing<&M::target_hidden_layout, Unit<MtpHiddenLayout>>("target_hidden_layout"),
    optional_trailing<&M::target_hidden_size, U64>("target_hidden_size"),
    optional_trailing<&M::hc_mult, U64>("hc_mult"),
    optional_trailing<&M::mtp_hidden_output, Str>("mtp_hidden_output"),
    optional_trailing<&M::mtp_state_output, Str>("mtp_state_output"),
    optional_trailing<&M::kv_mode, Unit<MtpKvMode>>("kv_mode"),
    optional_trailing<&M::embedding, Rec<MtpTargetInitializer>>("embedding"),
    optional_trailing<&M::lm_head, Rec<MtpTargetInitializer>>("lm_head"));

// input and rank are required, and the remaining seven fields may trail.
CORVANE_SCHEMA(PositionProgram,
    required<&M::input, Str>("input"),
    required<&M::rank, U64>("rank"),
    optional_trailing<&M::tensor_rank, U64>("tensor_rank"),
    optional_trailing<&M::generation, Str>("generation"),
    optional_trailing<&M::axes, List<Str>>("axes"),
    optional_trailing<&M::sections, List<U64>>("sections"),
    optional_trailing<&M::dtype, Str>("dtype"),
    optional_trailing<&M::continuation, Str>("continuation"),
    optional_trailing<&M::processor_summaries, List<Str>>("processor_summaries"));

// Every field may trail. Token ids use I64 and per-tile and per-patch counts use U64.
CORVANE_SCHEMA(PipelineVisionConfig,
    optional_trailing<&M::image_placeholder_token_id, I64>("image_placeholder_token_id"),
    optional_trailing<&M::tokens_per_tile, U64>("tokens_per_tile"),
    optional_trailing<&M::image_token_id, I64>("image_token_id"),
    optional_trailing<&M::token_count_source, Str>("token_count_source"),
    optional_trailing<&M::token_count_summary, Str>("token_count_summary"),
    optional_trailing<&M::tokens_per_patch, U64>("tokens_per_patch"),
    optional_trailing<&M::placeholder_per_image, Bool>("placeholder_per_image"),
    optional_trailing<&M::image_correspondence, Str>("image_correspondence"),
    optional_trailing<&M::correspondence_summary, Str>("correspondence_summary"),
    optional_trailing<&M::row_separator_token_id, I64>("row_separator_token_id"),
    optional_trailing<&M::column_separator_token_id, I64>("column_separator_token_id"),
    optional_trailing<&M::thumbnail_order, Str>("thumbnail_order"));

// kind is the only required field. This table is read through PipelineStrategy's scheduler_config.
CORVANE_SCHEMA(SchedulerSpec,
    required<&M::kind, Str>("kind"),
    optional<&M::num_train_timesteps, U64>("num_train_timesteps"),
    optional<&M::beta_start, F32>("beta_start"),
    optional<&M::beta_end, F32>("beta_end"),
    optional<&M::beta_schedule, Str>("beta_schedule"),
    optional<&M::prediction_type, Str>("prediction_type"),
    optional<&M::mask_token_id, I64>("mask_token_id"),
    optional<&M::temperature, F32>("temperature"),
    optional<&M::block_length, U64>("block_length"),
    optional<&M::remasking, Str>("remasking"),
    optional<&M::use_karras_sigmas, Bool>("use_karras_sigmas"),
    optional<&M::use_exponential_sigmas, Bool>("use_exponential_sigmas"));

// component and frame_codes_input are required, and text_embed_input may trail.
CORVANE_SCHEMA(PreEmbedderSpec,
    required<&M::component, Str>("component"),
    required<&M::frame_codes_input, Str>("frame_codes_input"),
    optional_trailing<&M::text_embed_input, Str>("text_embed_input"));

// All four fields are required.
CORVANE_SCHEMA(PrefillEmbedderSpec,
    required<&M::component, Str>("component"),
    required<&M::prompt_input, Str>("prompt_input"),
    required<&M::prefill_output, Str>("prefill_output"),
    required<&M::trailing_output, Str>("trailing_output"));

// strategy is held as Box<PipelineStrategy> because PipelineStrategy itself lists stages of this
// record type. Holding the strategy by value would make the two records contain each other. run_on
// is read through RunOnText into RunOn.
CORVANE_SCHEMA(PipelineStrategyStage,
    required<&M::name, Str>("name"),
    required<&M::strategy, Boxed<PipelineStrategy>>("strategy"),
    optional<&M::run_on, RunOnText>("run_on"));

// kind is typed through StrategyKindText. kv_cache, speculative, batching and state use Free, so
// they stay as raw JsonValue content, and stop_conditions is a list of such values. stages is
// defaulted and sits in the middle of the table, between plain optionals and the trailing fields
// after it.
CORVANE_SCHEMA(PipelineStrategy,
    required<&M::kind, StrategyKindText>("kind"),
    optional<&M::decoder, Str>("decoder"),
    optional<&M::max_tokens, U64>("max_tokens"),
    optional<&M::stop_conditions, List<Free>>("stop_conditions"),
    optional<&M::kv_cache, Free>("kv_cache"),
    optional<&M::speculative, Free>("speculative"),
    optional<&M::model, Str>("model"),
    optional<&M::batching, Free>("batching"),
    optional<&M::denoiser, Str>("denoiser"),
    optional<&M::scheduler, Str>("scheduler"),
    optional<&M::num_steps, U64>("num_steps"),
    optional_trailing<&M::timestep_input, Str>("timestep_input"),
    optional_trailing<&M::timesteps, List<F32>>("timesteps"),
    optional_trailing<&M::start_step, U64>("start_step"),
    optional_trailing<&M::scheduler_config, Rec<SchedulerSpec>>("scheduler_config"),
    optional_trailing<&M::cfg_conditioning_input, Str>("cfg_conditioning_input"),
    optional<&M::guidance_scale, F32>("guidance_scale"),
    optional<&M::state, Free>("state"),
    defaulted<&M::stages, List<Rec<PipelineStrategyStage>>>("stages"),
    optional_trailing<&M::outer, Str>("outer"),
    optional_trailing<&M::inner, Str>("inner"),
    optional_trailing<&M::num_code_groups, U64>("num_code_groups"),
    optional_trailing<&M::pre_embedder, Rec<PreEmbedderSpec>>("pre_embedder"),
    optional_trailing<&M::prefill_embedder, Rec<PrefillEmbedderSpec>>("prefill_embedder"));

// The member named type is keyed "type". filename and type are required, and io may trail.
CORVANE_SCHEMA(PipelineComponentSpec,
    required<&M::filename, Str>("filename"),
    required<&M::type, Str>("type"),
    optional<&M::device_preference, Str>("device_preference"),
    optional<&M::tokenizer, Str>("tokenizer"),
    optional_trailing<&M::io, Rec<ModelIoSpec>>("io"));

// from and to are required strings. dtype and device_transfer are plain optionals.
CORVANE_SCHEMA(DataflowEdge,
    required<&M::from, Str>("from"),
    required<&M::to, Str>("to"),
    optional<&M::dtype, Str>("dtype"),
    optional<&M::device_transfer, Bool>("device_transfer"));

// run_on is required and uses the same RunOnText kind as a pipeline stage. when_present uses the
// same PresenceKey kind as OptionalInputSpec. This record is the value type of PipelineSpec's
// phases map.
CORVANE_SCHEMA(PhaseConfig,
    required<&M::run_on, RunOnText>("run_on"),
    optional_trailing<&M::when_present, PresenceKey>("when_present"));

// models and phases are both maps keyed by string. strategy is required and comes after the
// defaulted dataflow list, and vision and positions may trail.
CORVANE_SCHEMA(PipelineSpec,
    required<&M::models, RecMap<PipelineComponentSpec>>("models"),
    defaulted<&M::dataflow, List<Rec<DataflowEdge>>>("dataflow"),
    required<&M::strategy, Rec<PipelineStrategy>>("strategy"),
    defaulted<&M::phases, RecMap<PhaseConfig>>("phases"),
    optional_trailing<&M::vision, Rec<PipelineVisionConfig>>("vision"),
    optional_trailing<&M::positions, Rec<PositionProgram>>("positions"));

// op is the only required field, and every other field may trail. scale, canvas_pad_value and
// pad_value use F64 (double), while mean and std are lists of F32. size reads through the
// ImageSize kind into ImageSizeSpec.
CORVANE_SCHEMA(ImageTransform,
    required<&M::op, Str>("op"),
    optional_trailing<&M::inputs, List<Str>>("inputs"),
    optional_trailing<&M::outputs, List<Str>>("outputs"),
    optional_trailing<&M::size, ImageSize>("size"),
    optional_trailing<&M::mode, Str>("mode"),
    optional_trailing<&M::interpolation, Str>("interpolation"),
    optional_trailing<&M::min_pixels, U64>("min_pixels"),
    optional_trailing<&M::max_pixels, U64>("max_pixels"),
    optional_trailing<&M::size_multiple, U64>("size_multiple"),
    optional_trailing<&M::max_patches, U64>("max_patches"),
    optional_trailing<&M::pooling_kernel_size, U64>("pooling_kernel_size"),
    optional_trailing<&M::scale, F64>("scale"),
    optional_trailing<&M::mean, List<F32>>("mean"),
    optional_trailing<&M::std, List<F32>>("std"),
    optional_trailing<&M::tile_size, U64>("tile_size"),
    optional_trailing<&M::max_tiles, U64>("max_tiles"),
    optional_trailing<&M::include_thumbnail, Bool>("include_thumbnail"),
    optional_trailing<&M::thumbnail_order, Str>("thumbnail_order"),
    optional_trailing<&M::thumbnail_interpolation, Str>("thumbnail_interpolation"),
    optional_trailing<&M::canvas_pad_value, F64>("canvas_pad_value"),
    optional_trailing<&M::mask_patch_size, U64>("mask_patch_size"),
    optional_trailing<&M::patch_size, U64>("patch_size"),
    optional_trailing<&M::temporal_patch_size, U64>("temporal_patch_size"),
    optional_trailing<&M::merge_size, U64>("merge_size"),
    optional_trailing<&M::channel_order, Str>("channel_order"),
    optional_trailing<&M::coordinate_order, Str>("coordinate_order"),
    optional_trailing<&M::flatten, Bool>("flatten"),
    optional_trailing<&M::pad_value, F64>("pad_value"),
    optional_trailing<&M::target_length, U64>("target_length"));

// source is marked trailing even though it comes first, ahead of the three required fields name,
// content and dtype.
CORVANE_SCHEMA(ImageOutputBinding,
    optional_trailing<&M::source, Str>("source"),
    required<&M::name, Str>("name"),
    required<&M::content, Str>("content"),
    required<&M::dtype, Str>("dtype"),
    optional_trailing<&M::pad_value, F64>("pad_value"),
    optional_trailing<&M::optional, Bool>("optional"));

// transforms is defaulted and comes before the required outputs list.
CORVANE_SCHEMA(ImagePreprocessingProgram,
    defaulted<&M::transforms, List<Rec<ImageTransform>>>("transforms"),
    required<&M::outputs, List<Rec<ImageOutputBinding>>>("outputs"));

// A single optional trailing field that nests the image preprocessing program.
CORVANE_SCHEMA(PreprocessingSpec,
    optional_trailing<&M::image, Rec<ImagePreprocessingProgram>>("image"));

#undef CORVANE_SCHEMA

}  // namespace corvane::metadata::schema
// clang-format on
