/*
 * These are plain aggregates. GenAiConfig holds one model and one search record, and the model
 * holds a decoder record that is always present, plus encoder, embedding, vision and speech
 * sections that may each be absent as a whole. Scalar fields are mostly std::optional, so a key
 * missing from the file stays distinct from one set to zero or empty. Each component pairs a
 * filename with Inputs and Outputs records that name graph tensors. Every struct defaults
 * operator==, so two whole configurations compare member by member.
 */
#pragma once
// The records of an ONNX Runtime GenAI package's genai_config.json: the model with its decoder and
// optional encoder, embedding, vision and speech sections, and the search settings. Values are kept
// exactly as written; the synthesis decides what they mean.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::genai {

// One token id or a list of them (possibly empty).
struct EosTokenId {
    // Keeps which form the file used, so the defaulted == tells a bare 5 apart from the list [5].
    std::variant<std::int64_t, std::vector<std::int64_t>> value;
    // The ids in order: a single id as a one-element list.
    std::vector<std::int64_t> ids() const;
    bool operator==(const EosTokenId&) const = default;
};

struct DecoderInputs {
    // past_key_names, past_value_names and past_names are per-layer templates with %d. When
    // past_names is set, synthesis takes one name per layer from it in place of the key/value
    // pair.
    std::optional<std::string> input_ids, inputs_embeds, attention_mask, position_ids, past_key_names, past_value_names,
        past_names, cross_past_key_names, cross_past_value_names, encoder_hidden_states;
    bool operator==(const DecoderInputs&) const = default;
};

// The present_* fields are the output counterparts of the past templates. An unset logits becomes
// "logits" in the synthesized io.
struct DecoderOutputs {
    std::optional<std::string> logits, present_key_names, present_value_names, present_names, output_cross_qk_names;
    bool operator==(const DecoderOutputs&) const = default;
};

// One stage of a pipeline decoder: an optional model file and the tensor names that it consumes
// and produces.
struct PipelineStageModel {
    std::optional<std::string> filename;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    bool operator==(const PipelineStageModel&) const = default;
};

// One element of `model.decoder.pipeline`: stages by name, in byte order of the name.
using StageMap = std::map<std::string, PipelineStageModel>;

// The head counts and head_size feed the attention section. num_hidden_layers fixes how many names
// the template fallback expands.
struct GenAiDecoder {
    std::optional<std::string> filename;
    std::optional<std::uint64_t> head_size, num_attention_heads, num_key_value_heads, num_hidden_layers;
    DecoderInputs inputs;
    DecoderOutputs outputs;
    // Each element maps stage names to their models, and the vector is empty when the file gives
    // no pipeline.
    std::vector<StageMap> pipeline;
    bool operator==(const GenAiDecoder&) const = default;
};

struct EncoderInputs {
    std::optional<std::string> input_ids, audio_features, attention_mask;
    bool operator==(const EncoderInputs&) const = default;
};
struct EncoderOutputs {
    std::optional<std::string> encoder_hidden_states, cross_present_key_names, cross_present_value_names;
    bool operator==(const EncoderOutputs&) const = default;
};
// Its cross_present_* templates are expanded with the decoder's num_hidden_layers, not with the
// encoder's own layer count.
struct GenAiEncoder {
    std::optional<std::string> filename;
    std::optional<std::uint64_t> num_attention_heads, num_hidden_layers;
    EncoderInputs inputs;
    EncoderOutputs outputs;
    bool operator==(const GenAiEncoder&) const = default;
};

struct EmbeddingInputs {
    std::optional<std::string> input_ids, image_features, audio_features;
    bool operator==(const EmbeddingInputs&) const = default;
};
struct EmbeddingOutputs {
    std::optional<std::string> inputs_embeds;
    bool operator==(const EmbeddingOutputs&) const = default;
};
struct GenAiEmbedding {
    std::optional<std::string> filename;
    EmbeddingInputs inputs;
    EmbeddingOutputs outputs;
    bool operator==(const GenAiEmbedding&) const = default;
};

struct VisionInputs {
    std::optional<std::string> pixel_values, image_sizes, image_grid_thw;
    bool operator==(const VisionInputs&) const = default;
};
struct VisionOutputs {
    std::optional<std::string> image_features;
    bool operator==(const VisionOutputs&) const = default;
};
// Vision is the only section carrying a second filename, config_filename, beside its model file,
// and it adds two sizes kept as raw counts.
struct GenAiVision {
    std::optional<std::string> filename, config_filename;
    std::optional<std::uint64_t> spatial_merge_size, patch_size;
    VisionInputs inputs;
    VisionOutputs outputs;
    bool operator==(const GenAiVision&) const = default;
};

struct SpeechInputs {
    std::optional<std::string> audio_embeds, attention_mask;
    bool operator==(const SpeechInputs&) const = default;
};
struct SpeechOutputs {
    std::optional<std::string> audio_features;
    bool operator==(const SpeechOutputs&) const = default;
};
struct GenAiSpeech {
    std::optional<std::string> filename;
    SpeechInputs inputs;
    SpeechOutputs outputs;
    bool operator==(const GenAiSpeech&) const = default;
};

// Token ids are signed 64-bit and counts are unsigned, so a negative id can be held as written
// while a count cannot be negative.
struct GenAiModel {
    std::optional<std::string> type;
    std::optional<std::uint64_t> context_length, vocab_size;
    std::optional<std::int64_t> pad_token_id, bos_token_id;
    std::optional<EosTokenId> eos_token_id;
    std::optional<std::int64_t> sep_token_id, decoder_start_token_id, image_token_id, video_token_id,
        vision_start_token_id;
    GenAiDecoder decoder;
    std::optional<GenAiEncoder> encoder;
    std::optional<GenAiEmbedding> embedding;
    std::optional<GenAiVision> vision;
    std::optional<GenAiSpeech> speech;
    bool operator==(const GenAiModel&) const = default;
};

// synthesize_generation_defaults copies these under the same names. Floats that are not finite
// become null there.
struct GenAiSearch {
    std::optional<bool> past_present_share_buffer;
    std::optional<std::uint64_t> max_length;
    std::optional<bool> do_sample;
    std::optional<float> temperature;
    std::optional<std::uint64_t> top_k;
    std::optional<float> top_p, repetition_penalty;
    std::optional<std::uint64_t> num_beams, num_return_sequences, min_length;
    std::optional<float> length_penalty;
    std::optional<std::uint64_t> no_repeat_ngram_size;
    std::optional<float> diversity_penalty;
    std::optional<bool> early_stopping;
    bool operator==(const GenAiSearch&) const = default;
};

// The whole file as one value, compared in full by the defaulted ==.
struct GenAiConfig {
    GenAiModel model;
    GenAiSearch search;
    bool operator==(const GenAiConfig&) const = default;
};

}  // namespace corvane::genai
