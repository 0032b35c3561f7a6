// The records read from YAML: keys and their forms, required and optional fields, empty nodes and
// null spellings per record, lists and maps, strategy trees and the image program.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane::metadata {
namespace {

// The value at `path` as canonical JSON, "<absent>", or "error: <path>: <message>" (position left out).
std::string at(std::string_view document, std::initializer_list<std::string_view> path) {
    // testing::read_at is called with the YAML reader, so every row in this file goes through the
    // YAML path and comes back as a single comparable string.
    std::string out = testing::read_at(testing::Reader::Yaml, document, path);
    // rfind with start position 0 can only match at index 0, so this is a prefix test: only error
    // strings are trimmed, and a JSON result that happens to contain " at line " is left whole.
    if (out.rfind("error: ", 0) == 0) {
        if (auto pos = out.rfind(" at line "); pos != std::string::npos) out.resize(pos);
    }
    return out;
}

// One case for run: a whole YAML document and the exact string at() must return for it.
struct Row {
    std::string document;
    std::string expected;
};

// Every row is read at the same path. EXPECT_EQ carries on after a mismatch, so all failing rows
// are reported, and streaming the document names the row that failed.
void run(std::initializer_list<std::string_view> path, std::initializer_list<Row> rows) {
    for (const auto& r : rows) EXPECT_EQ(at(r.document, path), r.expected) << r.document;
}

// The smallest pipeline that passes the required `models` and `strategy.kind` checks. Text
// appended to it must match its indentation: two spaces adds a pipeline field, four spaces adds a
// strategy field.
const std::string kPipeline = "pipeline:\n  models: {}\n  strategy:\n    kind: k\n";

// Rows at the document root: required_capabilities always appears, as [] when it is missing or
// blank, and keeps duplicates. speculator_config is another spelling of speculative, and any pair
// of the two spellings is a duplicate, even when the values are ~. Null, complex and differently
// cased keys are ignored, so key matching is exact.
TEST(YamlRecords, DocumentRootAndKeys) {
    run({}, {
                {"schema_version: v1", "{\"schema_version\":\"v1\",\"required_capabilities\":[]}"},
                {"required_capabilities:", "{\"required_capabilities\":[]}"},
                {"required_capabilities: [a, a]", "{\"required_capabilities\":[\"a\",\"a\"]}"},
                {"required_capabilities: kv_cache",
                 "error: required_capabilities: invalid type: string \"kv_cache\", expected a sequence"},
                {"speculator_config: {method: mtp}",
                 "{\"required_capabilities\":[],\"speculative\":{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":"
                 "4,\"shared_kv\":[]}}"},
                {"speculative: {method: mtp}\nspeculator_config: ~", "error: duplicate field `speculative`"},
                {"speculator_config: ~\nspeculative: ~", "error: duplicate field `speculative`"},
                {"speculative: ~\nspeculative: ~", "error: duplicate field `speculative`"},
                {"~: 1\n?\n: 2\nModel: 3\nTOKENS: {a: [b]}", "{\"required_capabilities\":[]}"},
            });
    // Any scalar style or tag names the key.
    for (std::string_view key : {"model", "'model'", "\"model\"", "!k model", "? model\n"}) {
        // Plain, single-quoted, double-quoted, tagged and explicit `?` keys all resolve to
        // `model`, so the nested vocab_size is found in each form.
        EXPECT_EQ(at(std::string(key) + ": {vocab_size: 3}", {"model", "vocab_size"}), "3") << key;
    }
}

// For the optional generation record, a blank value and ~ both mean absent, while an empty string
// or a list is a type error. A repeated key is rejected even when its first value is null.
TEST(YamlRecords, ModelDescription) {
    run({"generation"},
        {
            {"generation:", "<absent>"},
            {"generation: ~", "<absent>"},
            {"generation: {}", "{}"},
            {"generation: ''", "error: generation: invalid type: string \"\", expected struct GenerationDefaults"},
            {"generation: [true]", "error: generation: invalid type: sequence, expected struct GenerationDefaults"},
            {"generation: ~\ngeneration: {top_k: 1}", "error: duplicate field `generation`"},
        });
    // Every mixture_of_experts field except router. Each line is indented four spaces, so text
    // appended with the same indentation lands inside mixture_of_experts.
    const std::string moe =
        "model:\n  mixture_of_experts:\n    representation: fused\n    routed_expert_count: 8\n"
        "    shared_expert_count: 1\n    experts_per_token: 2\n    expert_intermediate_size: 64\n"
        "    shared_expert_intermediate_size: 64\n    activation: silu\n";
    // Blank is absent for the optional mixture_of_experts field. For the required router, blank
    // reads as an empty map and yields the first missing field, while ~ is a unit-value type
    // error. The missing fields are reported in a fixed order: router, then score_function, then
    // normalize_weights.
    run({"model", "mixture_of_experts"},
        {
            {"model: {mixture_of_experts: {}}", "error: model.mixture_of_experts: missing field `representation`"},
            {"model: {mixture_of_experts: }", "<absent>"},
            {moe, "error: model.mixture_of_experts: missing field `router`"},
            {moe + "    router: {score_function: softmax, selection_method: greedy}",
             "error: model.mixture_of_experts.router: missing field `normalize_weights`"},
            {moe + "    router:", "error: model.mixture_of_experts.router: missing field `score_function`"},
            {moe + "    router: ~",
             "error: model.mixture_of_experts.router: invalid type: unit value, expected struct MoERouterSpec"},
        });
    // kv_cache.dtype must be a list: a blank value gives [], and a lone scalar is not promoted to
    // a list. A kv_cache of ~ is simply dropped from the output.
    run({"model", "runtime_configurable"},
        {
            {"model: {runtime_configurable: {kv_cache: {}}}",
             "error: model.runtime_configurable.kv_cache: missing field `dtype`"},
            {"model: {runtime_configurable: {kv_cache: {dtype: [int8, fp8]}}}",
             "{\"kv_cache\":{\"dtype\":[\"int8\",\"fp8\"]}}"},
            {"model: {runtime_configurable: {kv_cache: {dtype: }}}", "{\"kv_cache\":{\"dtype\":[]}}"},
            {"model: {runtime_configurable: {kv_cache: ~, chunked_prefill: {}}}", "{\"chunked_prefill\":{}}"},
            {"model: {runtime_configurable: {kv_cache: {dtype: int8}}}",
             "error: model.runtime_configurable.kv_cache.dtype: invalid type: string \"int8\", expected a sequence"},
        });
    // A bare `-` list item reads as an empty map and so reports the missing precision, while `- ~`
    // is a unit-value error. For the overrides list itself, ~ drops it and [] keeps it; layer
    // numbers may be negative.
    run({"quantization"},
        {
            {"quantization: {overrides: [{component: c}]}",
             "error: quantization.overrides[0]: missing field `precision`"},
            {"quantization: {overrides: [{precision: int4, layers: [0, 1, -1]}]}",
             "{\"overrides\":[{\"layers\":[0,1,-1],\"precision\":\"int4\"}]}"},
            {"quantization:\n  overrides:\n    -\n", "error: quantization.overrides[0]: missing field `precision`"},
            {"quantization:\n  overrides:\n    - ~\n",
             "error: quantization.overrides[0]: invalid type: unit value, expected struct QuantizationOverride"},
            {"quantization: {overrides: ~}", "{}"},
            {"quantization: {overrides: []}", "{\"overrides\":[]}"},
        });
    // Token ids accept a list for eos and a negative integer for pad, as written.
    run({"tokens"}, {
                        {"tokens: {eos_token_id: [2]}", "{\"eos_token_id\":[2]}"},
                        {"tokens: {pad_token_id: -1}", "{\"pad_token_id\":-1}"},
                    });
    // min_tp_degree is read as usize, so -2 is rejected. min_memory_gb takes a fractional value.
    run({"hardware_requirements"},
        {
            {"hardware_requirements: {min_tp_degree: -2}",
             "error: hardware_requirements.min_tp_degree: invalid type: integer `-2`, expected usize"},
            {"hardware_requirements: {min_tp_degree: 2, min_memory_gb: 0.5}",
             "{\"min_memory_gb\":0.5,\"min_tp_degree\":2}"},
        });
    // A training_format of ~ is dropped, leaving only the formats list.
    run({"structured_output"}, {
                                   {"structured_output: {supported_formats: [json, regex], training_format: ~}",
                                    "{\"supported_formats\":[\"json\",\"regex\"]}"},
                               });
}

// io always carries optional_inputs, as {} when it is not written or is blank, but an explicit ~
// there is rejected as not a map. kv_inputs of ~ is dropped. Stage-pair items report `input`
// missing before `output`.
TEST(YamlRecords, DecoderIoAttentionAndKvCache) {
    run({"model", "io"},
        {
            {"model: {io: {}}", "{\"optional_inputs\":{}}"},
            {"model: {io: }", "<absent>"},
            {"model: {io: {optional_inputs: }}", "{\"optional_inputs\":{}}"},
            {"model: {io: {optional_inputs: ~}}",
             "error: model.io.optional_inputs: invalid type: unit value, expected a map"},
            {"model: {io: {kv_inputs: x}}",
             "error: model.io.kv_inputs: invalid type: string \"x\", expected a sequence"},
            {"model: {io: {kv_inputs: ~, state_pairs: []}}", "{\"state_pairs\":[],\"optional_inputs\":{}}"},
            {"model:\n  io:\n    state_pairs:\n      -\n", "error: model.io.state_pairs[0]: missing field `input`"},
            {"model: {io: {state_pairs: [~]}}",
             "error: model.io.state_pairs[0]: invalid type: unit value, expected struct LoopStatePair"},
            {"model: {io: {state_pairs: [{input: a}]}}", "error: model.io.state_pairs[0]: missing field `output`"},
            {"model: {io: {sequence_source: inputs_embeds, kv_ownership: shared}}",
             "{\"sequence_source\":\"inputs_embeds\",\"kv_ownership\":\"shared\",\"optional_inputs\":{}}"},
        });
    // Wraps flow-map entries as the body of model.io.optional_inputs so each row writes only the
    // inputs themselves.
    auto inputs = [](std::string_view entries) {
        return "model: {io: {optional_inputs: {" + std::string(entries) + "}}}";
    };
    // Inputs come out ordered by name (b is written first, a is printed first), and a repeated
    // name keeps its last record. presence is checked as soon as it is read, so an empty or blank
    // value fails before the absent field is looked at; 7 becomes the string "7". absent.kind
    // accepts only `zeros`.
    run({"model", "io", "optional_inputs"},
        {
            {inputs("b: {presence: x, absent: {kind: zeros, shape: [1]}}, a: {presence: y, absent: {kind: zeros, "
                    "shape: }}"),
             "{\"a\":{\"presence\":\"y\",\"absent\":{\"kind\":\"zeros\",\"shape\":[]}},"
             "\"b\":{\"presence\":\"x\",\"absent\":{\"kind\":\"zeros\",\"shape\":[1]}}}"},
            {inputs("a: {presence: x, absent: {kind: zeros, shape: []}}, a: {presence: z, absent: {kind: zeros, shape: "
                    "[]}}"),
             "{\"a\":{\"presence\":\"z\",\"absent\":{\"kind\":\"zeros\",\"shape\":[]}}}"},
            {inputs("a: {presence: '', presence: x}"),
             "error: model.io.optional_inputs.a: presence keys must not be empty"},
            {inputs("a: {presence: , absent: ~}"),
             "error: model.io.optional_inputs.a: presence keys must not be empty"},
            {inputs("a: {presence: 7, absent: {kind: zeros, shape: [n]}}"),
             "{\"a\":{\"presence\":\"7\",\"absent\":{\"kind\":\"zeros\",\"shape\":[\"n\"]}}}"},
            {inputs("a: {presence: x, absent: }"), "error: model.io.optional_inputs.a.absent: missing field `kind`"},
            {inputs("a: {presence: x, absent: ~}"),
             "error: model.io.optional_inputs.a.absent: invalid type: unit value, expected struct AbsentInputSpec"},
            {inputs("a: "), "error: model.io.optional_inputs.a: missing field `presence`"},
            {inputs("a: ~"),
             "error: model.io.optional_inputs.a: invalid type: unit value, expected struct OptionalInputSpec"},
            {inputs("a: {presence: x}"), "error: model.io.optional_inputs.a: missing field `absent`"},
            {inputs("a: {presence: x, absent: {kind: token_ids, shape: []}}"),
             "error: model.io.optional_inputs.a.absent.kind: unknown variant `token_ids`, expected `zeros`"},
            {inputs("a: {presence: x, absent: {kind: zeros}}"),
             "error: model.io.optional_inputs.a.absent: missing field `shape`"},
            // A repeated input name is read and checked in full before it is replaced.
            {inputs("a: {presence: ''}, a: {presence: x, absent: {kind: zeros, shape: []}}"),
             "error: model.io.optional_inputs.a: presence keys must not be empty"},
        });
    // attention requires `type`, and ~ means absent. key_sequence_lengths may be empty, and its
    // scalar_broadcast has the single variant unit_batch.
    run({"model", "attention"},
        {
            {"model: {attention: {}}", "error: model.attention: missing field `type`"},
            {"model: {attention: ~}", "<absent>"},
            {"model: {attention: {type: gqa, key_sequence_lengths: {}}}",
             "{\"type\":\"gqa\",\"key_sequence_lengths\":{}}"},
            {"model: {attention: {type: gqa, key_sequence_lengths: {scalar_broadcast: unit_batch}}}",
             "{\"type\":\"gqa\",\"key_sequence_lengths\":{\"scalar_broadcast\":\"unit_batch\"}}"},
            {"model: {attention: {type: gqa, key_sequence_lengths: {scalar_broadcast: batch}}}",
             "error: model.attention.key_sequence_lengths.scalar_broadcast: unknown variant `batch`, expected "
             "`unit_batch`"},
        });
    // A blank key tolerance is dropped and blank layers give []. In a blank list item, layers is
    // reported missing before min_precision. 007 stays a string, not an integer, and 1.5 is
    // refused as i32; the error names element 0 of the list.
    run({"kv_cache", "quantization_tolerance"},
        {
            {"kv_cache: {quantization_tolerance: {key: , value: {per_layer: [{min_precision: fp16, layers: }]}}}",
             "{\"value\":{\"per_layer\":[{\"layers\":[],\"min_precision\":\"fp16\"}]}}"},
            {"kv_cache:\n  quantization_tolerance:\n    key:\n      per_layer:\n        -\n",
             "error: kv_cache.quantization_tolerance.key.per_layer[0]: missing field `layers`"},
            {"kv_cache: {quantization_tolerance: {key: {per_layer: [{layers: [1]}]}}}",
             "error: kv_cache.quantization_tolerance.key.per_layer[0]: missing field `min_precision`"},
            {"kv_cache: {quantization_tolerance: {key: {per_layer: [{layers: [007, '5'], min_precision: x}]}}}",
             "error: kv_cache.quantization_tolerance.key.per_layer[0].layers[0]: invalid type: string \"007\", "
             "expected i32"},
            {"kv_cache: {quantization_tolerance: {key: {per_layer: [{layers: [1.5], min_precision: x}]}}}",
             "error: kv_cache.quantization_tolerance.key.per_layer[0].layers[0]: invalid type: floating point `1.5`, "
             "expected i32"},
        });
}

// method and tokens_per_step are other spellings of proposal_type and num_speculative_tokens, and
// writing both spellings is a duplicate. proposal_type is required, and the token count defaults
// to 4. shared_kv is [] when blank but rejected as ~. target_layers must hold non-negative
// integers, and target_hidden_layout matches only the exact `BSH` or `BSHC`.
TEST(YamlRecords, Speculation) {
    run({"speculative"},
        {
            {"speculative: {method: eagle3, tokens_per_step: 3}",
             "{\"proposal_type\":\"eagle3\",\"num_speculative_tokens\":3,\"shared_kv\":[]}"},
            {"speculative: {proposal_type: eagle3, num_speculative_tokens: 3}",
             "{\"proposal_type\":\"eagle3\",\"num_speculative_tokens\":3,\"shared_kv\":[]}"},
            {"speculative: {method: a, proposal_type: b}", "error: speculative: duplicate field `proposal_type`"},
            {"speculative: {method: a, tokens_per_step: 1, num_speculative_tokens: 2}",
             "error: speculative: duplicate field `num_speculative_tokens`"},
            {"speculative: {num_speculative_tokens: 2}", "error: speculative: missing field `proposal_type`"},
            {"speculative: {}", "error: speculative: missing field `proposal_type`"},
            {"speculative: ", "<absent>"},
            {"speculative: {method: x, shared_kv: }",
             "{\"proposal_type\":\"x\",\"num_speculative_tokens\":4,\"shared_kv\":[]}"},
            {"speculative: {method: x, shared_kv: ~}",
             "error: speculative.shared_kv: invalid type: unit value, expected a sequence"},
            {"speculative: {method: x, shared_kv: [{target_layers: [0, 2, 4]}]}",
             "error: speculative.shared_kv[0]: missing field `name`"},
            {"speculative: {method: x, shared_kv: [{name: g, target_layers: }]}",
             "{\"proposal_type\":\"x\",\"num_speculative_tokens\":4,\"shared_kv\":[{\"name\":\"g\",\"target_layers\":[]"
             "}]}"},
            {"speculative: {method: x, shared_kv: [{name: g, target_layers: 1}]}",
             "error: speculative.shared_kv[0].target_layers: invalid type: integer `1`, expected a sequence"},
            {"speculative: {method: x, shared_kv: [{name: g, target_layers: [-1]}]}",
             "error: speculative.shared_kv[0].target_layers[0]: invalid type: integer `-1`, expected usize"},
            {"speculative: {method: x, embedding: {name: n}}", "error: speculative.embedding: missing field `source`"},
            {"speculative: {method: x, embedding: {}}", "error: speculative.embedding: missing field `source`"},
            {"speculative: {method: x, target_hidden_layout: bsh}",
             "error: speculative.target_hidden_layout: unknown variant `bsh`, expected `BSH` or `BSHC`"},
            {"speculative: {method: x, verifier: {name_or_path: m}}",
             "{\"proposal_type\":\"x\",\"num_speculative_tokens\":4,\"verifier\":{\"name_or_path\":\"m\","
             "\"architectures\":[]},"
             "\"shared_kv\":[]}"},
            {"speculative: {method: x, verifier: {architectures: ~}}",
             "error: speculative.verifier.architectures: invalid type: unit value, expected a sequence"},
            {"speculative: [mtp]", "error: speculative: invalid type: sequence, expected struct SpeculatorConfig"},
            {"speculative: {method: [mtp]}", "error: speculative.method: invalid type: sequence, expected a string"},
        });
    // Reads the typed proposal kind straight from from_yaml_str instead of JSON, so a known name
    // and an Other carrying the same text can be told apart.
    auto proposal = [](std::string_view written) {
        auto doc = InferenceMetadata::from_yaml_str("speculative: {method: " + std::string(written) + "}");
        // Any parse failure becomes a bare "error", since only successful reads are compared
        // below.
        if (!doc) return std::string("error");
        const auto& p = doc->speculative->proposal_type;
        // A known kind prints its name(); an Other prints the text exactly as it was written.
        return p.kind == ProposalType::Kind::Other ? "other:" + p.other : std::string(p.name());
    };
    // Case and hyphens do not matter for known names (Eagle-3, P-EAGLE, Shared-KV), and EAGLE
    // alone maps to Eagle3. Unknown text, digits, ~ and a blank value are all kept verbatim as
    // Other, so ~ is not read as null here.
    EXPECT_EQ(proposal("EAGLE"), "Eagle3");
    EXPECT_EQ(proposal("Eagle-3"), "Eagle3");
    EXPECT_EQ(proposal("P-EAGLE"), "PEagle");
    EXPECT_EQ(proposal("MTP"), "Mtp");
    EXPECT_EQ(proposal("Shared-KV"), "SharedKv");
    EXPECT_EQ(proposal("D_Flash"), "other:D_Flash");
    EXPECT_EQ(proposal("3"), "other:3");
    EXPECT_EQ(proposal("~"), "other:~");
    EXPECT_EQ(proposal(""), "other:");

    // A top-level strategy requires kind, and draft requires producer. Empty verify and
    // performance_hints maps are kept in the output instead of being dropped.
    run({"strategy"}, {
                          {"strategy: {}", "error: strategy: missing field `kind`"},
                          {"strategy: {kind: k, draft: {}}", "error: strategy.draft: missing field `producer`"},
                          {"strategy: {kind: k, draft: {producer: p, ngram: {n: 3, min: 1}}}",
                           "{\"kind\":\"k\",\"draft\":{\"producer\":\"p\",\"ngram\":{\"n\":3,\"min\":1}}}"},
                          {"strategy: {kind: k, verify: {}, performance_hints: {}}",
                           "{\"kind\":\"k\",\"verify\":{},\"performance_hints\":{}}"},
                          {"strategy: {kind: k, performance_hints: {expected_acceptance_rate: 0.7}}",
                           "{\"kind\":\"k\",\"performance_hints\":{\"expected_acceptance_rate\":0.7}}"},
                          {"strategy: [k]", "error: strategy: invalid type: sequence, expected struct StrategySpec"},
                      });
}

// models is checked before strategy, so a pipeline with neither reports models. Blank models,
// dataflow and phases give empty values, and stages always appears. For the required strategy,
// blank reads as an empty map and ~ is a unit error. dataflow rejects ~, null and ''. Edge keys
// outside from and to are dropped.
TEST(YamlRecords, PipelineAndStrategies) {
    run({"pipeline"}, {
                          {"pipeline: {strategy: {kind: k}}", "error: pipeline: missing field `models`"},
                          {"pipeline: {models: {}}", "error: pipeline: missing field `strategy`"},
                          {"pipeline: {}", "error: pipeline: missing field `models`"},
                          {"pipeline: ~", "<absent>"},
                          {"pipeline: {models: , strategy: {kind: k}, dataflow: , phases: }",
                           "{\"models\":{},\"dataflow\":[],\"strategy\":{\"kind\":\"k\",\"stages\":[]},\"phases\":{}}"},
                          {"pipeline: {models: {}, strategy: }", "error: pipeline.strategy: missing field `kind`"},
                          {"pipeline: {models: {}, strategy: ~}",
                           "error: pipeline.strategy: invalid type: unit value, expected struct PipelineStrategy"},
                          {"pipeline: {models: {}, strategy: {kind: k}, dataflow: ~}",
                           "error: pipeline.dataflow: invalid type: unit value, expected a sequence"},
                          {"pipeline: {models: {}, strategy: {kind: k}, dataflow: ''}",
                           "error: pipeline.dataflow: invalid type: string \"\", expected a sequence"},
                          {"pipeline: {models: {}, strategy: {kind: k}, dataflow: null}",
                           "error: pipeline.dataflow: invalid type: unit value, expected a sequence"},
                          {"pipeline: {models: {}, strategy: {kind: k}, dataflow: [[a.x, b.y]]}",
                           "error: pipeline.dataflow[0]: invalid type: sequence, expected struct DataflowEdge"},
                          {"pipeline: {models: {}, strategy: {kind: k}, dataflow: [{from: a.x, to: b.y, note: n}]}",
                           "{\"models\":{},\"dataflow\":[{\"from\":\"a.x\",\"to\":\"b.y\"}],\"strategy\":{\"kind\":"
                           "\"k\",\"stages\":[]},\"phases\":{}}"},
                          {"pipeline: {models: {}, strategy: {kind: k, kind: k}}",
                           "error: pipeline.strategy: duplicate field `kind`"},
                      });
    // Components are ordered by name and a repeated name keeps its last record (a2). A blank entry
    // reports filename before type. A component's io is read with the same rules as model.io.
    run({"pipeline", "models"},
        {
            {"pipeline: {strategy: {kind: k}, models: {c: {filename: c, type: t}, a: {filename: a1, type: t}, "
             "a: {filename: a2, type: t}}}",
             "{\"a\":{\"filename\":\"a2\",\"type\":\"t\"},\"c\":{\"filename\":\"c\",\"type\":\"t\"}}"},
            {"pipeline: {strategy: {kind: k}, models: {a: }}", "error: pipeline.models.a: missing field `filename`"},
            {"pipeline: {strategy: {kind: k}, models: {a: ~}}",
             "error: pipeline.models.a: invalid type: unit value, expected struct PipelineComponentSpec"},
            {"pipeline: {strategy: {kind: k}, models: {a: {filename: f}}}",
             "error: pipeline.models.a: missing field `type`"},
            {"pipeline: {strategy: {kind: k}, models: {vision: {filename: f, type: t, io: {kv_inputs: 1}}}}",
             "error: pipeline.models.vision.io.kv_inputs: invalid type: integer `1`, expected a sequence"},
        });
    // Unlike at(), this lambda keeps the position in error text, which the last check below relies
    // on.
    auto kind = [](std::string_view written) {
        auto doc =
            InferenceMetadata::from_yaml_str("pipeline: {models: {}, strategy: {kind: " + std::string(written) + "}}");
        if (!doc) return "error: " + doc.error().to_string();
        const auto& k = doc->pipeline->strategy.kind;
        return k.kind == PipelineStrategyKind::Kind::Other ? "other:" + k.other : std::string(k.name());
    };
    // "diffusion-steps" maps to iterative, but the differently written "Diffusion_Steps" stays
    // Other. A blank kind is an Other with empty text, and a list is a type error whose line and
    // column are kept.
    EXPECT_EQ(kind("diffusion-steps"), "iterative");
    EXPECT_EQ(kind("Diffusion_Steps"), "other:Diffusion_Steps");
    EXPECT_EQ(kind("single-pass"), "single_pass");
    EXPECT_EQ(kind(""), "other:");
    EXPECT_EQ(kind("[a]"),
              "error: pipeline.strategy.kind: invalid type: sequence, expected a string at line 1 column 41");

    // Adds one phase `p` to kPipeline at pipeline indentation and prints its run_on, plus any
    // when_present, with the position trimmed as in at().
    auto phase = [](std::string_view body) {
        auto doc = InferenceMetadata::from_yaml_str(kPipeline + "  phases:\n    p: " + std::string(body) + "\n");
        if (!doc) {
            auto text = doc.error().to_string();
            // When no " at line " is present, rfind returns npos and substr keeps the whole
            // message.
            return "error: " + text.substr(0, text.rfind(" at line "));
        }
        const auto& p = doc->pipeline->phases.at("p");
        std::string run_on =
            p.run_on.kind == RunOn::Kind::Other ? "other:" + p.run_on.other : std::string(p.run_on.name());
        return run_on + (p.when_present ? " when " + *p.when_present : "");
    };
    // "always" maps to every_step, but "Always" stays Other. Blank and ~ run_on become Other text,
    // while a blank when_present is absent. An empty quoted when_present fails the same presence
    // check as optional inputs, and run_on is required.
    EXPECT_EQ(phase("{run_on: always}"), "every_step");
    EXPECT_EQ(phase("{run_on: Always}"), "other:Always");
    EXPECT_EQ(phase("{run_on: }"), "other:");
    EXPECT_EQ(phase("{run_on: ~, when_present: }"), "other:~");
    EXPECT_EQ(phase("{run_on: final_only, when_present: image}"), "final_only when image");
    EXPECT_EQ(phase("{run_on: x, when_present: \"\"}"), "error: pipeline.phases.p: presence keys must not be empty");
    EXPECT_EQ(phase("{when_present: image}"), "error: pipeline.phases.p: missing field `run_on`");
    EXPECT_EQ(phase("{run_on: x, when_present: [a]}"),
              "error: pipeline.phases.p.when_present: invalid type: sequence, expected a string");

    // Opens a stages list at strategy indentation; each row appends items six spaces deep.
    const std::string stages = kPipeline + "    stages:\n";
    // In a stage, a blank or ~ run_on is dropped while on_demand is kept. A nested strategy
    // follows the top-level rules: blank means missing kind, and ~ is a unit error. A bare `-`
    // reports name first, and a stages key with no items gives [].
    run({"pipeline", "strategy", "stages"},
        {
            {stages + "      - {name: a, strategy: {kind: k}}\n      - {name: b, strategy: {kind: k}, run_on: }\n"
                      "      - {name: c, strategy: {kind: k}, run_on: ~}\n      - {name: d, strategy: {kind: k}, "
                      "run_on: on_demand}\n",
             "[{\"name\":\"a\",\"strategy\":{\"kind\":\"k\",\"stages\":[]}},{\"name\":\"b\",\"strategy\":{\"kind\":"
             "\"k\",\"stages\":[]}},"
             "{\"name\":\"c\",\"strategy\":{\"kind\":\"k\",\"stages\":[]}},"
             "{\"name\":\"d\",\"strategy\":{\"kind\":\"k\",\"stages\":[]},\"run_on\":\"on_demand\"}]"},
            {stages + "      - {name: a}\n", "error: pipeline.strategy.stages[0]: missing field `strategy`"},
            {stages + "      - {name: a, strategy: }\n",
             "error: pipeline.strategy.stages[0].strategy: missing field `kind`"},
            {stages + "      - {name: a, strategy: ~}\n",
             "error: pipeline.strategy.stages[0].strategy: invalid type: unit value, expected struct PipelineStrategy"},
            {stages + "      -\n", "error: pipeline.strategy.stages[0]: missing field `name`"},
            {kPipeline + "    stages:\n", "[]"},
        });

    // Puts extra fields into a strategy that already has kind, with models left empty.
    auto strategy = [](std::string_view extra) {
        return "pipeline: {models: {}, strategy: {kind: k, " + std::string(extra) + "}}";
    };
    // outer and inner must be strings. Blank, ~ and null all drop the optional embedder and
    // scheduler records. In timesteps, plain 999 and 1.5e2 become floats, but hex 0x10 is read as
    // integer 16 and refused for f32, while the integer num_steps takes 0x10 as 16.
    // stop_conditions keeps any mix of values.
    run({"pipeline", "strategy"},
        {
            {strategy("outer: d1, inner: d2"), "{\"kind\":\"k\",\"stages\":[],\"outer\":\"d1\",\"inner\":\"d2\"}"},
            {strategy("outer: {a: 1}"), "error: pipeline.strategy.outer: invalid type: map, expected a string"},
            {strategy("scheduler_config: , pre_embedder: ~, prefill_embedder: null"), "{\"kind\":\"k\",\"stages\":[]}"},
            {strategy("scheduler_config: {}"), "error: pipeline.strategy.scheduler_config: missing field `kind`"},
            {strategy("prefill_embedder: {component: c}"),
             "error: pipeline.strategy.prefill_embedder: missing field `prompt_input`"},
            {strategy("pre_embedder: {component: c, frame_codes_input: f}"),
             "{\"kind\":\"k\",\"stages\":[],\"pre_embedder\":{\"component\":\"c\",\"frame_codes_input\":\"f\"}}"},
            {strategy("timesteps: [999, 1.5e2, 0x10]"),
             "error: pipeline.strategy.timesteps[2]: invalid type: integer `16`, expected f32"},
            {strategy("timesteps: [999, 1.5e2]"), "{\"kind\":\"k\",\"timesteps\":[999.0,150.0],\"stages\":[]}"},
            {strategy("stop_conditions: [a, 1, {x: [y]}, true]"),
             "{\"kind\":\"k\",\"stop_conditions\":[\"a\",1,{\"x\":[\"y\"]},true],\"stages\":[]}"},
            {strategy("guidance_scale: 7.5, num_steps: 0x10"),
             "{\"kind\":\"k\",\"num_steps\":16,\"guidance_scale\":7.5,\"stages\":[]}"},
        });
}

// Blank and ~ mean absent for preprocessing. image requires outputs, and transforms defaults to
// []. The `op` key is case-sensitive and may not repeat. `op: null` is kept as the text "null" and
// a blank op as "". Anchored outputs are expanded in place, pad_value -1 prints as -1.0, and `yes`
// is not a boolean.
TEST(YamlRecords, ImagePreprocessingAndVision) {
    run({"preprocessing"},
        {
            {"preprocessing:", "<absent>"},
            {"preprocessing: ~", "<absent>"},
            {"preprocessing: {}", "{}"},
            {"preprocessing: {image: {transforms: []}}", "error: preprocessing.image: missing field `outputs`"},
            {"preprocessing: {image: {outputs: []}}", "{\"image\":{\"transforms\":[],\"outputs\":[]}}"},
            {"preprocessing: {image: {outputs: }}", "{\"image\":{\"transforms\":[],\"outputs\":[]}}"},
            {"preprocessing: {image: {outputs: [], transforms: [{Op: resize}]}}",
             "error: preprocessing.image.transforms[0]: missing field `op`"},
            {"preprocessing: {image: {outputs: [], transforms: [{op: a, op: a}]}}",
             "error: preprocessing.image.transforms[0]: duplicate field `op`"},
            {"preprocessing: {image: {outputs: [], transforms: [~]}}",
             "error: preprocessing.image.transforms[0]: invalid type: unit value, expected struct ImageTransform"},
            {"preprocessing: {image: {outputs: [], transforms: [{op: null}, {op: }]}}",
             "{\"image\":{\"transforms\":[{\"op\":\"null\"},{\"op\":\"\"}],\"outputs\":[]}}"},
            {"preprocessing: {image: {outputs: [{name: n, dtype: d}]}}",
             "error: preprocessing.image.outputs[0]: missing field `content`"},
            {"preprocessing: {image: {outputs: [{source: s}]}}",
             "error: preprocessing.image.outputs[0]: missing field `name`"},
            {"preprocessing: {image: {outputs: [x]}}",
             "error: preprocessing.image.outputs[0]: invalid type: string \"x\", expected struct ImageOutputBinding"},
            {"preprocessing:\n  image:\n    outputs:\n      - &out {name: n, content: c, dtype: d, pad_value: -1}\n    "
             "  - *out\n",
             "{\"image\":{\"transforms\":[],\"outputs\":[{\"name\":\"n\",\"content\":\"c\",\"dtype\":\"d\",\"pad_"
             "value\":-1.0},"
             "{\"name\":\"n\",\"content\":\"c\",\"dtype\":\"d\",\"pad_value\":-1.0}]}}"},
            {"preprocessing: {image: {outputs: [], transforms: [{op: n, mean: [0.5, 1], scale: 1e-3, flatten: yes}]}}",
             "error: preprocessing.image.transforms[0].flatten: invalid type: string \"yes\", expected a boolean"},
        });
    // positions requires input, and rank must be an integer, so ~ is refused there. tensor_rank ~
    // is dropped, and positions ~ means absent.
    const std::string positions = kPipeline + "  positions: ";
    run({"pipeline", "positions"}, {
                                       {positions + "{rank: 3}", "error: pipeline.positions: missing field `input`"},
                                       {positions + "{input: p, rank: 3}", "{\"input\":\"p\",\"rank\":3}"},
                                       {positions + "{input: p, rank: ~}",
                                        "error: pipeline.positions.rank: invalid type: unit value, expected usize"},
                                       {positions + "{input: p, rank: 3, tensor_rank: ~, sections: [1, 2]}",
                                        "{\"input\":\"p\",\"rank\":3,\"sections\":[1,2]}"},
                                       {positions + "~", "<absent>"},
                                   });
    // vision may be empty but not a list. A negative image_token_id is accepted, and `True` reads
    // as the boolean true.
    const std::string vision = kPipeline + "  vision: ";
    run({"pipeline", "vision"},
        {
            {vision + "{}", "{}"},
            {vision + "[1]", "error: pipeline.vision: invalid type: sequence, expected struct PipelineVisionConfig"},
            {vision + "{image_token_id: -5, tokens_per_tile: 256, placeholder_per_image: True}",
             "{\"tokens_per_tile\":256,\"image_token_id\":-5,\"placeholder_per_image\":true}"},
        });
}

}  // namespace
}  // namespace corvane::metadata
