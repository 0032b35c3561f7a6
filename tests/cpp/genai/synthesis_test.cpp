#include <gtest/gtest.h>

#include <string>

#include "../metadata/temp_dir.hpp"
#include "genai/reader.hpp"
#include "genai/synthesis.hpp"

using namespace corvane;
using namespace corvane::genai;
using corvane::metadata::testing::TempDir;

namespace {

GenAiConfig config_of(std::string_view text) {
    auto config = parse_genai_config(text);
    EXPECT_TRUE(config) << config.error().to_string();
    return config.value_or(GenAiConfig{});
}

std::string document(std::string_view text, std::optional<std::string> kv_dtype = std::nullopt) {
    return build_metadata_document(config_of(text), kv_dtype, {}).dump();
}

std::string member(const JsonValue& v, std::string_view key) {
    const auto* m = v.find(key);
    return m ? m->dump() : "absent";
}

}  // namespace

TEST(GenAiSynthesis, PackageKinds) {
    struct Case {
        const char* name;
        const char* config;
        const char* expected;
    };
    const Case cases[] =
        {
            {"empty decoder", R"({"model": {"decoder": {}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"},"io":{"token_input":"input_ids","logits_output":"logits"}}})"},
            {"encoder wins over vision", R"({"model": {"decoder": {}, "encoder": {}, "vision": {}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{"encoder":{"filename":"encoder.onnx","type":"encoder"},"decoder":{"filename":"decoder.onnx","type":"decoder","io":{"token_input":"input_ids","logits_output":"logits"}}},"dataflow":[{"from":"encoder.encoder_hidden_states","to":"decoder.encoder_hidden_states"}],"strategy":{"kind":"composite","stages":[{"name":"encode","run_on":"prompt_only","strategy":{"kind":"single_pass","model":"encoder"}},{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]},"phases":{"encoder":{"run_on":"prompt_only"},"decoder":{"run_on":"every_step"}}}})"},
            {"speech without embedding", R"({"model": {"decoder": {}, "speech": {}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{"audio_encoder":{"filename":"speech.onnx","type":"encoder"},"decoder":{"filename":"decoder.onnx","type":"decoder","io":{"token_input":"input_ids","logits_output":"logits"}}},"dataflow":[],"strategy":{"kind":"composite","stages":[{"name":"encode","run_on":"prompt_only","strategy":{"kind":"single_pass","model":"audio_encoder"}},{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]},"phases":{"audio_encoder":{"run_on":"prompt_only"},"decoder":{"run_on":"every_step"}}}})"},
            {"embedding alone", R"({"model": {"decoder": {}, "embedding": {}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{"embedding":{"filename":"embedding.onnx","type":"embedding"},"decoder":{"filename":"decoder.onnx","type":"decoder","io":{"token_input":"input_ids","logits_output":"logits"}}},"dataflow":[{"from":"embedding.inputs_embeds","to":"decoder.inputs_embeds"}],"strategy":{"kind":"composite","stages":[{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]},"phases":{"embedding":{"run_on":"every_step"},"decoder":{"run_on":"every_step"}}}})"},
            {"staged, one element",
             R"({"model": {"decoder": {"pipeline": [{"transformer": {}, "lm_head": {}, "embeddings": {}}]}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{"embeddings":{"filename":"embeddings.onnx","type":"embedding"},"lm_head":{"filename":"lm_head.onnx","type":"lm_head"},"transformer":{"filename":"transformer.onnx","type":"decoder"}},"dataflow":[],"strategy":{"kind":"autoregressive","decoder":"transformer"}}})"},
            {"staged, three elements",
             R"({"model": {"decoder": {"pipeline": [{"embeddings": {"filename": "e.onnx"}}, {"transformer": {}}, {"lm_head": {}}]}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{"embeddings":{"filename":"e.onnx","type":"embedding"},"transformer":{"filename":"transformer.onnx","type":"decoder"},"lm_head":{"filename":"lm_head.onnx","type":"lm_head"}},"dataflow":[],"strategy":{"kind":"autoregressive","decoder":"lm_head"}}})"},
            {"staged, empty elements", R"({"model": {"decoder": {"pipeline": [{}, {}]}}})",
             R"({"schema_version":"v1","model":{"attention":{"type":"multi_head_attention"}},"pipeline":{"models":{},"dataflow":[],"strategy":{"kind":"autoregressive","decoder":"decoder"}}})"},
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(document(c.config), c.expected);
        // Every kind reads back as a metadata document.
        auto md = synthesize_metadata_document(config_of(c.config), std::nullopt, {});
        EXPECT_TRUE(md) << md.error().to_string();
    }
}

