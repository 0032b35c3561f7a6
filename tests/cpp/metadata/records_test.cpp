// The record tables: keys, value kinds, absence, sequence forms and checks of every record, read
// from JSON text (and, where the wording differs, from an in-memory value).
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane::metadata {
namespace {

using testing::PathCase;
using testing::read_at;
using testing::Reader;

// Builds a one-member top-level object. value is pasted in verbatim, so it may be any JSON text,
// including the arrays used for positional forms.
std::string doc(std::string_view key, std::string_view value) {
    return "{\"" + std::string(key) + "\": " + std::string(value) + "}";
}
// A pipeline section with one extra key.
std::string pipeline_with(std::string_view key, std::string_view value) {
    // Empty models and a placeholder strategy kind fill the pipeline's two required members, so
    // the extra key is the only thing a case varies.
    return doc("pipeline", "{\"models\": {}, \"strategy\": {\"kind\": \"k\"}, \"" + std::string(key) +
                               "\": " + std::string(value) + "}");
}
// A pipeline whose strategy is the given text, with empty models filling the other required
// member.
std::string strategy(std::string_view value) {
    return doc("pipeline", "{\"models\": {}, \"strategy\": " + std::string(value) + "}");
}

// Reads each document with the chosen reader and expects the text read_at gives for the value at
// path to equal the case's expectation. That text is either a compact JSON rendering or an error
// message. The document is streamed with any failure to identify the row.
void run(std::initializer_list<std::string_view> path, std::initializer_list<PathCase> cases,
         Reader reader = Reader::JsonText) {
    for (const auto& c : cases) EXPECT_EQ(read_at(reader, c.document, path), c.expected) << c.document;
}

// Generation settings have a positional form: thirteen nulls are accepted but fourteen are not,
// and [true, 0.7] fills do_sample then temperature. An integer temperature renders as 1.0. No
// range or cross-field check is made, so top_p 1.5 and a min_length above max_length pass. Keys
// that match no member exactly, including ones differing only in case, are ignored.
TEST(Records, GenerationDefaults) {
    run({"generation"},
        {
            {doc("generation", "{}"), "{}"},
            {doc("generation", "[]"), "{}"},
            {doc("generation", "[null,null,null,null,null,null,null,null,null,null,null,null,null]"), "{}"},
            {doc("generation", "[true, 0.7]"), "{\"do_sample\":true,\"temperature\":0.7}"},
            {doc("generation", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"),
             "error: trailing characters"},
            {doc("generation", "{\"temperature\": 1}"), "{\"temperature\":1.0}"},
            {doc("generation", "{\"temperature\": 0, \"top_p\": 1.5, \"min_length\": 9, \"max_length\": 2}"),
             "{\"temperature\":0.0,\"top_p\":1.5,\"min_length\":9,\"max_length\":2}"},
            {doc("generation", "{\"top_k\": 40.5}"), "error: invalid type: floating point `40.5`, expected usize"},
            {doc("generation", "{\"top_k\": -1}"), "error: invalid value: integer `-1`, expected usize"},
            {doc("generation", "{\"do_sample\": \"true\"}"),
             "error: invalid type: string \"true\", expected a boolean"},
            {doc("generation", "{\"Do_sample\": true, \"top_k_\": 1}"), "{}"},
        });
    // From an in-memory value an overlong array is a length error instead of trailing characters.
    // Only rows whose wording differs between the readers are repeated, plus one row that reads
    // the same both ways.
    run({"generation"},
        {
            {doc("generation", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"),
             "error: invalid length 14, expected fewer elements in array"},
            {doc("generation", "[true, 0.7]"), "{\"do_sample\":true,\"temperature\":0.7}"},
        },
        Reader::Value);
}

// eos_token_id must be a list, so a bare integer fails, while null leaves it absent. pad_token_id
// is signed, but 9223372036854775808, one past the largest i64, is out of range. A repeated key is
// an error even when both values agree.
TEST(Records, SpecialTokens) {
    run({"tokens"},
        {
            {doc("tokens", "{\"eos_token_id\": 2}"), "error: invalid type: integer `2`, expected a sequence"},
            {doc("tokens", "{\"eos_token_id\": [2, 1]}"), "{\"eos_token_id\":[2,1]}"},
            {doc("tokens", "{\"eos_token_id\": []}"), "{\"eos_token_id\":[]}"},
            {doc("tokens", "{\"eos_token_id\": null}"), "{}"},
            {doc("tokens", "{\"pad_token_id\": -1}"), "{\"pad_token_id\":-1}"},
            {doc("tokens", "{\"pad_token_id\": 9223372036854775808}"),
             "error: invalid value: integer `9223372036854775808`, expected i64"},
            {doc("tokens", "{\"pad_token_id\": 1.5}"), "error: invalid type: floating point `1.5`, expected i64"},
            {doc("tokens", "{\"bos_token_id\": 1, \"bos_token_id\": 1}"), "error: duplicate field `bos_token_id`"},
        });
}

// The KV cache positional form takes exactly four elements: three give a length error and five
// give trailing characters. sensitive_layers is read as i32, so 2147483648, one past the largest
// i32, fails. Negative and repeated layers are kept as written.
TEST(Records, KvCacheAndQuantization) {
    // Nested members follow the same rules. A repeated rewind_safe fails even when its first value
    // is null, and null tolerance entries are dropped. Misspelled or differently cased keys such
    // as perLayer are ignored. Each per_layer entry needs both layers and min_precision, and
    // precision strings such as "Int 8" are kept verbatim.
    run({"kv_cache"},
        {
            {doc("kv_cache", "{\"native_dtype\": \"fp16\"}"), "{\"native_dtype\":\"fp16\"}"},
            {doc("kv_cache", "{}"), "{}"},
            {doc("kv_cache", "[\"fp16\", null, null]"),
             "error: invalid length 3, expected struct KvCacheSpec with 4 elements"},
            {doc("kv_cache", "[null, null, null, null]"), "{}"},
            {doc("kv_cache", "[null, null, null, null, null]"), "error: trailing characters"},
            {doc("kv_cache", "{\"sensitive_layers\": [2147483648]}"),
             "error: invalid value: integer `2147483648`, expected i32"},
            {doc("kv_cache", "{\"sensitive_layers\": [-1, 3, 3]}"), "{\"sensitive_layers\":[-1,3,3]}"},
            {doc("kv_cache", "{\"sensitive_layers\": []}"), "{\"sensitive_layers\":[]}"},
            {doc("kv_cache", "{\"sensitive_layers\": [1.5]}"),
             "error: invalid type: floating point `1.5`, expected i32"},
            {doc("kv_cache", "{\"operations\": {\"rewind_safe\": 1}}"),
             "error: invalid type: integer `1`, expected a boolean"},
            {doc("kv_cache", "{\"operations\": {\"rewind_safe\": null, \"rewind_safe\": true}}"),
             "error: duplicate field `rewind_safe`"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": null, \"value\": [null, null, null]}}"),
             "{\"quantization_tolerance\":{\"value\":{}}}"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": {\"perLayer\": [], \"Per_layer\": 1}}}"),
             "{\"quantization_tolerance\":{\"key\":{}}}"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": {\"per_layer\": [null]}}}"),
             "error: invalid type: null, expected struct LayerPrecisionOverride"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": {\"per_layer\": [{\"layers\": [1]}]}}}"),
             "error: missing field `min_precision`"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": {\"per_layer\": [{}]}}}"),
             "error: missing field `layers`"},
            {doc("kv_cache", "{\"quantization_tolerance\": {\"key\": {\"per_layer\": [{\"layers\": null}]}}}"),
             "error: invalid type: null, expected a sequence"},
            {doc("kv_cache",
                 "{\"quantization_tolerance\": {\"key\": {\"default\": \"Int 8\", \"per_layer\": [{\"layers\": [], "
                 "\"min_precision\": \"fp8\"}]}}}"),
             "{\"quantization_tolerance\":{\"key\":{\"default\":\"Int "
             "8\",\"per_layer\":[{\"layers\":[],\"min_precision\":\"fp8\"}]}}}"},
        });
    // The positional override form is ordered layers, component, precision. Precision is required
    // in either form, so a two-element array fails even though the first two members are optional.
    run({"quantization"}, {
                              {doc("quantization", "{\"overrides\": [{\"precision\": \"int4\"}]}"),
                               "{\"overrides\":[{\"precision\":\"int4\"}]}"},
                              {doc("quantization", "{\"overrides\": [{}]}"), "error: missing field `precision`"},
                              {doc("quantization", "{\"overrides\": [{\"precision\": null}]}"),
                               "error: invalid type: null, expected a string"},
                              {doc("quantization", "{\"overrides\": [[null, null, \"int4\"]]}"),
                               "{\"overrides\":[{\"precision\":\"int4\"}]}"},
                              {doc("quantization", "{\"overrides\": [[[1], \"mlp\", \"int4\"]]}"),
                               "{\"overrides\":[{\"layers\":[1],\"component\":\"mlp\",\"precision\":\"int4\"}]}"},
                              {doc("quantization", "{\"overrides\": [[null, \"int4\"]]}"),
                               "error: invalid length 2, expected struct QuantizationOverride with 3 elements"},
                          });
    // Value-reader wording for the overlong KV cache array; the short array reads the same from
    // both readers.
    run({"kv_cache"},
        {
            {doc("kv_cache", "[null, null, null, null, null]"),
             "error: invalid length 5, expected fewer elements in array"},
            {doc("kv_cache", "[\"fp16\", null, null]"),
             "error: invalid length 3, expected struct KvCacheSpec with 4 elements"},
        },
        Reader::Value);
}

