// The key tables of genai_config.json and of the processor and config.json views, read by the
// metadata schema's record rule over JSON text.
#include <limits>

#include "base/try.hpp"
#include "genai/processor_config.hpp"
#include "genai/reader.hpp"
#include "metadata/json_text_source.hpp"

namespace corvane::genai {
namespace {

// Accepts one integer or an array of integers, each within i64; unsigned values above
// 9223372036854775807 are rejected. Any bad element rejects the whole array, and an empty array
// gives an empty id list.
ReadResult<EosTokenId> eos_from_content(const JsonValue& v) {
    auto as_id = [](const JsonValue& e) -> std::optional<std::int64_t> {
        if (e.is_signed()) return e.as_signed();
        if (e.is_unsigned() && e.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(e.as_unsigned());
        return std::nullopt;
    };
    // The scalar form is tried first; for a value that is neither an integer nor an array, both
    // forms fail and the call falls through to the failure below.
    if (auto id = as_id(v)) return EosTokenId{*id};
    if (v.is_array()) {
        std::vector<std::int64_t> ids;
        bool all = true;
        for (const auto& e : v.as_array()) {
            auto id = as_id(e);
            if (!id) {
                all = false;
                break;
            }
            ids.push_back(*id);
        }
        if (all) return EosTokenId{std::move(ids)};
    }
    // The message is the same for every shape that fails, so it does not say which element was
    // wrong.
    return read_failure("data did not match any variant of untagged enum EosTokenId");
}

}  // namespace

// clang-format off
#define CORVANE_GENAI_RECORDS(X) \
    X(GenAiConfig) \
    X(GenAiModel) \
    X(GenAiDecoder) \
    X(DecoderInputs) \
    X(DecoderOutputs) \
    X(PipelineStageModel) \
    X(GenAiSearch) \
    X(GenAiEncoder) \
    X(EncoderInputs) \
    X(EncoderOutputs) \
    X(GenAiEmbedding) \
    X(EmbeddingInputs) \
    X(EmbeddingOutputs) \
    X(GenAiVision) \
    X(VisionInputs) \
    X(VisionOutputs) \
    X(GenAiSpeech) \
    X(SpeechInputs) \
    X(SpeechOutputs) \
    X(ProcessorConfig) \
    X(Processor) \
    X(ProcessorTransform) \
    X(ProcessorOperation) \
    X(CompatibilityConfig) \
    X(CompatibilityTextConfig) \
    X(CompatibilityRopeParameters)
// clang-format on

// Found by argument-dependent lookup from the metadata source's record codecs.
#define CORVANE_GENAI_DECLARE(R) ReadResult<R> read_json_record(metadata::JsonTextSource&, std::type_identity<R>);
// Declares read_json_record for every record in the list; the same list defines them after the
// schemas, so adding a record needs both a list entry and a schema specialization below.
CORVANE_GENAI_RECORDS(CORVANE_GENAI_DECLARE)
#undef CORVANE_GENAI_DECLARE

}  // namespace corvane::genai

namespace corvane::metadata::schema {

// Specializes Schema for one genai record: name is the record's own identifier and fields is a
// tuple of field descriptors; the alias M lets each descriptor name its member as &M::field.
#define CORVANE_GENAI_SCHEMA(R, ...)                                 \
    template <>                                                      \
    struct Schema<genai::R> {                                        \
        using M = genai::R;                                          \
        static constexpr std::string_view name = #R;                 \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    }

using EosCodec = Content<genai::EosTokenId, &genai::eos_from_content>;
// G<R> names the nested-record codec for genai record R.
template <typename R>
using G = Rec<R>;

// search is declared defaulted, and build_metadata_document reads config.search fields directly
// without checking for an absent search object.
CORVANE_GENAI_SCHEMA(GenAiConfig, required<&M::model, G<genai::GenAiModel>>("model"),
                     defaulted<&M::search, G<genai::GenAiSearch>>("search"));

// Token ids use I64 and sizes U64; eos_token_id alone goes through EosCodec, so eos_from_content
// can accept either a single id or a list.
CORVANE_GENAI_SCHEMA(GenAiModel, optional_trailing<&M::type, Str>("type"),
                     optional_trailing<&M::context_length, U64>("context_length"),
                     optional_trailing<&M::vocab_size, U64>("vocab_size"),
                     optional_trailing<&M::pad_token_id, I64>("pad_token_id"),
                     optional_trailing<&M::bos_token_id, I64>("bos_token_id"),
                     optional_trailing<&M::eos_token_id, EosCodec>("eos_token_id"),
                     optional_trailing<&M::sep_token_id, I64>("sep_token_id"),
                     optional_trailing<&M::decoder_start_token_id, I64>("decoder_start_token_id"),
                     optional_trailing<&M::image_token_id, I64>("image_token_id"),
                     optional_trailing<&M::video_token_id, I64>("video_token_id"),
                     optional_trailing<&M::vision_start_token_id, I64>("vision_start_token_id"),
                     required<&M::decoder, G<genai::GenAiDecoder>>("decoder"),
                     optional_trailing<&M::encoder, G<genai::GenAiEncoder>>("encoder"),
                     optional_trailing<&M::embedding, G<genai::GenAiEmbedding>>("embedding"),
                     optional_trailing<&M::vision, G<genai::GenAiVision>>("vision"),
                     optional_trailing<&M::speech, G<genai::GenAiSpeech>>("speech"));

// pipeline is a list whose elements are each a map from stage name to PipelineStageModel;
// staged_decoder_pipeline walks both levels, so one element may carry several stages.
CORVANE_GENAI_SCHEMA(GenAiDecoder, optional_trailing<&M::filename, Str>("filename"),
                     optional_trailing<&M::head_size, U64>("head_size"),
                     optional_trailing<&M::num_attention_heads, U64>("num_attention_heads"),
                     optional_trailing<&M::num_key_value_heads, U64>("num_key_value_heads"),
                     optional_trailing<&M::num_hidden_layers, U64>("num_hidden_layers"),
                     defaulted<&M::inputs, G<genai::DecoderInputs>>("inputs"),
                     defaulted<&M::outputs, G<genai::DecoderOutputs>>("outputs"),
                     defaulted<&M::pipeline, List<RecMap<genai::PipelineStageModel>>>("pipeline"));

// Every decoder port name is an optional string; synthesis substitutes a fallback such as
// inputs_embeds when one is absent.
CORVANE_GENAI_SCHEMA(DecoderInputs, optional_trailing<&M::input_ids, Str>("input_ids"),
                     optional_trailing<&M::inputs_embeds, Str>("inputs_embeds"),
                     optional_trailing<&M::attention_mask, Str>("attention_mask"),
                     optional_trailing<&M::position_ids, Str>("position_ids"),
                     optional_trailing<&M::past_key_names, Str>("past_key_names"),
                     optional_trailing<&M::past_value_names, Str>("past_value_names"),
                     optional_trailing<&M::past_names, Str>("past_names"),
                     optional_trailing<&M::cross_past_key_names, Str>("cross_past_key_names"),
                     optional_trailing<&M::cross_past_value_names, Str>("cross_past_value_names"),
                     optional_trailing<&M::encoder_hidden_states, Str>("encoder_hidden_states"));

CORVANE_GENAI_SCHEMA(DecoderOutputs, optional_trailing<&M::logits, Str>("logits"),
                     optional_trailing<&M::present_key_names, Str>("present_key_names"),
                     optional_trailing<&M::present_value_names, Str>("present_value_names"),
                     optional_trailing<&M::present_names, Str>("present_names"),
                     optional_trailing<&M::output_cross_qk_names, Str>("output_cross_qk_names"));

// Stage inputs and outputs are lists of names; only filename is used when the staged pipeline is
// built, falling back to the stage name plus .onnx.
CORVANE_GENAI_SCHEMA(PipelineStageModel, optional_trailing<&M::filename, Str>("filename"),
                     defaulted<&M::inputs, List<Str>>("inputs"), defaulted<&M::outputs, List<Str>>("outputs"));

// Sampling settings are read as F32 and counts as U64; past_present_share_buffer and max_length
// later help decide whether build_metadata_document emits kv_cache.
CORVANE_GENAI_SCHEMA(GenAiSearch, optional_trailing<&M::past_present_share_buffer, Bool>("past_present_share_buffer"),
                     optional_trailing<&M::max_length, U64>("max_length"),
                     optional_trailing<&M::do_sample, Bool>("do_sample"),
                     optional_trailing<&M::temperature, F32>("temperature"), optional_trailing<&M::top_k, U64>("top_k"),
                     optional_trailing<&M::top_p, F32>("top_p"),
                     optional_trailing<&M::repetition_penalty, F32>("repetition_penalty"),
                     optional_trailing<&M::num_beams, U64>("num_beams"),
                     optional_trailing<&M::num_return_sequences, U64>("num_return_sequences"),
                     optional_trailing<&M::min_length, U64>("min_length"),
                     optional_trailing<&M::length_penalty, F32>("length_penalty"),
                     optional_trailing<&M::no_repeat_ngram_size, U64>("no_repeat_ngram_size"),
                     optional_trailing<&M::diversity_penalty, F32>("diversity_penalty"),
                     optional_trailing<&M::early_stopping, Bool>("early_stopping"));

// The encoder's encoder_hidden_states output name is the source of the one dataflow edge in an
// encoder-decoder pipeline.
CORVANE_GENAI_SCHEMA(GenAiEncoder, optional_trailing<&M::filename, Str>("filename"),
                     optional_trailing<&M::num_attention_heads, U64>("num_attention_heads"),
                     optional_trailing<&M::num_hidden_layers, U64>("num_hidden_layers"),
                     defaulted<&M::inputs, G<genai::EncoderInputs>>("inputs"),
                     defaulted<&M::outputs, G<genai::EncoderOutputs>>("outputs"));

CORVANE_GENAI_SCHEMA(EncoderInputs, optional_trailing<&M::input_ids, Str>("input_ids"),
                     optional_trailing<&M::audio_features, Str>("audio_features"),
                     optional_trailing<&M::attention_mask, Str>("attention_mask"));

CORVANE_GENAI_SCHEMA(EncoderOutputs, optional_trailing<&M::encoder_hidden_states, Str>("encoder_hidden_states"),
                     optional_trailing<&M::cross_present_key_names, Str>("cross_present_key_names"),
                     optional_trailing<&M::cross_present_value_names, Str>("cross_present_value_names"));

// The embedding's input_ids, when set, becomes the component's token_input, and its image and
// audio feature names are the targets of the encoders' edges.
CORVANE_GENAI_SCHEMA(GenAiEmbedding, optional_trailing<&M::filename, Str>("filename"),
                     defaulted<&M::inputs, G<genai::EmbeddingInputs>>("inputs"),
                     defaulted<&M::outputs, G<genai::EmbeddingOutputs>>("outputs"));

CORVANE_GENAI_SCHEMA(EmbeddingInputs, optional_trailing<&M::input_ids, Str>("input_ids"),
                     optional_trailing<&M::image_features, Str>("image_features"),
                     optional_trailing<&M::audio_features, Str>("audio_features"));

// inputs_embeds names the output that the multimodal pipeline wires into the decoder's
// inputs_embeds input.
CORVANE_GENAI_SCHEMA(EmbeddingOutputs, optional_trailing<&M::inputs_embeds, Str>("inputs_embeds"));

// patch_size and spatial_merge_size are compared with the PatchImage step during transform
// translation, and config_filename names the processor config file.
CORVANE_GENAI_SCHEMA(GenAiVision, optional_trailing<&M::filename, Str>("filename"),
                     optional_trailing<&M::config_filename, Str>("config_filename"),
                     optional_trailing<&M::spatial_merge_size, U64>("spatial_merge_size"),
                     optional_trailing<&M::patch_size, U64>("patch_size"),
                     defaulted<&M::inputs, G<genai::VisionInputs>>("inputs"),
                     defaulted<&M::outputs, G<genai::VisionOutputs>>("outputs"));

// pixel_values and image_grid_thw are optional here; translate_processor_transforms requires both
// names when it builds the output bindings.
CORVANE_GENAI_SCHEMA(VisionInputs, optional_trailing<&M::pixel_values, Str>("pixel_values"),
                     optional_trailing<&M::image_sizes, Str>("image_sizes"),
                     optional_trailing<&M::image_grid_thw, Str>("image_grid_thw"));

CORVANE_GENAI_SCHEMA(VisionOutputs, optional_trailing<&M::image_features, Str>("image_features"));

// The speech filename falls back to speech.onnx, and its audio_features output feeds the embedding
// when one exists.
CORVANE_GENAI_SCHEMA(GenAiSpeech, optional_trailing<&M::filename, Str>("filename"),
                     defaulted<&M::inputs, G<genai::SpeechInputs>>("inputs"),
                     defaulted<&M::outputs, G<genai::SpeechOutputs>>("outputs"));

CORVANE_GENAI_SCHEMA(SpeechInputs, optional_trailing<&M::audio_embeds, Str>("audio_embeds"),
                     optional_trailing<&M::attention_mask, Str>("attention_mask"));

CORVANE_GENAI_SCHEMA(SpeechOutputs, optional_trailing<&M::audio_features, Str>("audio_features"));

// The processor view requires processor, transforms and each operation's type, while attrs read as
// FreeObject keep an operation's attributes as raw JSON for the per-operation checks.
CORVANE_GENAI_SCHEMA(ProcessorConfig, required<&M::processor, G<genai::Processor>>("processor"));
CORVANE_GENAI_SCHEMA(Processor, required<&M::transforms, List<G<genai::ProcessorTransform>>>("transforms"));
CORVANE_GENAI_SCHEMA(ProcessorTransform, required<&M::operation, G<genai::ProcessorOperation>>("operation"));
CORVANE_GENAI_SCHEMA(ProcessorOperation, required<&M::type, Str>("type"), defaulted<&M::attrs, FreeObject>("attrs"));

// Only text_config.rope_parameters.mrope_section is read from config.json, as a list of U64.
CORVANE_GENAI_SCHEMA(CompatibilityConfig,
                     optional_trailing<&M::text_config, G<genai::CompatibilityTextConfig>>("text_config"));
CORVANE_GENAI_SCHEMA(CompatibilityTextConfig,
                     optional_trailing<&M::rope_parameters, G<genai::CompatibilityRopeParameters>>("rope_parameters"));
CORVANE_GENAI_SCHEMA(CompatibilityRopeParameters, optional_trailing<&M::mrope_section, List<U64>>("mrope_section"));

#undef CORVANE_GENAI_SCHEMA

}  // namespace corvane::metadata::schema

namespace corvane::genai {

// Each definition delegates to source.read_record, which reads the fields described by the
// matching Schema specialization.
#define CORVANE_GENAI_DEFINE(R)                                                               \
    ReadResult<R> read_json_record(metadata::JsonTextSource& source, std::type_identity<R>) { \
        return source.read_record<R>();                                                       \
    }
CORVANE_GENAI_RECORDS(CORVANE_GENAI_DEFINE)
#undef CORVANE_GENAI_DEFINE

namespace {

// Reads one record and then requires end of text, so trailing content after the top-level JSON
// value is an error.
template <typename R>
ReadResult<R> read_whole(std::string_view text) {
    metadata::JsonTextSource source(text);
    auto record = read_json_record(source, std::type_identity<R>{});
    // A record error is returned as it is, before the end-of-text check could replace it.
    if (!record) return record;
    CORVANE_TRY(source.cursor().end_of_text());
    return record;
}

}  // namespace

// The three parsers differ only in the record type they read.
ReadResult<GenAiConfig> parse_genai_config(std::string_view text) { return read_whole<GenAiConfig>(text); }
ReadResult<CompatibilityConfig> parse_compatibility_config(std::string_view text) {
    return read_whole<CompatibilityConfig>(text);
}
ReadResult<ProcessorConfig> parse_processor_config(std::string_view text) { return read_whole<ProcessorConfig>(text); }

}  // namespace corvane::genai