TEST(GenAiSynthesis, MultimodalSectionsTogether) {
    auto doc =
        build_metadata_document(config_of(R"({"model": {"image_token_id": 151655, "decoder": {"filename": "d.onnx",
        "inputs": {"inputs_embeds": "embeds"}}, "vision": {"filename": "v.onnx", "outputs": {"image_features": "img"}},
        "speech": {}, "embedding": {"inputs": {"input_ids": "ids", "image_features": "vf"}}}})"),
                                std::nullopt, {});
    const JsonValue& pipeline = *doc.find("pipeline");
    EXPECT_EQ(
        member(pipeline, "models"),
        R"({"vision_encoder":{"filename":"v.onnx","type":"encoder"},"audio_encoder":{"filename":"speech.onnx","type":"encoder"},"embedding":{"filename":"embedding.onnx","type":"embedding","io":{"token_input":"ids"}},"decoder":{"filename":"d.onnx","type":"decoder","io":{"inputs_embeds_input":"embeds","logits_output":"logits"}}})");
    EXPECT_EQ(
        member(pipeline, "dataflow"),
        R"([{"from":"vision_encoder.img","to":"embedding.vf"},{"from":"audio_encoder.audio_features","to":"embedding.audio_features"},{"from":"embedding.inputs_embeds","to":"decoder.embeds"}])");
    EXPECT_EQ(
        member(*pipeline.find("strategy"), "stages"),
        R"([{"name":"encode","run_on":"prompt_only","strategy":{"kind":"single_pass","model":"vision_encoder"}},{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}])");
    EXPECT_EQ(member(pipeline, "vision"), R"({"image_placeholder_token_id":151655})");
}