// Model capabilities ignore unknown keys and treat a null attention as absent. An attention object
// needs type, matched case-sensitively, though an empty string is an acceptable type. Zero lengths
// and sizes pass, while negative or fractional ones fail the usize read.
TEST(Records, ModelCapabilities) {
    // scalar_broadcast accepts unit_batch either as a string or as a one-key map with a null
    // value, and the variant name is case-sensitive. Positional forms may stop once enough leading
    // elements are given: five of the seven model capability elements are accepted. Each shorter
    // array fails with the length recorded here, which is 7 for attention arrays of six or seven
    // elements.
    run({"model"},
        {
            {doc("model", "{}"), "{}"},
            {doc("model", "{\"x\": 1, \"y\": [1]}"), "{}"},
            {doc("model", "{\"attention\": {\"type\": \"Group-Query\"}}"),
             "{\"attention\":{\"type\":\"Group-Query\"}}"},
            {doc("model", "{\"attention\": {\"type\": \"\"}}"), "{\"attention\":{\"type\":\"\"}}"},
            {doc("model", "{\"attention\": {}}"), "error: missing field `type`"},
            {doc("model", "{\"attention\": {\"Type\": \"mha\"}}"), "error: missing field `type`"},
            {doc("model", "{\"attention\": {\"type\": null}}"), "error: invalid type: null, expected a string"},
            {doc("model", "{\"attention\": null}"), "{}"},
            {doc("model", "{\"attention\": 3}"), "error: invalid type: integer `3`, expected struct AttentionConfig"},
            {doc("model",
                 "{\"max_sequence_length\": 0, \"vocab_size\": 0, \"attention\": {\"type\": \"t\", \"sliding_window\": "
                 "0}}"),
             "{\"attention\":{\"type\":\"t\",\"sliding_window\":0},\"max_sequence_length\":0,\"vocab_size\":0}"},
            {doc("model", "{\"max_sequence_length\": -1}"), "error: invalid value: integer `-1`, expected usize"},
            {doc("model", "{\"max_sequence_length\": 1.5}"),
             "error: invalid type: floating point `1.5`, expected usize"},
            {doc("model",
                 "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": "
                 "\"unit_batch\"}}}"),
             "{\"attention\":{\"type\":\"t\",\"key_sequence_lengths\":{\"scalar_broadcast\":\"unit_batch\"}}}"},
            {doc("model",
                 "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": {\"unit_batch\": "
                 "null}}}}"),
             "{\"attention\":{\"type\":\"t\",\"key_sequence_lengths\":{\"scalar_broadcast\":\"unit_batch\"}}}"},
            {doc("model",
                 "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": "
                 "\"Unit_batch\"}}}"),
             "error: unknown variant `Unit_batch`, expected `unit_batch`"},
            {doc("model", "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": 5}}}"),
             "error: expected value"},
            {doc("model", "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": []}}"),
             "{\"attention\":{\"type\":\"t\",\"key_sequence_lengths\":{}}}"},
            {doc("model", "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": [\"unit_batch\"]}}"),
             "{\"attention\":{\"type\":\"t\",\"key_sequence_lengths\":{\"scalar_broadcast\":\"unit_batch\"}}}"},
            {doc("model", "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": [\"unit_batch\", null]}}"),
             "error: trailing characters"},
            {doc("model", "{\"attention\": [\"t\", 1, 2, 3, 4, 5, null]}"),
             "error: invalid length 7, expected struct AttentionConfig with 8 elements"},
            {doc("model", "{\"attention\": [\"t\", 1, 2, 3, 4, 5]}"),
             "error: invalid length 7, expected struct AttentionConfig with 8 elements"},
            {doc("model", "{\"attention\": [\"t\", 1, 2, 3]}"),
             "error: invalid length 4, expected struct AttentionConfig with 8 elements"},
            {doc("model", "{\"attention\": [\"t\", 1, 2, 3, 4, 5, null, \"fb\"]}"),
             "{\"attention\":{\"type\":\"t\",\"num_kv_heads\":1,\"num_attention_heads\":2,\"head_dim\":3,\"sliding_"
             "window\":4,"
             "\"sink_tokens\":5,\"fallback_behavior\":\"fb\"}}"},
            {doc("model", "{\"runtime_configurable\": {\"kv_cache\": {}}}"), "error: missing field `dtype`"},
            {doc("model", "{\"runtime_configurable\": {\"kv_cache\": {\"dtype\": \"fp16\"}}}"),
             "error: invalid type: string \"fp16\", expected a sequence"},
            {doc("model", "{\"runtime_configurable\": {\"kv_cache\": {\"dtype\": null}}}"),
             "error: invalid type: null, expected a sequence"},
            {doc("model",
                 "{\"runtime_configurable\": {\"kv_cache\": {\"dtype\": []}, \"chunked_prefill\": {\"chunk_size\": "
                 "512}}}"),
             "{\"runtime_configurable\":{\"kv_cache\":{\"dtype\":[]},\"chunked_prefill\":{\"chunk_size\":512}}}"},
            {doc("model", "{\"runtime_configurable\": {\"chunked_prefill\": {\"chunk_size\": 512.0}}}"),
             "error: invalid type: floating point `512.0`, expected usize"},
            {doc("model", "{\"runtime_configurable\": {\"chunked_prefill\": []}}"),
             "error: invalid length 0, expected struct ChunkedPrefillConfig with 1 element"},
            {doc("model", "{\"runtime_configurable\": [null]}"),
             "error: invalid length 1, expected struct RuntimeConfigurable with 4 elements"},
            {doc("model", "{\"runtime_configurable\": [null, null, null, null, null]}"), "error: trailing characters"},
            {doc("model", "{\"speculative\": {\"has_draft_heads\": \"true\"}}"),
             "error: invalid type: string \"true\", expected a boolean"},
            {doc("model", "{\"speculative\": {\"has_draft_heads\": null, \"has_draft_heads\": true}}"),
             "error: duplicate field `has_draft_heads`"},
            {doc("model", "[null, 4096, null, null, null]"), "{\"max_sequence_length\":4096}"},
            {doc("model", "[null, 4096, null, null]"),
             "error: invalid length 4, expected struct ModelCapabilities with 7 elements"},
            {doc("model", "[null, 4096, null]"),
             "error: invalid length 3, expected struct ModelCapabilities with 7 elements"},
            {doc("model", "[null, 4096]"),
             "error: invalid length 3, expected struct ModelCapabilities with 7 elements"},
            {doc("model", "{\"vocab_size\": 1, \"vocab_size\": 2}"), "error: duplicate field `vocab_size`"},
        });
    // From an in-memory value, a wrongly typed variant is reported as expected string or map. A
    // variant map with two keys is rejected as not single-keyed, and null is called a unit value.
    run({"model"},
        {
            {doc("model", "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": 5}}}"),
             "error: invalid type: integer `5`, expected string or map"},
            {doc("model",
                 "{\"attention\": {\"type\": \"t\", \"key_sequence_lengths\": {\"scalar_broadcast\": {\"unit_batch\": "
                 "null, \"x\": null}}}}"),
             "error: invalid value: map, expected map with a single key"},
            {doc("model", "{\"attention\": {\"type\": null}}"), "error: invalid type: unit value, expected a string"},
        },
        Reader::Value);
}

