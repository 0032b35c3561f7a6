/*
 * Plain aggregate records that hold the parsed metadata, grouped by section: generation and token
 * settings, KV cache and quantisation, decoder input and output roles, capabilities and hardware,
 * speculation, pipelines and image preprocessing. Records nest by value, with two exceptions: Box,
 * which lets PipelineStrategy contain itself through its stages, and JsonValue members, which
 * these records do not break into fields. Each record defines a defaulted operator== that compares
 * all members in declaration order, so two whole parsed trees compare in one expression. The
 * pipeline records are what validate_pipeline walks: components by name, dataflow edges, phases
 * and one strategy tree.
 */
#pragma once
// The records of the model metadata document (`InferenceMetadata`, in document.hpp), fields in
// declaration order: the order of a record's sequence form. Optional fields are std::optional;
// defaulted fields carry their default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata/box.hpp"
#include "base/json_value.hpp"
#include "metadata/values.hpp"

namespace corvane::metadata {

using Strings = std::vector<std::string>;

// ---- generation defaults and special tokens ----

struct GenerationDefaults {
    // Every member is optional, so a GenerationDefaults read from an empty section equals a
    // default-constructed one; counts are unsigned 64-bit and weights are float.
    std::optional<bool> do_sample;
    // Defaulted operator== compares floats with ==, so a record whose temperature or top_p holds
    // NaN compares unequal even to itself.
    std::optional<float> temperature;
    // top_k is unsigned, so a negative value in the document has no representation here.
    std::optional<std::uint64_t> top_k;
    std::optional<float> top_p;
    std::optional<float> repetition_penalty;
    std::optional<std::uint64_t> num_beams;
    std::optional<std::uint64_t> num_return_sequences;
    std::optional<std::uint64_t> min_length;
    std::optional<std::uint64_t> max_length;
    std::optional<float> length_penalty;
    std::optional<std::uint64_t> no_repeat_ngram_size;
    std::optional<float> diversity_penalty;
    std::optional<bool> early_stopping;
    friend bool operator==(const GenerationDefaults&, const GenerationDefaults&) = default;
};

struct SpecialTokens {
    // Token ids are signed 64-bit, unlike the unsigned counts of the other records.
    std::optional<std::int64_t> pad_token_id;
    std::optional<std::int64_t> bos_token_id;
    // The only list among the token ids, so several end tokens can be declared; an empty list and
    // an absent field stay distinct states.
    std::optional<std::vector<std::int64_t>> eos_token_id;
    std::optional<std::int64_t> sep_token_id;
    std::optional<std::int64_t> decoder_start_token_id;
    std::optional<std::int64_t> image_token_id;
    std::optional<std::int64_t> video_token_id;
    std::optional<std::int64_t> vision_start_token_id;
    friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

// ---- KV cache and quantisation ----

struct LayerPrecisionOverride {
    // Layer indices are signed 32-bit here and in sensitive_layers and QuantizationOverride,
    // unlike the unsigned target_layers of SharedKvGroup.
    std::vector<std::int32_t> layers;
    std::string min_precision;
    friend bool operator==(const LayerPrecisionOverride&, const LayerPrecisionOverride&) = default;
};

struct KvComponentTolerance {
    std::optional<std::string> default_precision;  // key `default`
    std::optional<std::vector<LayerPrecisionOverride>> per_layer;
    std::optional<std::string> quantization_axis;
    friend bool operator==(const KvComponentTolerance&, const KvComponentTolerance&) = default;
};

struct KvQuantTolerance {
    // Key and value tolerances are independent; either may be given without the other.
    std::optional<KvComponentTolerance> key;
    std::optional<KvComponentTolerance> value;
    friend bool operator==(const KvQuantTolerance&, const KvQuantTolerance&) = default;
};

struct KvCacheOperations {
    // Each flag has three states: absent, false and true.
    std::optional<bool> rewind_safe;
    std::optional<std::string> fork_precision_policy;
    std::optional<bool> checkpoint_serializable;
    friend bool operator==(const KvCacheOperations&, const KvCacheOperations&) = default;
};

struct KvCacheSpec {
    std::optional<std::string> native_dtype;
    std::optional<KvQuantTolerance> quantization_tolerance;
    std::optional<std::vector<std::int32_t>> sensitive_layers;
    std::optional<KvCacheOperations> operations;
    friend bool operator==(const KvCacheSpec&, const KvCacheSpec&) = default;
};

struct QuantizationOverride {
    std::optional<std::vector<std::int32_t>> layers;
    std::optional<std::string> component;
    // precision is the only plain member; layers and component are both optional, so an override
    // may name neither.
    std::string precision;
    friend bool operator==(const QuantizationOverride&, const QuantizationOverride&) = default;
};

struct QuantizationIntent {
    std::optional<std::string> default_precision;  // key `default`
    std::optional<std::vector<QuantizationOverride>> overrides;
    friend bool operator==(const QuantizationIntent&, const QuantizationIntent&) = default;
};

// ---- decoder input and output roles ----

struct LoopStatePair {
    // input and output are plain strings, while init and update may be absent.
    std::string input;
    std::string output;
    std::optional<std::string> init;
    std::optional<std::string> update;
    friend bool operator==(const LoopStatePair&, const LoopStatePair&) = default;
};

struct AbsentInputSpec {
    // A default-constructed AbsentInputSpec uses Zeros and an empty shape.
    AbsentInputKind kind = AbsentInputKind::Zeros;
    std::vector<Representation> shape;
    friend bool operator==(const AbsentInputSpec&, const AbsentInputSpec&) = default;
};

struct OptionalInputSpec {
    std::string presence;  // never empty
    // Held by value, so each optional input always carries an absent spec.
    AbsentInputSpec absent;
    friend bool operator==(const OptionalInputSpec&, const OptionalInputSpec&) = default;
};

struct ModelIoSpec {
    std::optional<SequenceInputKind> sequence_source;
    std::optional<KvOwnership> kv_ownership;
    std::optional<std::string> token_input;
    std::optional<std::string> inputs_embeds_input;
    std::optional<std::string> attention_mask_input;
    std::optional<std::string> position_ids_input;
    std::optional<std::string> logits_output;
    std::optional<std::string> hidden_output;
    // Input and output KV names are two separate lists; this record holds no rule tying their
    // lengths.
    std::optional<Strings> kv_inputs;
    std::optional<Strings> kv_outputs;
    std::optional<std::string> encoder_hidden_states_input;
    std::optional<Strings> cross_kv_inputs;
    std::optional<Strings> cross_kv_outputs;
    std::optional<std::string> kv_update;
    std::optional<std::vector<LoopStatePair>> state_pairs;
    std::map<std::string, OptionalInputSpec> optional_inputs;  // byte-wise key order
    friend bool operator==(const ModelIoSpec&, const ModelIoSpec&) = default;
};

// ---- model capabilities ----

struct KeySequenceLengthsSpec {
    std::optional<SequenceLengthScalarBroadcast> scalar_broadcast;
    friend bool operator==(const KeySequenceLengthsSpec&, const KeySequenceLengthsSpec&) = default;
};

struct AttentionConfig {
    // The one plain member; it default-constructs empty.
    std::string attention_type;  // key `type`
    std::optional<std::uint64_t> num_kv_heads;
    std::optional<std::uint64_t> num_attention_heads;
    std::optional<std::uint64_t> head_dim;
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> sink_tokens;
    std::optional<KeySequenceLengthsSpec> key_sequence_lengths;
    std::optional<std::string> fallback_behavior;
    friend bool operator==(const AttentionConfig&, const AttentionConfig&) = default;
};

struct SpeculativeModelInfo {
    std::optional<bool> has_draft_heads;
    std::optional<std::uint64_t> self_speculative_depth;
    friend bool operator==(const SpeculativeModelInfo&, const SpeculativeModelInfo&) = default;
};

struct RuntimeKvConfig {
    // A plain list, so a default-constructed RuntimeKvConfig names no dtype.
    Strings dtype;
    friend bool operator==(const RuntimeKvConfig&, const RuntimeKvConfig&) = default;
};

struct ChunkedPrefillConfig {
    std::optional<std::uint64_t> chunk_size;
    friend bool operator==(const ChunkedPrefillConfig&, const ChunkedPrefillConfig&) = default;
};

struct RuntimeConfigurable {
    std::optional<RuntimeKvConfig> kv_cache;
    std::optional<bool> prefix_cache;
    std::optional<bool> continuous_batching;
    std::optional<ChunkedPrefillConfig> chunked_prefill;
    friend bool operator==(const RuntimeConfigurable&, const RuntimeConfigurable&) = default;
};

struct MoERouterSpec {
    std::string score_function;
    std::string selection_method;
    // Router defaults are false and 0.0f; operator== compares scaling_factor exactly.
    bool normalize_weights = false;
    float scaling_factor = 0.0f;
    std::optional<std::uint64_t> group_count;
    std::optional<std::uint64_t> groups_per_token;
    std::optional<std::string> group_score;
    friend bool operator==(const MoERouterSpec&, const MoERouterSpec&) = default;
};

struct MixtureOfExpertsSpec {
    std::string representation;
    // Every count defaults to zero.
    std::uint64_t routed_expert_count = 0;
    std::uint64_t shared_expert_count = 0;
    std::uint64_t experts_per_token = 0;
    std::uint64_t expert_intermediate_size = 0;
    std::uint64_t shared_expert_intermediate_size = 0;
    std::string activation;
    // Held by value, so a MixtureOfExpertsSpec always contains a router.
    MoERouterSpec router;
    friend bool operator==(const MixtureOfExpertsSpec&, const MixtureOfExpertsSpec&) = default;
};

struct ModelCapabilities {
    std::optional<AttentionConfig> attention;
    std::optional<std::uint64_t> max_sequence_length;
    std::optional<std::uint64_t> vocab_size;
    std::optional<SpeculativeModelInfo> speculative;
    std::optional<RuntimeConfigurable> runtime_configurable;
    // The same ModelIoSpec record serves SpeculatorConfig::io and PipelineComponentSpec::io.
    std::optional<ModelIoSpec> io;
    std::optional<MixtureOfExpertsSpec> mixture_of_experts;
    friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

struct HardwareRequirements {
    // Both memory figures are float, not integers.
    std::optional<float> min_memory_gb;
    std::optional<Strings> required_dtypes;
    std::optional<Strings> beneficial_dtypes;
    std::optional<float> kv_cache_memory_per_1k_tokens_mb;
    std::optional<bool> supports_tensor_parallel;
    std::optional<std::uint64_t> min_tp_degree;
    friend bool operator==(const HardwareRequirements&, const HardwareRequirements&) = default;
};

struct StructuredOutputSpec {
    std::optional<Strings> supported_formats;
    std::optional<std::string> training_format;
    std::optional<Strings> stop_sequences;
    friend bool operator==(const StructuredOutputSpec&, const StructuredOutputSpec&) = default;
};

// ---- speculation ----

struct DraftConfig {
    // producer is the only plain member of DraftConfig.
    std::string producer;
    std::optional<std::string> session;
    std::optional<std::uint64_t> depth;
    std::optional<std::string> heads;
    // Kept as a JsonValue, not split into fields.
    std::optional<JsonValue> ngram;
    friend bool operator==(const DraftConfig&, const DraftConfig&) = default;
};

struct VerifyConfig {
    std::optional<std::string> method;
    std::optional<std::string> session;
    friend bool operator==(const VerifyConfig&, const VerifyConfig&) = default;
};

struct PerformanceHints {
    std::optional<float> expected_acceptance_rate;
    std::optional<std::uint64_t> optimal_k;
    friend bool operator==(const PerformanceHints&, const PerformanceHints&) = default;
};

struct StrategySpec {
    // A plain string, unlike the enum-based kind of PipelineStrategy.
    std::string kind;
    std::optional<DraftConfig> draft;
    std::optional<VerifyConfig> verify;
    std::optional<std::string> acceptance;
    std::optional<std::uint64_t> tokens_per_step;
    std::optional<std::string> topology;
    std::optional<PerformanceHints> performance_hints;
    friend bool operator==(const StrategySpec&, const StrategySpec&) = default;
};

struct MtpTargetInitializer {
    // A default-constructed initializer uses TargetInitializer as its source.
    MtpWeightSource source = MtpWeightSource::TargetInitializer;
    std::string name;
    friend bool operator==(const MtpTargetInitializer&, const MtpTargetInitializer&) = default;
};

struct SharedKvGroup {
    std::string name;
    // Unsigned 64-bit layer indices, unlike the signed 32-bit lists of the KV cache records.
    std::vector<std::uint64_t> target_layers;
    std::optional<std::string> key_input;
    std::optional<std::string> value_input;
    std::optional<std::string> target_key_input;
    std::optional<std::string> target_value_input;
    friend bool operator==(const SharedKvGroup&, const SharedKvGroup&) = default;
};

struct SpeculatorVerifier {
    std::optional<std::string> name_or_path;
    Strings architectures;
    friend bool operator==(const SpeculatorVerifier&, const SpeculatorVerifier&) = default;
};

struct SpeculatorConfig {
    // Unlike its neighbours, proposal_type has no default member initializer.
    ProposalType proposal_type;                // alias `method`
    // A default-constructed SpeculatorConfig therefore proposes 4 tokens.
    std::uint64_t num_speculative_tokens = 4;  // alias `tokens_per_step`
    std::optional<SpeculatorVerifier> verifier;
    std::optional<std::string> model;
    std::optional<ModelIoSpec> io;
    std::optional<std::uint64_t> backbone_hidden_size;
    std::optional<std::uint64_t> vocab_size;
    std::optional<std::string> projected_state_output;
    std::optional<std::string> logits_output;
    std::optional<std::string> input_embedding;
    // A plain vector, empty in a default-constructed SpeculatorConfig.
    std::vector<SharedKvGroup> shared_kv;
    std::optional<std::string> target_hidden_output;
    std::optional<MtpHiddenLayout> target_hidden_layout;
    std::optional<std::uint64_t> target_hidden_size;
    std::optional<std::uint64_t> hc_mult;
    std::optional<std::string> mtp_hidden_output;
    std::optional<std::string> mtp_state_output;
    std::optional<MtpKvMode> kv_mode;
    std::optional<MtpTargetInitializer> embedding;
    std::optional<MtpTargetInitializer> lm_head;
    friend bool operator==(const SpeculatorConfig&, const SpeculatorConfig&) = default;
};

// ---- pipelines ----

struct PositionProgram {
    std::string input;
    // rank defaults to 0; tensor_rank is a separate, optional count.
    std::uint64_t rank = 0;
    std::optional<std::uint64_t> tensor_rank;
    std::optional<std::string> generation;
    std::optional<Strings> axes;
    std::optional<std::vector<std::uint64_t>> sections;
    std::optional<std::string> dtype;
    std::optional<std::string> continuation;
    std::optional<Strings> processor_summaries;
    friend bool operator==(const PositionProgram&, const PositionProgram&) = default;
};

struct PipelineVisionConfig {
    // Token ids here are signed 64-bit, like those of SpecialTokens.
    std::optional<std::int64_t> image_placeholder_token_id;
    std::optional<std::uint64_t> tokens_per_tile;
    std::optional<std::int64_t> image_token_id;
    std::optional<std::string> token_count_source;
    std::optional<std::string> token_count_summary;
    std::optional<std::uint64_t> tokens_per_patch;
    std::optional<bool> placeholder_per_image;
    std::optional<std::string> image_correspondence;
    std::optional<std::string> correspondence_summary;
    std::optional<std::int64_t> row_separator_token_id;
    std::optional<std::int64_t> column_separator_token_id;
    std::optional<std::string> thumbnail_order;
    friend bool operator==(const PipelineVisionConfig&, const PipelineVisionConfig&) = default;
};

struct SchedulerSpec {
    std::string kind;
    std::optional<std::uint64_t> num_train_timesteps;
    std::optional<float> beta_start;
    std::optional<float> beta_end;
    std::optional<std::string> beta_schedule;
    std::optional<std::string> prediction_type;
    // Signed like the other token ids.
    std::optional<std::int64_t> mask_token_id;
    std::optional<float> temperature;
    std::optional<std::uint64_t> block_length;
    std::optional<std::string> remasking;
    std::optional<bool> use_karras_sigmas;
    std::optional<bool> use_exponential_sigmas;
    friend bool operator==(const SchedulerSpec&, const SchedulerSpec&) = default;
};

struct PreEmbedderSpec {
    std::string component;
    std::string frame_codes_input;
    std::optional<std::string> text_embed_input;
    friend bool operator==(const PreEmbedderSpec&, const PreEmbedderSpec&) = default;
};

struct PrefillEmbedderSpec {
    std::string component;
    std::string prompt_input;
    std::string prefill_output;
    std::string trailing_output;
    friend bool operator==(const PrefillEmbedderSpec&, const PrefillEmbedderSpec&) = default;
};

// PipelineStrategyStage names PipelineStrategy before its definition, which a by-value member
// could not do; Box holds the incomplete type.
struct PipelineStrategy;

struct PipelineStrategyStage {
    std::string name;
    // The nesting point: collect_denoisers and check_strategy recurse through *stage.strategy.
    Box<PipelineStrategy> strategy;
    std::optional<RunOn> run_on;
    friend bool operator==(const PipelineStrategyStage&, const PipelineStrategyStage&) = default;
};

struct PipelineStrategy {
    // kind selects what check_strategy demands: decoder for Autoregressive; denoiser, with
    // timesteps matching num_steps, for Iterative; model for SinglePass; a non-empty stages for
    // Composite; outer, inner and num_code_groups for NestedAutoregressive.
    PipelineStrategyKind kind;
    std::optional<std::string> decoder;
    std::optional<std::uint64_t> max_tokens;
    // Stop conditions and the JsonValue members below are kept as JSON values, not split into
    // fields.
    std::optional<std::vector<JsonValue>> stop_conditions;
    std::optional<JsonValue> kv_cache;
    std::optional<JsonValue> speculative;
    std::optional<std::string> model;
    std::optional<JsonValue> batching;
    // Besides being required for Iterative, a denoiser named here may feed its own ports without
    // check_cycles reporting a cycle.
    std::optional<std::string> denoiser;
    std::optional<std::string> scheduler;
    std::optional<std::uint64_t> num_steps;
    std::optional<std::string> timestep_input;
    // When both this and num_steps are given, validation requires their sizes to match: 3
    // timesteps with num_steps 4 is a problem.
    std::optional<std::vector<float>> timesteps;
    std::optional<std::uint64_t> start_step;
    std::optional<SchedulerSpec> scheduler_config;
    std::optional<std::string> cfg_conditioning_input;
    std::optional<float> guidance_scale;
    std::optional<JsonValue> state;
    // A plain vector; a Composite strategy with none is reported, and each stage name must not be
    // blank.
    std::vector<PipelineStrategyStage> stages;
    std::optional<std::string> outer;
    std::optional<std::string> inner;
    // Validation for NestedAutoregressive requires this and rejects 0.
    std::optional<std::uint64_t> num_code_groups;
    std::optional<PreEmbedderSpec> pre_embedder;
    std::optional<PrefillEmbedderSpec> prefill_embedder;
    friend bool operator==(const PipelineStrategy&, const PipelineStrategy&) = default;
};

struct PipelineComponentSpec {
    // Plain strings that validation rejects when empty or white space only, as it does type.
    std::string filename;
    std::string type;
    std::optional<std::string> device_preference;
    std::optional<std::string> tokenizer;
    std::optional<ModelIoSpec> io;
    friend bool operator==(const PipelineComponentSpec&, const PipelineComponentSpec&) = default;
};

struct DataflowEdge {
    // Both endpoints are written component.port, split at the first dot.
    std::string from;
    std::string to;
    std::optional<std::string> dtype;
    std::optional<bool> device_transfer;
    friend bool operator==(const DataflowEdge&, const DataflowEdge&) = default;
};

struct PhaseConfig {
    // Held by value, so every phase has a run_on.
    RunOn run_on;
    std::optional<std::string> when_present;  // a presence key, never empty
    friend bool operator==(const PhaseConfig&, const PhaseConfig&) = default;
};

struct PipelineSpec {
    // Names must not be blank or contain a dot, since a dataflow endpoint splits at the first dot.
    std::map<std::string, PipelineComponentSpec> models;  // byte-wise key order
    // Validation allows at most one edge into each destination endpoint.
    std::vector<DataflowEdge> dataflow;
    PipelineStrategy strategy;
    // Keyed by component name; each key must also be a key of models.
    std::map<std::string, PhaseConfig> phases;
    std::optional<PipelineVisionConfig> vision;
    std::optional<PositionProgram> positions;
    friend bool operator==(const PipelineSpec&, const PipelineSpec&) = default;
};

// ---- image preprocessing ----

struct ImageTransform {
    // op is the only plain member; each other setting is optional.
    std::string op;
    std::optional<Strings> inputs;
    std::optional<Strings> outputs;
    std::optional<ImageSizeSpec> size;
    std::optional<std::string> mode;
    std::optional<std::string> interpolation;
    std::optional<std::uint64_t> min_pixels;
    std::optional<std::uint64_t> max_pixels;
    std::optional<std::uint64_t> size_multiple;
    std::optional<std::uint64_t> max_patches;
    std::optional<std::uint64_t> pooling_kernel_size;
    // scale and the pad values are double, while mean and std are float lists.
    std::optional<double> scale;
    std::optional<std::vector<float>> mean;
    std::optional<std::vector<float>> std;
    std::optional<std::uint64_t> tile_size;
    std::optional<std::uint64_t> max_tiles;
    std::optional<bool> include_thumbnail;
    std::optional<std::string> thumbnail_order;
    std::optional<std::string> thumbnail_interpolation;
    std::optional<double> canvas_pad_value;
    std::optional<std::uint64_t> mask_patch_size;
    std::optional<std::uint64_t> patch_size;
    std::optional<std::uint64_t> temporal_patch_size;
    std::optional<std::uint64_t> merge_size;
    std::optional<std::string> channel_order;
    std::optional<std::string> coordinate_order;
    std::optional<bool> flatten;
    std::optional<double> pad_value;
    std::optional<std::uint64_t> target_length;
    friend bool operator==(const ImageTransform&, const ImageTransform&) = default;
};

struct ImageOutputBinding {
    std::optional<std::string> source;
    // name, content and dtype are plain strings, unlike the optional source.
    std::string name;
    std::string content;
    std::string dtype;
    std::optional<double> pad_value;
    std::optional<bool> optional;
    friend bool operator==(const ImageOutputBinding&, const ImageOutputBinding&) = default;
};

struct ImagePreprocessingProgram {
    // Both lists are plain vectors, so a default-constructed program holds no transforms and no
    // outputs.
    std::vector<ImageTransform> transforms;
    std::vector<ImageOutputBinding> outputs;
    friend bool operator==(const ImagePreprocessingProgram&, const ImagePreprocessingProgram&) = default;
};

struct PreprocessingSpec {
    std::optional<ImagePreprocessingProgram> image;
    friend bool operator==(const PreprocessingSpec&, const PreprocessingSpec&) = default;
};

}  // namespace corvane::metadata