TEST(GenAiSynthesis, MaxSequenceLengthAndKvCache) {
    EXPECT_EQ(member(*build_metadata_document(
                          config_of(R"({"model": {"decoder": {}}, "search": {"max_length": 4096}})"), std::nullopt, {})
                          .find("model"),
                     "max_sequence_length"),
              "4096");
    EXPECT_EQ(
        member(*build_metadata_document(
                    config_of(R"({"model": {"context_length": 8, "decoder": {}}, "search": {"max_length": 4096}})"),
                    std::nullopt, {})
                    .find("model"),
               "max_sequence_length"),
        "8");
    struct Case {
        const char* name;
        const char* decoder;
        const char* search;
        std::optional<std::string> dtype;
        const char* kv_cache;
    };
    const Case cases[] = {
        {"all conditions", R"({"num_key_value_heads": 8, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", "float16", R"({"native_dtype":"float16"})"},
        {"mixed-case dtype kept as passed", R"({"num_key_value_heads": 8, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", "BFloat16", R"({"native_dtype":"BFloat16"})"},
        {"no share buffer", R"({"num_key_value_heads": 8, "num_attention_heads": 32})", R"({"max_length": 64})",
         "float16", "absent"},
        {"zero kv heads", R"({"num_key_value_heads": 0, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", "float16", "absent"},
        {"more kv heads", R"({"num_key_value_heads": 64, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", "float16", "absent"},
        {"heads absent", R"({"num_key_value_heads": 8})", R"({"past_present_share_buffer": true, "max_length": 64})",
         "float16", "absent"},
        {"no dtype", R"({"num_key_value_heads": 8, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", std::nullopt, "absent"},
        {"no length", R"({"num_key_value_heads": 8, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true})", "float16", "absent"},
        {"int8 dtype", R"({"num_key_value_heads": 8, "num_attention_heads": 32})",
         R"({"past_present_share_buffer": true, "max_length": 64})", "int8", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = std::string(R"({"model": {"decoder": )") + c.decoder + R"(}, "search": )" + c.search + "}";
        EXPECT_EQ(member(build_metadata_document(config_of(text), c.dtype, {}), "kv_cache"), c.kv_cache);
    }
}

TEST(GenAiSynthesis, SpecialTokens) {
    auto tokens = [](std::string_view model_members) {
        auto t = synthesize_special_tokens(
            config_of(std::string(R"({"model": {"decoder": {})") + std::string(model_members) + "}}"));
        return t ? t->dump() : "none";
    };
    EXPECT_EQ(tokens(R"(, "eos_token_id": 2)"), R"({"eos_token_id":[2]})");
    EXPECT_EQ(tokens(R"(, "eos_token_id": [2, 32000])"), R"({"eos_token_id":[2,32000]})");
    EXPECT_EQ(tokens(R"(, "eos_token_id": [])"), R"({"eos_token_id":[]})");
    EXPECT_EQ(tokens(R"(, "pad_token_id": -1)"), R"({"pad_token_id":-1})");
    EXPECT_EQ(tokens(""), "none");
    EXPECT_EQ(
        tokens(R"(, "vision_start_token_id": 7, "image_token_id": 5, "sep_token_id": 3, "bos_token_id": 1,
        "video_token_id": 6, "decoder_start_token_id": 4, "pad_token_id": 0)"),
        R"({"pad_token_id":0,"bos_token_id":1,"sep_token_id":3,"decoder_start_token_id":4,"image_token_id":5,"video_token_id":6,"vision_start_token_id":7})");
}

TEST(GenAiSynthesis, Attention) {
    auto attention = [](std::string_view decoder) {
        return synthesize_attention(config_of(std::string(R"({"model": {"decoder": )") + std::string(decoder) + "}}"))
            .dump();
    };
    EXPECT_EQ(
        attention(R"({"num_attention_heads": 32, "num_key_value_heads": 8, "head_size": 128})"),
        R"({"type":"group_query_attention","num_kv_heads":8,"num_attention_heads":32,"head_dim":128,"key_sequence_lengths":{"scalar_broadcast":"unit_batch"}})");
    EXPECT_EQ(
        attention(R"({"num_attention_heads": 32, "num_key_value_heads": 32})"),
        R"({"type":"group_query_attention","num_kv_heads":32,"num_attention_heads":32,"key_sequence_lengths":{"scalar_broadcast":"unit_batch"}})");
    EXPECT_EQ(attention(R"({"num_attention_heads": 32, "num_key_value_heads": 64})"),
              R"({"type":"multi_head_attention","num_kv_heads":64,"num_attention_heads":32})");
    EXPECT_EQ(attention(R"({"num_attention_heads": 32, "num_key_value_heads": 0})"),
              R"({"type":"multi_head_attention","num_kv_heads":0,"num_attention_heads":32})");
    EXPECT_EQ(attention(R"({"num_attention_heads": 32})"),
              R"({"type":"multi_head_attention","num_attention_heads":32})");
    EXPECT_EQ(attention("{}"), R"({"type":"multi_head_attention"})");
}

TEST(GenAiSynthesis, GenerationDefaults) {
    auto generation = [](std::string_view search) {
        auto g = synthesize_generation_defaults(
            config_of(std::string(R"({"model": {"decoder": {}}, "search": )") + std::string(search) + "}"));
        return g ? g->dump() : "none";
    };
    EXPECT_EQ(generation(R"({"max_length": 2048})"), R"({"max_length":2048})");
    EXPECT_EQ(generation("{}"), "none");
    EXPECT_EQ(generation(R"({"past_present_share_buffer": true})"), "none");
    EXPECT_EQ(generation(R"({"temperature": 1e39})"), R"({"temperature":null})");
    auto g = synthesize_generation_defaults(config_of(R"({"model": {"decoder": {}}, "search": {"temperature": 0.7}})"));
    EXPECT_EQ(g->find("temperature")->as_float(), static_cast<double>(0.7f));
    EXPECT_EQ(
        generation(R"({"early_stopping": true, "diversity_penalty": 0.5, "no_repeat_ngram_size": 3,
        "length_penalty": 1, "max_length": 9, "min_length": 1, "num_return_sequences": 1, "num_beams": 2,
        "repetition_penalty": 1.25, "top_p": 0.5, "top_k": 40, "temperature": 2, "do_sample": false})"),
        R"({"do_sample":false,"temperature":2.0,"top_k":40,"top_p":0.5,"repetition_penalty":1.25,"num_beams":2,"num_return_sequences":1,"min_length":1,"max_length":9,"length_penalty":1.0,"no_repeat_ngram_size":3,"diversity_penalty":0.5,"early_stopping":true})");
}