// A mixture-of-experts record has many required members. When several are missing, the first one
// reported follows declaration order: representation when nothing is given, activation before
// router. A null is not accepted for a required member, and the router's integer scaling factor
// renders as 1.0.
TEST(Records, MixtureOfExpertsHardwareStructuredOutput) {
    // A complete router object, used by the passing case.
    const std::string router =
        "{\"score_function\": \"softmax\", \"selection_method\": \"topk\", \"normalize_weights\": true, "
        "\"scaling_factor\": 1}";
    // Every required mixture-of-experts member except activation and router, so cases add those
    // two to probe which one is reported missing.
    const std::string moe_head =
        "\"representation\": \"fused\", \"routed_expert_count\": 8, \"shared_expert_count\": 0, "
        "\"experts_per_token\": 2, \"expert_intermediate_size\": 64, \"shared_expert_intermediate_size\": 0";
    auto moe = [](std::string body) { return doc("model", "{\"mixture_of_experts\": {" + body + "}}"); };
    // The router also reads from a seven-element array. Three elements are a length error, and a
    // string in the f32 slot fails on its type before the short length is reported.
    run({"model", "mixture_of_experts"},
        {
            {moe(moe_head + ", \"activation\": \"silu\""), "error: missing field `router`"},
            {moe(moe_head), "error: missing field `activation`"},
            {moe(""), "error: missing field `representation`"},
            {moe(moe_head + ", \"activation\": \"silu\", \"router\": null"),
             "error: invalid type: null, expected struct MoERouterSpec"},
            {moe("\"shared_expert_count\": null"), "error: invalid type: null, expected usize"},
            {moe(moe_head + ", \"activation\": \"silu\", \"router\": " + router),
             "{\"representation\":\"fused\",\"routed_expert_count\":8,\"shared_expert_count\":0,\"experts_per_token\":"
             "2,"
             "\"expert_intermediate_size\":64,\"shared_expert_intermediate_size\":0,\"activation\":\"silu\",\"router\":"
             "{\"score_function\":\"softmax\",\"selection_method\":\"topk\",\"normalize_weights\":true,\"scaling_"
             "factor\":1.0}}"},
            {moe(moe_head +
                 ", \"activation\": \"silu\", \"router\": {\"score_function\": \"s\", \"selection_method\": \"m\"}"),
             "error: missing field `normalize_weights`"},
            {moe(moe_head + ", \"activation\": \"silu\", \"router\": [\"s\", \"m\", false, 2, null, null, null]"),
             "{\"representation\":\"fused\",\"routed_expert_count\":8,\"shared_expert_count\":0,\"experts_per_token\":"
             "2,"
             "\"expert_intermediate_size\":64,\"shared_expert_intermediate_size\":0,\"activation\":\"silu\",\"router\":"
             "{\"score_function\":\"s\",\"selection_method\":\"m\",\"normalize_weights\":false,\"scaling_factor\":2.0}"
             "}"},
            {moe(moe_head + ", \"activation\": \"silu\", \"router\": [\"s\", \"m\", false]"),
             "error: invalid length 3, expected struct MoERouterSpec with 7 elements"},
            {moe(moe_head + ", \"activation\": \"silu\", \"router\": [\"s\", \"m\", false, \"2\"]"),
             "error: invalid type: string \"2\", expected f32"},
        });
    // Hardware requirements widen an integer memory size to 16.0, and required_dtypes must be a
    // list. The positional form needs all six elements; five is a length error.
    run({"hardware_requirements"},
        {
            {doc("hardware_requirements", "{}"), "{}"},
            {doc("hardware_requirements", "{\"min_memory_gb\": 16}"), "{\"min_memory_gb\":16.0}"},
            {doc("hardware_requirements", "{\"required_dtypes\": \"fp16\"}"),
             "error: invalid type: string \"fp16\", expected a sequence"},
            {doc("hardware_requirements", "[null, null, null, null, null]"),
             "error: invalid length 5, expected struct HardwareRequirements with 6 elements"},
            {doc("hardware_requirements", "[null, null, null, null, null, null]"), "{}"},
        });
    // Stop sequences must be strings, and a repeated training_format key is rejected like any
    // other duplicate member.
    run({"structured_output"},
        {
            {doc("structured_output", "{}"), "{}"},
            {doc("structured_output", "{\"stop_sequences\": []}"), "{\"stop_sequences\":[]}"},
            {doc("structured_output", "{\"stop_sequences\": [1]}"),
             "error: invalid type: integer `1`, expected a string"},
            {doc("structured_output", "{\"training_format\": \"a\", \"training_format\": \"b\"}"),
             "error: duplicate field `training_format`"},
        });
}

// Decoder I/O renders optional_inputs even when it is omitted, defaulting it to an empty map; the
// same happens for an empty array. Positionally, the first three elements are sequence_source,
// kv_ownership and token_input, and the sixteenth is optional_inputs. So sixteen nulls fail on a
// null map, and seventeen elements are one too many.
TEST(Records, DecoderRoles) {
    auto io = [](std::string_view value) { return doc("model", "{\"io\": " + std::string(value) + "}"); };
    // Wraps one pixel_values optional input so its presence and absent rules can be probed.
    auto optional_input = [&](std::string_view spec) {
        // optional_inputs is a map, not a record: a repeated key replaces the earlier entry
        // without an error, and entries render in key order, a before b. Presence keys must be
        // non-empty but may be whitespace. Absent shapes mix non-negative integer dimensions with
        // non-empty symbol strings, and "4" stays a string. Fractions, booleans, nulls and
        // 9223372036854775808 match neither form.
        return io("{\"optional_inputs\": {\"pixel_values\": " + std::string(spec) + "}}");
    };
    // kv_ownership reads shared from a string or from a one-key map with a null value. A payload,
    // a second key or a different case is rejected. A null kv_inputs is dropped, but an empty list
    // is kept. state_pairs also take a positional form in which input and output are required: two
    // elements suffice, while one or none fail.
    run({"model", "io"},
        {
            {io("{}"), "{\"optional_inputs\":{}}"},
            {io("[]"), "{\"optional_inputs\":{}}"},
            {io("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,{},null]"),
             "error: trailing characters"},
            {io("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"),
             "error: invalid type: null, expected a map"},
            {io("[\"token_ids\", \"owned\", \"input_ids\"]"),
             "{\"sequence_source\":\"token_ids\",\"kv_ownership\":\"owned\",\"token_input\":\"input_ids\",\"optional_"
             "inputs\":{}}"},
            {io("{\"kv_inputs\": []}"), "{\"kv_inputs\":[],\"optional_inputs\":{}}"},
            {io("{\"kv_inputs\": null}"), "{\"optional_inputs\":{}}"},
            {io("{\"optional_inputs\": null}"), "error: invalid type: null, expected a map"},
            {io("{\"sequence_source\": \"Token_Ids\"}"),
             "error: unknown variant `Token_Ids`, expected `token_ids` or `inputs_embeds`"},
            {io("{\"kv_ownership\": {\"shared\": null}}"), "{\"kv_ownership\":\"shared\",\"optional_inputs\":{}}"},
            {io("{\"kv_ownership\": {\"owned\": null, \"shared\": null}}"), "error: expected value"},
            {io("{\"kv_ownership\": {\"shared\": {}}}"), "error: invalid type: map, expected unit"},
            {io("{\"kv_ownership\": \"Shared\"}"), "error: unknown variant `Shared`, expected `owned` or `shared`"},
            {io("{\"kv_update\": \"rolling\", \"state_pairs\": [{\"input\": \"a\", \"output\": \"b\", \"init\": "
                "\"ones\"}]}"),
             "{\"kv_update\":\"rolling\",\"state_pairs\":[{\"input\":\"a\",\"output\":\"b\",\"init\":\"ones\"}],"
             "\"optional_inputs\":{}}"},
            {io("{\"state_pairs\": [[\"a\", \"b\"]]}"),
             "{\"state_pairs\":[{\"input\":\"a\",\"output\":\"b\"}],\"optional_inputs\":{}}"},
            {io("{\"state_pairs\": [[\"a\"]]}"),
             "error: invalid length 1, expected struct LoopStatePair with 4 elements"},
            {io("{\"state_pairs\": [[]]}"), "error: invalid length 0, expected struct LoopStatePair with 4 elements"},
            {io("{\"state_pairs\": [{\"input\": \"a\"}]}"), "error: missing field `output`"},
            {io("{\"state_pairs\": [{\"input\": null}]}"), "error: invalid type: null, expected a string"},
            {io("{\"optional_inputs\": {\"b\": {\"presence\": \"x\", \"absent\": {\"kind\": \"zeros\", \"shape\": "
                "[]}}, "
                "\"a\": {\"presence\": \"y\", \"absent\": [\"zeros\", [1]]}, "
                "\"b\": {\"presence\": \"z\", \"absent\": {\"kind\": \"zeros\", \"shape\": []}}}}"),
             "{\"optional_inputs\":{\"a\":{\"presence\":\"y\",\"absent\":{\"kind\":\"zeros\",\"shape\":[1]}},"
             "\"b\":{\"presence\":\"z\",\"absent\":{\"kind\":\"zeros\",\"shape\":[]}}}}"},
            {optional_input("{\"presence\": \"\", \"absent\": {\"kind\": \"zeros\", \"shape\": []}}"),
             "error: presence keys must not be empty"},
            {optional_input(
                 "{\"presence\": \" \", \"absent\": {\"kind\": \"zeros\", \"shape\": [1, \"batch\", 0, \"4\"]}}"),
             "{\"optional_inputs\":{\"pixel_values\":{\"presence\":\" "
             "\",\"absent\":{\"kind\":\"zeros\",\"shape\":[1,\"batch\",0,\"4\"]}}}}"},
            {optional_input("{\"presence\": 5}"), "error: invalid type: integer `5`, expected a string"},
            {optional_input("{\"presence\": \"p\"}"), "error: missing field `absent`"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"shape\": []}}"), "error: missing field `kind`"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": null}}"),
             "error: invalid type: null, expected a sequence"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"Zeros\", \"shape\": []}}"),
             "error: unknown variant `Zeros`, expected `zeros`"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": null, \"shape\": []}}"),
             "error: expected value"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [-1]}}"),
             "error: tensor dimensions must be non-negative"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [\"\"]}}"),
             "error: tensor symbols must not be empty"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [2.5]}}"),
             "error: data did not match any variant of untagged enum Representation"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [true]}}"),
             "error: data did not match any variant of untagged enum Representation"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [null]}}"),
             "error: data did not match any variant of untagged enum Representation"},
            {optional_input(
                 "{\"presence\": \"p\", \"absent\": {\"kind\": \"zeros\", \"shape\": [9223372036854775808]}}"),
             "error: data did not match any variant of untagged enum Representation"},
            {optional_input("[\"p\"]"), "error: invalid length 1, expected struct OptionalInputSpec with 2 elements"},
        });
    // Value-reader wording for the two-key variant map, a null kind, a null optional_inputs and
    // the seventeen-element array.
    run({"model", "io"},
        {
            {io("{\"kv_ownership\": {\"owned\": null, \"shared\": null}}"),
             "error: invalid value: map, expected map with a single key"},
            {optional_input("{\"presence\": \"p\", \"absent\": {\"kind\": null, \"shape\": []}}"),
             "error: invalid type: unit value, expected string or map"},
            {io("{\"optional_inputs\": null}"), "error: invalid type: unit value, expected a map"},
            {io("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,{},null]"),
             "error: invalid length 17, expected fewer elements in array"},
        },
        Reader::Value);
}

// A position program needs input and rank. Its positional form lists nine members but accepts the
// first two alone; one or none fail, and ten are trailing. A null optional member such as
// tensor_rank is dropped, while an empty axes list is kept. A null positions section renders as
// <absent>.
TEST(Records, PositionsAndVision) {
    run({"pipeline", "positions"},
        {
            {pipeline_with("positions", "{\"input\": \"position_ids\", \"rank\": 3}"),
             "{\"input\":\"position_ids\",\"rank\":3}"},
            {pipeline_with("positions", "{\"input\": \"p\"}"), "error: missing field `rank`"},
            {pipeline_with("positions", "{\"rank\": 3}"), "error: missing field `input`"},
            {pipeline_with("positions", "{}"), "error: missing field `input`"},
            {pipeline_with("positions",
                           "{\"input\": \"p\", \"rank\": 0, \"sections\": [0, 2], \"dtype\": \"float\", "
                           "\"continuation\": \"x\"}"),
             "{\"input\":\"p\",\"rank\":0,\"sections\":[0,2],\"dtype\":\"float\",\"continuation\":\"x\"}"},
            {pipeline_with("positions", "[\"p\", 3]"), "{\"input\":\"p\",\"rank\":3}"},
            {pipeline_with("positions", "[\"p\"]"),
             "error: invalid length 1, expected struct PositionProgram with 9 elements"},
            {pipeline_with("positions", "[]"),
             "error: invalid length 0, expected struct PositionProgram with 9 elements"},
            {pipeline_with("positions", "[\"p\", 3, null, null, null, null, null, null, null, null]"),
             "error: trailing characters"},
            {pipeline_with("positions", "{\"input\": \"p\", \"rank\": null}"),
             "error: invalid type: null, expected usize"},
            {pipeline_with("positions", "{\"input\": \"p\", \"rank\": 1, \"tensor_rank\": null, \"axes\": []}"),
             "{\"input\":\"p\",\"rank\":1,\"axes\":[]}"},
            {pipeline_with("positions", "{\"input\": \"p\", \"rank\": 1, \"sections\": [1, -1]}"),
             "error: invalid value: integer `-1`, expected usize"},
            {pipeline_with("positions", "{\"input\": \"p\", \"rank\": 1, \"sections\": [1.5]}"),
             "error: invalid type: floating point `1.5`, expected usize"},
            {pipeline_with("positions", "null"), "<absent>"},
        });
    // Vision settings take up to twelve positional elements, all optional, and thirteen are
    // trailing. Members render in a fixed order rather than input order: placeholder_per_image
    // renders after the token id and tile count even though it is given first. The placeholder
    // token id is signed but limited to i64, and tokens_per_tile may be zero but not negative.
    run({"pipeline", "vision"},
        {
            {pipeline_with("vision", "{}"), "{}"},
            {pipeline_with("vision", "[]"), "{}"},
            {pipeline_with("vision", "[null,null,null,null,null,null,null,null,null,null,null,null]"), "{}"},
            {pipeline_with("vision", "[null,null,null,null,null,null,null,null,null,null,null,null,null]"),
             "error: trailing characters"},
            {pipeline_with("vision", "{\"placeholder_per_image\": \"true\"}"),
             "error: invalid type: string \"true\", expected a boolean"},
            {pipeline_with(
                 "vision",
                 "{\"placeholder_per_image\": false, \"image_placeholder_token_id\": -5, \"tokens_per_tile\": 0}"),
             "{\"image_placeholder_token_id\":-5,\"tokens_per_tile\":0,\"placeholder_per_image\":false}"},
            {pipeline_with("vision", "{\"image_placeholder_token_id\": 9223372036854775808}"),
             "error: invalid value: integer `9223372036854775808`, expected i64"},
            {pipeline_with("vision", "{\"tokens_per_tile\": -1}"),
             "error: invalid value: integer `-1`, expected usize"},
            {pipeline_with("vision", "{\"image_token_id\": 1.5}"),
             "error: invalid type: floating point `1.5`, expected i64"},
            {pipeline_with("vision", "{\"tokens_per_tile\": 1, \"tokens_per_tile\": 2}"),
             "error: duplicate field `tokens_per_tile`"},
        });
}