TEST(GenAiSynthesis, ReadBackThroughTheSchema) {
    auto config =
        config_of(R"({"model": {"context_length": 2048, "vocab_size": 32000, "eos_token_id": 2, "bos_token_id": 1,
        "decoder": {"head_size": 16, "num_attention_heads": 4, "num_key_value_heads": 2, "num_hidden_layers": 2,
        "inputs": {"input_ids": "input_ids", "attention_mask": "attention_mask"}}},
        "search": {"past_present_share_buffer": true, "max_length": 2048, "top_k": 1, "do_sample": false, "temperature": 0.7}})");
    auto md = synthesize_metadata_document(config, "float32", {});
    ASSERT_TRUE(md) << md.error().to_string();
    EXPECT_EQ(md->schema_version, "v1");
    ASSERT_TRUE(md->model && md->model->attention);
    EXPECT_EQ(md->model->attention->attention_type, "group_query_attention");
    EXPECT_EQ(md->model->attention->head_dim, 16u);
    EXPECT_EQ(md->model->attention->num_kv_heads, 2u);
    EXPECT_EQ(md->model->max_sequence_length, 2048u);
    EXPECT_EQ(md->model->vocab_size, 32000u);
    ASSERT_TRUE(md->model->io);
    EXPECT_EQ(md->model->io->attention_mask_input, "attention_mask");
    EXPECT_EQ(md->model->io->kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                                  "past_key_values.1.key", "past_key_values.1.value"}));
    EXPECT_EQ(md->kv_cache->native_dtype, "float32");
    EXPECT_EQ(md->generation->temperature, 0.7f);
    EXPECT_EQ(md->generation->top_k, 1u);
    EXPECT_EQ(md->tokens->eos_token_id, (std::vector<std::int64_t>{2}));
    EXPECT_FALSE(md->pipeline);
}

TEST(GenAiSynthesis, NonFiniteRealReadsBackAsAbsent) {
    auto md = synthesize_metadata_document(
        config_of(R"({"model": {"decoder": {}}, "search": {"temperature": 1e39, "top_k": 5}})"), std::nullopt, {});
    ASSERT_TRUE(md) << md.error().to_string();
    EXPECT_FALSE(md->generation->temperature);
    EXPECT_EQ(md->generation->top_k, 5u);
}

TEST(GenAiSynthesis, EntryPointOnADirectory) {
    TempDir none;
    EXPECT_FALSE(synthesize_inference_metadata(none.path(), std::nullopt, {}));
    TempDir bad;
    bad.write("genai_config.json", "{");
    auto result = synthesize_inference_metadata(bad.path(), std::nullopt, {});
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(),
              "failed to parse genai_config.json: EOF while parsing an object at line 1 column 1");
    TempDir good;
    good.write("genai_config.json", R"({"model": {"decoder": {}}})");
    auto ok = synthesize_inference_metadata(good.path(), std::nullopt, {});
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->model->io->token_input, "input_ids");
}

TEST(GenAiSynthesis, DocumentBuilders) {
    EXPECT_EQ(component_entry("a.onnx", "encoder").dump(), R"({"filename":"a.onnx","type":"encoder"})");
    JsonValue io{JsonValue::Object{}};
    io.set("token_input", "ids");
    EXPECT_EQ(component_entry("a.onnx", "decoder", io).dump(),
              R"({"filename":"a.onnx","type":"decoder","io":{"token_input":"ids"}})");
    EXPECT_EQ(dataflow_edge("a.x", "b.y").dump(), R"({"from":"a.x","to":"b.y"})");
    EXPECT_EQ(phase_entry("every_step").dump(), R"({"run_on":"every_step"})");
    EXPECT_EQ(
        build_composite_strategy(std::nullopt).dump(),
        R"({"kind":"composite","stages":[{"name":"decode","run_on":"every_step","strategy":{"kind":"autoregressive","decoder":"decoder"}}]})");
}