// method is accepted as another spelling of proposal_type, and tokens_per_step as another spelling
// of num_speculative_tokens. Giving both spellings, in either order, is a duplicate field.
// num_speculative_tokens defaults to 4 and shared_kv to an empty list, so both appear in every
// successful rendering.
TEST(Records, Speculation) {
    // Nested members: target_hidden_layout is matched case-sensitively, and kv_mode reads from a
    // one-key map. The positional form has twenty members with only proposal_type required. An
    // embedding needs both source and name, and a shared_kv group gets an empty target_layers. A
    // verifier read from {} or [null] gets an empty architectures list, while [] is a length
    // error.
    auto spec = [](std::string_view value) { return doc("speculative", value); };
    // Rendering tail for cases that set only the proposal type, carrying the two defaults.
    const std::string defaults = ",\"num_speculative_tokens\":4,\"shared_kv\":[]}";
    // Recognised proposal names are rewritten to a lower-case form whatever their case or hyphens:
    // MTP, EAGLE-3, P-EAGLE, SHARED-KV and D-Flash. Other text is kept verbatim, including near
    // spellings such as eagle_3 and sharedkv and a trailing space. An empty string passes; only a
    // non-string or null type is rejected.
    run({"speculative"},
        {
            {spec("{\"method\": \"MTP\"}"), "{\"proposal_type\":\"mtp\"" + defaults},
            {spec("{\"proposal_type\": \"Medusa\"}"), "{\"proposal_type\":\"Medusa\"" + defaults},
            {spec("{\"proposal_type\": \"\"}"), "{\"proposal_type\":\"\"" + defaults},
            {spec("{\"proposal_type\": 3}"), "error: invalid type: integer `3`, expected a string"},
            {spec("{\"proposal_type\": null}"), "error: invalid type: null, expected a string"},
            {spec("{\"proposal_type\": \"EAGLE-3\"}"), "{\"proposal_type\":\"eagle3\"" + defaults},
            {spec("{\"proposal_type\": \"P-EAGLE\"}"), "{\"proposal_type\":\"peagle\"" + defaults},
            {spec("{\"proposal_type\": \"SHARED-KV\"}"), "{\"proposal_type\":\"shared_kv\"" + defaults},
            {spec("{\"proposal_type\": \"D-Flash\"}"), "{\"proposal_type\":\"dflash\"" + defaults},
            {spec("{\"proposal_type\": \"eagle_3\"}"), "{\"proposal_type\":\"eagle_3\"" + defaults},
            {spec("{\"proposal_type\": \"sharedkv\"}"), "{\"proposal_type\":\"sharedkv\"" + defaults},
            {spec("{\"proposal_type\": \"mtp \"}"), "{\"proposal_type\":\"mtp \"" + defaults},
            {spec("{}"), "error: missing field `proposal_type`"},
            {spec("{\"proposal_type\": \"mtp\", \"method\": \"eagle\"}"), "error: duplicate field `proposal_type`"},
            {spec("{\"method\": \"mtp\", \"proposal_type\": \"eagle\"}"), "error: duplicate field `proposal_type`"},
            {spec("{\"proposal_type\": \"mtp\", \"num_speculative_tokens\": 2, \"tokens_per_step\": 3}"),
             "error: duplicate field `num_speculative_tokens`"},
            {spec("{\"proposal_type\": \"mtp\", \"tokens_per_step\": 2}"),
             "{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":2,\"shared_kv\":[]}"},
            {spec("{\"proposal_type\": \"mtp\", \"num_speculative_tokens\": 0}"),
             "{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":0,\"shared_kv\":[]}"},
            {spec("{\"proposal_type\": \"mtp\", \"num_speculative_tokens\": null}"),
             "error: invalid type: null, expected usize"},
            {spec("{\"proposal_type\": \"mtp\", \"num_speculative_tokens\": -1}"),
             "error: invalid value: integer `-1`, expected usize"},
            {spec("{\"proposal_type\": \"mtp\", \"target_hidden_layout\": \"bshc\"}"),
             "error: unknown variant `bshc`, expected `BSH` or `BSHC`"},
            {spec("{\"proposal_type\": \"mtp\", \"kv_mode\": {\"accepted_prefix\": null}, \"target_hidden_layout\": "
                  "\"BSH\"}"),
             "{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":4,\"shared_kv\":[],\"target_hidden_layout\":"
             "\"BSH\",\"kv_mode\":\"accepted_prefix\"}"},
            {spec("{\"proposal_type\": \"mtp\", \"shared_kv\": null}"),
             "error: invalid type: null, expected a sequence"},
            {spec("[\"mtp\"]"), "{\"proposal_type\":\"mtp\"" + defaults},
            {spec("[\"shared_kv\"]"), "{\"proposal_type\":\"shared_kv\"" + defaults},
            {spec("[]"), "error: invalid length 0, expected struct SpeculatorConfig with 20 elements"},
            {spec("[\"mtp\",4,null,null,null,null,null,null,null,null,[],null,null,null,null,null,null,null,null,null,"
                  "null]"),
             "error: trailing characters"},
            {spec("{\"proposal_type\": \"mtp\", \"embedding\": {\"name\": \"w\"}}"), "error: missing field `source`"},
            {spec("{\"proposal_type\": \"mtp\", \"embedding\": {}}"), "error: missing field `source`"},
            {spec("{\"proposal_type\": \"mtp\", \"embedding\": {\"source\": \"target_initializer\"}}"),
             "error: missing field `name`"},
            {spec("{\"proposal_type\": \"mtp\", \"embedding\": [\"target_initializer\"]}"),
             "error: invalid length 1, expected struct MtpTargetInitializer with 2 elements"},
            {spec("{\"proposal_type\": \"shared_kv\", \"shared_kv\": [{\"name\": \"g\"}]}"),
             "{\"proposal_type\":\"shared_kv\",\"num_speculative_tokens\":4,\"shared_kv\":[{\"name\":\"g\",\"target_"
             "layers\":[]}]}"},
            {spec("{\"proposal_type\": \"shared_kv\", \"shared_kv\": [[]]}"),
             "error: invalid length 0, expected struct SharedKvGroup with 6 elements"},
            {spec("{\"proposal_type\": \"mtp\", \"verifier\": {}}"),
             "{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":4,\"verifier\":{\"architectures\":[]},\"shared_"
             "kv\":[]}"},
            {spec("{\"proposal_type\": \"mtp\", \"verifier\": [null]}"),
             "{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":4,\"verifier\":{\"architectures\":[]},\"shared_"
             "kv\":[]}"},
            {spec("{\"proposal_type\": \"mtp\", \"verifier\": []}"),
             "error: invalid length 0, expected struct SpeculatorVerifier with 2 elements"},
            {spec("{\"proposal_type\": \"mtp\", \"comment\": {\"a\": [1]}}"), "{\"proposal_type\":\"mtp\"" + defaults},
        });
    // A top-level strategy spec has seven positional members, so one or six elements are length
    // errors. A draft needs a producer. Its ngram value is kept as arbitrary JSON: a map keeps its
    // input key order, and only null is dropped. expected_acceptance_rate widens to a float, while
    // optimal_k must be a non-negative integer.
    run({"strategy"},
        {
            {doc("strategy", "{\"kind\": \"k\"}"), "{\"kind\":\"k\"}"},
            {doc("strategy", "[\"k\"]"), "error: invalid length 1, expected struct StrategySpec with 7 elements"},
            {doc("strategy", "[\"k\", null, null, null, null, null]"),
             "error: invalid length 6, expected struct StrategySpec with 7 elements"},
            {doc("strategy", "{\"kind\": \"k\", \"tokens_per_step\": 2}"), "{\"kind\":\"k\",\"tokens_per_step\":2}"},
            {doc("strategy", "{\"kind\": \"k\", \"verify\": {\"method\": \"greedy\"}}"),
             "{\"kind\":\"k\",\"verify\":{\"method\":\"greedy\"}}"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": null}"), "{\"kind\":\"k\"}"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": []}"),
             "error: invalid length 0, expected struct DraftConfig with 5 elements"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": {}}"), "error: missing field `producer`"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": {\"producer\": \"p\", \"ngram\": {\"b\": 1, \"a\": 2}}}"),
             "{\"kind\":\"k\",\"draft\":{\"producer\":\"p\",\"ngram\":{\"b\":1,\"a\":2}}}"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": {\"producer\": \"p\", \"ngram\": 3}}"),
             "{\"kind\":\"k\",\"draft\":{\"producer\":\"p\",\"ngram\":3}}"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": {\"producer\": \"p\", \"ngram\": [null]}}"),
             "{\"kind\":\"k\",\"draft\":{\"producer\":\"p\",\"ngram\":[null]}}"},
            {doc("strategy", "{\"kind\": \"k\", \"draft\": {\"producer\": \"p\", \"ngram\": null}}"),
             "{\"kind\":\"k\",\"draft\":{\"producer\":\"p\"}}"},
            {doc("strategy", "{\"kind\": \"k\", \"performance_hints\": {\"expected_acceptance_rate\": 1}}"),
             "{\"kind\":\"k\",\"performance_hints\":{\"expected_acceptance_rate\":1.0}}"},
            {doc("strategy", "{\"kind\": \"k\", \"performance_hints\": {\"optimal_k\": 1.5}}"),
             "error: invalid type: floating point `1.5`, expected usize"},
            {doc("strategy", "{\"kind\": \"k\", \"performance_hints\": {\"optimal_k\": -1}}"),
             "error: invalid value: integer `-1`, expected usize"},
            {doc("strategy", "{\"kind\": null}"), "error: invalid type: null, expected a string"},
        });
}

// A minimal pipeline renders its defaults: an empty dataflow list, empty phases and an empty
// stages list inside the strategy. models and strategy are required. models, dataflow, phases and
// strategy all reject null, whereas a null vision or positions is dropped and unknown keys are
// ignored.
TEST(Records, PipelineStructure) {
    auto pipeline = [](std::string_view body) { return doc("pipeline", body); };
    // Placeholder strategy for the cases that vary other members.
    const std::string k = "\"strategy\": {\"kind\": \"k\"}";
    // Positionally a pipeline has six members and the first three suffice. A null in the dataflow
    // slot is rejected as in the keyed form, seven elements are trailing, and a repeated models
    // key is a duplicate field.
    run({"pipeline"},
        {
            {pipeline("{\"models\": {}, " + k + "}"),
             "{\"models\":{},\"dataflow\":[],\"strategy\":{\"kind\":\"k\",\"stages\":[]},\"phases\":{}}"},
            {pipeline("{}"), "error: missing field `models`"},
            {pipeline("{\"models\": {}}"), "error: missing field `strategy`"},
            {pipeline("{\"models\": {}, \"dataflow\": null, " + k + "}"),
             "error: invalid type: null, expected a sequence"},
            {pipeline("{\"models\": {}, \"phases\": null, " + k + "}"), "error: invalid type: null, expected a map"},
            {pipeline("{\"models\": null, " + k + "}"), "error: invalid type: null, expected a map"},
            {pipeline("{\"models\": {}, \"strategy\": null}"),
             "error: invalid type: null, expected struct PipelineStrategy"},
            {pipeline("{\"models\": {}, \"vision\": null, \"positions\": null, \"comment\": [1, {}], " + k + "}"),
             "{\"models\":{},\"dataflow\":[],\"strategy\":{\"kind\":\"k\",\"stages\":[]},\"phases\":{}}"},
            {pipeline("[{}]"), "error: invalid length 2, expected struct PipelineSpec with 6 elements"},
            {pipeline("[{}, [], {\"kind\": \"k\"}]"),
             "{\"models\":{},\"dataflow\":[],\"strategy\":{\"kind\":\"k\",\"stages\":[]},\"phases\":{}}"},
            {pipeline("[{}, null, {\"kind\": \"k\"}]"), "error: invalid type: null, expected a sequence"},
            {pipeline("[{}, [], {\"kind\": \"k\"}, {}, null, null, null]"), "error: trailing characters"},
            {pipeline("{\"models\": {}, \"models\": {}, " + k + "}"), "error: duplicate field `models`"},
        });
    // Components render in name order, and a repeated component name keeps the later entry without
    // an error. The positional form of a component accepts four of its five members, filename and
    // type first; three elements fail.
    auto models = [&](std::string_view body) { return pipeline("{\"models\": " + std::string(body) + ", " + k + "}"); };
    run({"pipeline", "models"},
        {
            {models("{\"vision\": {\"filename\": \"v.onnx\", \"type\": \"vision_encoder\"}, \"decoder\": [\"d.onnx\", "
                    "\"decoder\", null, null]}"),
             "{\"decoder\":{\"filename\":\"d.onnx\",\"type\":\"decoder\"},\"vision\":{\"filename\":\"v.onnx\",\"type\":"
             "\"vision_encoder\"}}"},
            {models("{\"a\": {\"filename\": \"1\", \"type\": \"t\"}, \"a\": {\"filename\": \"2\", \"type\": \"t\"}}"),
             "{\"a\":{\"filename\":\"2\",\"type\":\"t\"}}"},
            {models("{\"a\": [\"f\", \"t\", null]}"),
             "error: invalid length 3, expected struct PipelineComponentSpec with 5 elements"},
            {models("{\"a\": {\"filename\": \"f\"}}"), "error: missing field `type`"},
            {models("{\"a\": {\"type\": \"t\"}}"), "error: missing field `filename`"},
            {models("{\"a\": {\"filename\": 1, \"type\": \"t\"}}"),
             "error: invalid type: integer `1`, expected a string"},
        });
    // The reader does not check endpoints for the component.port form, so "b" passes here; that
    // check is made by pipeline validation. Edges have four positional members with
    // device_transfer fourth. Booleans must be literal true or false, a null dtype is dropped, and
    // from is required.
    auto dataflow = [&](std::string_view body) {
        return pipeline("{\"models\": {}, \"dataflow\": " + std::string(body) + ", " + k + "}");
    };
    run({"pipeline", "dataflow"},
        {
            {dataflow("[{\"from\": \"a.x\", \"to\": \"b\"}]"), "[{\"from\":\"a.x\",\"to\":\"b\"}]"},
            {dataflow("[[\"a.x\", \"b.y\"]]"), "error: invalid length 2, expected struct DataflowEdge with 4 elements"},
            {dataflow("[[\"a.x\", \"b.y\", null, true]]"),
             "[{\"from\":\"a.x\",\"to\":\"b.y\",\"device_transfer\":true}]"},
            {dataflow("[{\"from\": \"a.x\", \"to\": \"b.y\", \"device_transfer\": 1}]"),
             "error: invalid type: integer `1`, expected a boolean"},
            {dataflow("[{\"from\": \"a.x\", \"to\": \"b.y\", \"device_transfer\": \"true\"}]"),
             "error: invalid type: string \"true\", expected a boolean"},
            {dataflow("[{\"from\": \"a.x\", \"to\": \"b.y\", \"dtype\": null}]"),
             "[{\"from\":\"a.x\",\"to\":\"b.y\"}]"},
            {dataflow("[{\"to\": \"b.y\"}]"), "error: missing field `from`"},
        });
    // Phase keys render sorted. run_on is a plain string: always is rewritten to every_step, but
    // Always is kept as written, and null or a map is rejected. when_present follows the
    // presence-key rules: null is dropped, empty is rejected and whitespace is kept. The
    // positional form is run_on then when_present, and needs at least run_on.
    auto phases = [&](std::string_view body) {
        return pipeline("{\"models\": {}, \"phases\": " + std::string(body) + ", " + k + "}");
    };
    run({"pipeline", "phases"},
        {
            {phases("{\"d\": {\"run_on\": \"always\"}, \"a\": {\"run_on\": \"Always\", \"when_present\": \"image\"}}"),
             "{\"a\":{\"run_on\":\"Always\",\"when_present\":\"image\"},\"d\":{\"run_on\":\"every_step\"}}"},
            {phases("{\"d\": {\"run_on\": null}}"), "error: invalid type: null, expected a string"},
            {phases("{\"d\": {\"run_on\": {\"always\": null}}}"), "error: invalid type: map, expected a string"},
            {phases("{\"d\": {\"when_present\": \"x\"}}"), "error: missing field `run_on`"},
            {phases("{\"d\": {\"run_on\": \"on_demand\", \"when_present\": null}}"),
             "{\"d\":{\"run_on\":\"on_demand\"}}"},
            {phases("{\"d\": {\"run_on\": \"on_demand\", \"when_present\": \"\"}}"),
             "error: presence keys must not be empty"},
            {phases("{\"d\": {\"run_on\": \"on_demand\", \"when_present\": []}}"),
             "error: invalid type: sequence, expected a string"},
            {phases("{\"d\": [\"prompt_only\"]}"), "{\"d\":{\"run_on\":\"prompt_only\"}}"},
            {phases("{\"d\": []}"), "error: invalid length 0, expected struct PhaseConfig with 2 elements"},
            {phases("{\"d\": [\"final_only\", \" \"]}"), "{\"d\":{\"run_on\":\"final_only\",\"when_present\":\" \"}}"},
        });
    // Value-reader wording for the short and long pipeline arrays and for a null strategy.
    run({"pipeline"},
        {
            {pipeline("[{}]"), "error: invalid length 2, expected struct PipelineSpec with 6 elements"},
            {pipeline("[{}, [], {\"kind\": \"k\"}, {}, null, null, null]"),
             "error: invalid length 7, expected fewer elements in array"},
            {pipeline("{\"models\": {}, \"strategy\": null}"),
             "error: invalid type: unit value, expected struct PipelineStrategy"},
        },
        Reader::Value);
}

// Strategy kinds are plain strings with a few spellings rewritten. diffusion-steps and
// diffusion_steps become iterative, and the hyphenated single-pass and nested-autoregressive take
// underscores. Iterative and auto-regressive are kept as written, so only those exact spellings
// are rewritten. Each strategy read, nested ones included, renders an empty stages list when none
// is given.
TEST(Records, PipelineStrategies) {
    // Integers widen to floats for timesteps and guidance_scale, while step counts reject
    // negatives and fractions. stop_conditions holds arbitrary JSON values but must be a list.
    // Nested composites are read recursively, a stage's run_on of always becomes every_step, and
    // each stage needs name and strategy. Positionally a stage has three members and a strategy
    // twenty-four, with guidance_scale the seventeenth; short arrays report the lengths recorded
    // here.
    run({"pipeline", "strategy"},
        {
            {strategy("{\"kind\": \"autoregressive\", \"decoder\": \"d\"}"),
             "{\"kind\":\"autoregressive\",\"decoder\":\"d\",\"stages\":[]}"},
            {strategy("{\"decoder\": \"d\"}"), "error: missing field `kind`"},
            {strategy("{\"kind\": null}"), "error: invalid type: null, expected a string"},
            {strategy("{\"kind\": {\"autoregressive\": null}}"), "error: invalid type: map, expected a string"},
            {strategy("{\"kind\": \"diffusion-steps\"}"), "{\"kind\":\"iterative\",\"stages\":[]}"},
            {strategy("{\"kind\": \"diffusion_steps\"}"), "{\"kind\":\"iterative\",\"stages\":[]}"},
            {strategy("{\"kind\": \"single-pass\"}"), "{\"kind\":\"single_pass\",\"stages\":[]}"},
            {strategy("{\"kind\": \"nested-autoregressive\"}"), "{\"kind\":\"nested_autoregressive\",\"stages\":[]}"},
            {strategy("{\"kind\": \"Iterative\"}"), "{\"kind\":\"Iterative\",\"stages\":[]}"},
            {strategy("{\"kind\": \"auto-regressive\"}"), "{\"kind\":\"auto-regressive\",\"stages\":[]}"},
            {strategy("{\"kind\": \"k\", \"stages\": null}"), "error: invalid type: null, expected a sequence"},
            {strategy("{\"kind\": \"k\", \"stages\": []}"), "{\"kind\":\"k\",\"stages\":[]}"},
            {strategy("{\"kind\": \"k\", \"timesteps\": [1, 2.5]}"),
             "{\"kind\":\"k\",\"timesteps\":[1.0,2.5],\"stages\":[]}"},
            {strategy("{\"kind\": \"k\", \"timesteps\": [\"a\"]}"), "error: invalid type: string \"a\", expected f32"},
            {strategy("{\"kind\": \"k\", \"num_steps\": -1}"), "error: invalid value: integer `-1`, expected usize"},
            {strategy("{\"kind\": \"k\", \"num_steps\": 1.5}"),
             "error: invalid type: floating point `1.5`, expected usize"},
            {strategy("{\"kind\": \"k\", \"guidance_scale\": 7}"),
             "{\"kind\":\"k\",\"guidance_scale\":7.0,\"stages\":[]}"},
            {strategy("{\"kind\": \"k\", \"stop_conditions\": [\"s\", 1, null, {\"a\": 1}]}"),
             "{\"kind\":\"k\",\"stop_conditions\":[\"s\",1,null,{\"a\":1}],\"stages\":[]}"},
            {strategy("{\"kind\": \"k\", \"stop_conditions\": \"s\"}"),
             "error: invalid type: string \"s\", expected a sequence"},
            {strategy("{\"kind\": \"k\", \"kv_cache\": null, \"batching\": false}"),
             "{\"kind\":\"k\",\"batching\":false,\"stages\":[]}"},
            {strategy("{\"kind\": \"composite\", \"stages\": [{\"name\": \"s\", \"strategy\": {\"kind\": "
                      "\"composite\", \"stages\": "
                      "[{\"name\": \"t\", \"strategy\": {\"kind\": \"single_pass\", \"model\": \"m\"}, \"run_on\": "
                      "\"always\"}]}}]}"),
             "{\"kind\":\"composite\",\"stages\":[{\"name\":\"s\",\"strategy\":{\"kind\":\"composite\",\"stages\":[{"
             "\"name\":\"t\","
             "\"strategy\":{\"kind\":\"single_pass\",\"model\":\"m\",\"stages\":[]},\"run_on\":\"every_step\"}]}}]}"},
            {strategy("{\"kind\": \"composite\", \"stages\": [{\"name\": \"s\", \"strategy\": {\"kind\": "
                      "\"composite\", \"stages\": "
                      "[{\"name\": \"t\", \"strategy\": {}}]}}]}"),
             "error: missing field `kind`"},
            {strategy("{\"kind\": \"composite\", \"stages\": [{\"name\": \"s\"}]}"), "error: missing field `strategy`"},
            {strategy("{\"kind\": \"composite\", \"stages\": [{}]}"), "error: missing field `name`"},
            {strategy("{\"kind\": \"composite\", \"stages\": [{\"name\": \"s\", \"strategy\": null}]}"),
             "error: invalid type: null, expected struct PipelineStrategy"},
            {strategy("{\"kind\": \"composite\", \"stages\": [[\"s\", {\"kind\": \"k\"}]]}"),
             "error: invalid length 2, expected struct PipelineStrategyStage with 3 elements"},
            {strategy("{\"kind\": \"composite\", \"stages\": [[\"s\", {\"kind\": \"k\"}, null]]}"),
             "{\"kind\":\"composite\",\"stages\":[{\"name\":\"s\",\"strategy\":{\"kind\":\"k\",\"stages\":[]}}]}"},
            {strategy("{\"kind\": \"k\", \"pre_embedder\": {\"component\": \"e\", \"frame_codes_input\": \"codes\"}}"),
             "{\"kind\":\"k\",\"stages\":[],\"pre_embedder\":{\"component\":\"e\",\"frame_codes_input\":\"codes\"}}"},
            {strategy("{\"kind\": \"k\", \"pre_embedder\": [\"e\", \"codes\"]}"),
             "{\"kind\":\"k\",\"stages\":[],\"pre_embedder\":{\"component\":\"e\",\"frame_codes_input\":\"codes\"}}"},
            {strategy("{\"kind\": \"k\", \"prefill_embedder\": {\"component\": \"e\", \"prompt_input\": \"p\", "
                      "\"prefill_output\": \"o\"}}"),
             "error: missing field `trailing_output`"},
            {strategy("[\"k\", null, null, null, null, null, null, null, null, null, null, null]"),
             "error: invalid length 16, expected struct PipelineStrategy with 24 elements"},
            {strategy("[\"k\", null, null, null, null, null, null, null, null, null]"),
             "error: invalid length 10, expected struct PipelineStrategy with 24 elements"},
            {strategy("[\"k\", null, null, null, null, null, null, null, null, null, null, null, null, null, null, "
                      "null, null]"),
             "error: invalid length 17, expected struct PipelineStrategy with 24 elements"},
            {strategy("[\"k\", null, null, null, null, null, null, null, null, null, null, null, null, null, null, "
                      "null, 2, null]"),
             "{\"kind\":\"k\",\"guidance_scale\":2.0,\"stages\":[]}"},
            {strategy("[\"k\", null, null, null, null, null, null, null, null, null, null, null, null, null, null, "
                      "null, null, null, "
                      "[], null, null, null, null, null, null]"),
             "error: trailing characters"},
        });
    // Wraps a scheduler config in an iterative strategy. kind is required and there are twelve
    // positional members. Integers widen for beta_start, mask_token_id is signed while
    // block_length is not, booleans must be literal, and a null boolean is dropped.
    auto scheduler = [](std::string_view body) {
        return strategy("{\"kind\": \"iterative\", \"scheduler_config\": " + std::string(body) + "}");
    };
    run({"pipeline", "strategy", "scheduler_config"},
        {
            {scheduler("{\"kind\": \"ddim\"}"), "{\"kind\":\"ddim\"}"},
            {scheduler("{}"), "error: missing field `kind`"},
            {scheduler("{\"num_train_timesteps\": 1}"), "error: missing field `kind`"},
            {scheduler("{\"kind\": null}"), "error: invalid type: null, expected a string"},
            {scheduler("{\"kind\": \"euler\", \"beta_start\": 1, \"beta_end\": 0.5, \"num_train_timesteps\": 1}"),
             "{\"kind\":\"euler\",\"num_train_timesteps\":1,\"beta_start\":1.0,\"beta_end\":0.5}"},
            {scheduler("{\"kind\": \"m\", \"mask_token_id\": -1, \"use_karras_sigmas\": true, "
                       "\"use_exponential_sigmas\": true, \"beta_schedule\": \"odd\"}"),
             "{\"kind\":\"m\",\"beta_schedule\":\"odd\",\"mask_token_id\":-1,\"use_karras_sigmas\":true,\"use_"
             "exponential_sigmas\":true}"},
            {scheduler("{\"kind\": \"m\", \"mask_token_id\": 1.5}"),
             "error: invalid type: floating point `1.5`, expected i64"},
            {scheduler("{\"kind\": \"m\", \"block_length\": -2}"),
             "error: invalid value: integer `-2`, expected usize"},
            {scheduler("{\"kind\": \"m\", \"use_karras_sigmas\": \"true\"}"),
             "error: invalid type: string \"true\", expected a boolean"},
            {scheduler("{\"kind\": \"m\", \"use_karras_sigmas\": null}"), "{\"kind\":\"m\"}"},
            {scheduler("[\"ddim\", 1]"), "error: invalid length 2, expected struct SchedulerSpec with 12 elements"},
            {scheduler("[\"ddim\", null, null, null, null, null, null, null, null, null, null, null]"),
             "{\"kind\":\"ddim\"}"},
        });
}

// Preprocessing given as {} or [] is empty, and a null image is dropped. An image program defaults
// transforms to an empty list but requires outputs; both short positional forms report length 1.
TEST(Records, ImagePreprocessing) {
    auto image = [](std::string_view program) {
        return doc("preprocessing", "{\"image\": " + std::string(program) + "}");
    };
    // Wraps one transform with an empty outputs list so that only the transform varies.
    auto step = [&](std::string_view transform) {
        return image("{\"transforms\": [" + std::string(transform) + "], \"outputs\": []}");
    };
    run({"preprocessing"},
        {
            {doc("preprocessing", "{}"), "{}"},
            {doc("preprocessing", "[]"), "{}"},
            {image("null"), "{}"},
            {image("{\"outputs\": []}"), "{\"image\":{\"transforms\":[],\"outputs\":[]}}"},
            {image("{\"transforms\": []}"), "error: missing field `outputs`"},
            {image("{\"transforms\": null, \"outputs\": []}"), "error: invalid type: null, expected a sequence"},
            {image("[[]]"), "error: invalid length 1, expected struct ImagePreprocessingProgram with 2 elements"},
            {image("[]"), "error: invalid length 1, expected struct ImagePreprocessingProgram with 2 elements"},
        });
    // A transform needs op, which may be empty, and ignores unknown keys. size is either a whole
    // number or a width and height map, with extra keys ignored and a fixed output order. A float,
    // a negative number, 4294967296, a list, a map lacking height, a map with a repeated width, or
    // a numeric string matches neither form. Other numeric members follow the usual usize and f32
    // rules.
    run({"preprocessing", "image", "transforms"},
        {
            {step("{\"op\": \"resize\"}"), "[{\"op\":\"resize\"}]"},
            {step("{\"comment\": {\"x\": 1}, \"op\": \"\"}"), "[{\"op\":\"\"}]"},
            {step("{\"size\": 4}"), "error: missing field `op`"},
            {step("[\"resize\"]"), "[{\"op\":\"resize\"}]"},
            {step("{\"op\": \"r\", \"size\": 448}"), "[{\"op\":\"r\",\"size\":448}]"},
            {step("{\"op\": \"r\", \"size\": {\"width\": 640, \"height\": 480}}"),
             "[{\"op\":\"r\",\"size\":{\"width\":640,\"height\":480}}]"},
            {step("{\"op\": \"r\", \"size\": {\"height\": 480, \"depth\": 3, \"width\": 640}}"),
             "[{\"op\":\"r\",\"size\":{\"width\":640,\"height\":480}}]"},
            {step("{\"op\": \"r\", \"size\": null}"), "[{\"op\":\"r\"}]"},
            {step("{\"op\": \"r\", \"size\": 448.0}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": -1}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": 4294967296}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": [640, 480]}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": {\"width\": 640}}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": {\"0\": 640, \"1\": 480}}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": {\"width\": 1, \"width\": 2, \"height\": 3}}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"size\": \"224\"}"),
             "error: data did not match any variant of untagged enum ImageSizeSpec"},
            {step("{\"op\": \"r\", \"min_pixels\": -1}"), "error: invalid value: integer `-1`, expected usize"},
            {step("{\"op\": \"r\", \"min_pixels\": 1.5}"), "error: invalid type: floating point `1.5`, expected usize"},
            {step("{\"op\": \"r\", \"scale\": 1, \"mean\": [0, 0.5], \"std\": []}"),
             "[{\"op\":\"r\",\"scale\":1.0,\"mean\":[0.0,0.5],\"std\":[]}]"},
            {step("{\"op\": \"r\", \"mean\": [\"a\"]}"), "error: invalid type: string \"a\", expected f32"},
            {step("{\"op\": \"r\", \"mean\": {}}"), "error: invalid type: map, expected a sequence"},
            {step("{\"op\": \"r\", \"patch_size\": \"14\"}"), "error: invalid type: string \"14\", expected usize"},
        });
    // Output bindings require name and dtype, and name is reported first when both are absent.
    // Positionally they take source, name, content, dtype, pad_value and optional. The first four
    // suffice, three do not, and an empty array reports length 1. A null binding is rejected.
    auto output = [&](std::string_view binding) { return image("{\"outputs\": [" + std::string(binding) + "]}"); };
    run({"preprocessing", "image", "outputs"},
        {
            {output("{\"dtype\": \"f32\"}"), "error: missing field `name`"},
            {output("{\"name\": \"v.pixel_values\", \"content\": \"pixels\"}"), "error: missing field `dtype`"},
            {output("{\"name\": \"v.p\", \"content\": \"c\", \"dtype\": \"float32\"}"),
             "[{\"name\":\"v.p\",\"content\":\"c\",\"dtype\":\"float32\"}]"},
            {output("[]"), "error: invalid length 1, expected struct ImageOutputBinding with 6 elements"},
            {output("[null, \"v.p\", \"c\", \"d\"]"), "[{\"name\":\"v.p\",\"content\":\"c\",\"dtype\":\"d\"}]"},
            {output("[null, \"v.p\", \"c\"]"),
             "error: invalid length 3, expected struct ImageOutputBinding with 6 elements"},
            {output("[\"s\", \"v.p\", \"c\", \"d\", 0, false]"),
             "[{\"source\":\"s\",\"name\":\"v.p\",\"content\":\"c\",\"dtype\":\"d\",\"pad_value\":0.0,\"optional\":"
             "false}]"},
            {output("null"), "error: invalid type: null, expected struct ImageOutputBinding"},
        });
}

// Value-level errors take the position of the enclosing record's end, lists' close attempts included.
TEST(Records, ErrorPositions) {
    const testing::Case cases[] = {
        {"{\"model\": {\"attention\": {}}}", "error: missing field `type` at line 1 column 26"},
        {"{\"model\": {\"attention\": {\n}\n}}", "error: missing field `type` at line 2 column 1"},
        {"{\"model\": {\"runtime_configurable\": [null]}}",
         "error: invalid length 1, expected struct RuntimeConfigurable with 4 elements at line 1 column 41"},
        {"{\"model\": {\"runtime_configurable\": [null, null, null, null, null]}}",
         "error: trailing characters at line 1 column 61"},
        {"{\"kv_cache\": [null, null, null]}",
         "error: invalid length 3, expected struct KvCacheSpec with 4 elements at line 1 column 31"},
        {"{\"kv_cache\": [null, null, null, null, null]}", "error: trailing characters at line 1 column 39"},
        {"{\"tokens\": {\"bos_token_id\": 1, \"bos_token_id\"  : 2}}",
         "error: duplicate field `bos_token_id` at line 1 column 47"},
        {"{\"tokens\": {\"pad_token_id\": -1.5}}",
         "error: invalid type: floating point `-1.5`, expected i64 at line 1 column 32"},
        {"{\"tokens\": {\"eos_token_id\": [1, \"2\"]}}",
         "error: invalid type: string \"2\", expected i64 at line 1 column 35"},
        {"{\"model\": {\"attention\": {\"type\": []}}}",
         "error: invalid type: sequence, expected a string at line 1 column 33"},
        {"{\"model\": {\"io\": {\"kv_ownership\": \"x\"}}}",
         "error: unknown variant `x`, expected `owned` or `shared` at line 1 column 37"},
        {"{\"model\": {\"io\": {\"kv_ownership\": 5}}}", "error: expected value at line 1 column 35"},
        {"{\"model\": {\"io\": {\"kv_ownership\": {\"owned\": null, \"shared\": null}}}}",
         "error: expected value at line 1 column 48"},
        {"{\"model\": {\"io\": {\"optional_inputs\": {\"a\": {\"presence\": \"\", \"absent\": 1}}}}}",
         "error: presence keys must not be empty at line 1 column 58"},
        {"{\"model\": {\"io\": {\"optional_inputs\": {\"a\": {\"absent\": {\"kind\": \"zeros\", \"shape\": [4, -1, "
         "5]}, \"presence\": \"p\"}}}}}",
         "error: tensor dimensions must be non-negative at line 1 column 89"},
        {"{\"preprocessing\": {\"image\": {\"transforms\": [{\"op\": \"r\", \"size\": 1.5}], \"outputs\": []}}}",
         "error: data did not match any variant of untagged enum ImageSizeSpec at line 1 column 68"},
    };
    // Reads the whole document rather than one path, and the expected messages carry the line and
    // column.
    for (const auto& c : cases) EXPECT_EQ(testing::read_json(c.document), c.expected) << c.document;
}

}  // namespace
}  // namespace corvane::metadata
