// Speculator proposer specifications: the search over a model directory and the checks per kind.
#include <gtest/gtest.h>

#include "metadata/document.hpp"
#include "metadata/speculator.hpp"
#include "metadata/writer.hpp"
#include "temp_dir.hpp"

namespace corvane::metadata {
namespace {

using testing::TempDir;

// Reads the given section by making it the value of `speculative` in a whole document and parsing
// that with the JSON document reader. For example, `{"proposal_type": "eagle3"}` is read as
// `{"speculative": {"proposal_type": "eagle3"}}`. A read error is recorded with ADD_FAILURE, which
// does not stop the test. A default-constructed config is then returned, so the remaining table
// rows still run.
SpeculatorConfig config_from(std::string_view json) {
    auto doc = InferenceMetadata::from_json_str("{\"speculative\": " + std::string(json) + "}");
    if (!doc) {
        ADD_FAILURE() << json << ": " << doc.error().to_string();
        return {};
    }
    return *doc->speculative;
}

// The status of a built specification: "SharedKv", "Mtp", "NotYetSupported:<kind>" or "Unknown:<text>".
std::string status_of(const SpeculatorSpec& spec) {
    if (std::holds_alternative<SharedKvProposerSpec>(spec.proposer)) return "SharedKv";
    if (std::holds_alternative<MtpProposerSpec>(spec.proposer)) return "Mtp";
    if (auto* n = std::get_if<NotYetSupported>(&spec.proposer)) {
        // The kind is printed as its enum's integer value, so the table expects numbers: eagle3
        // gives 0, P-EAGLE 1 and dflash 3.
        return "NotYetSupported:" + std::to_string(static_cast<int>(n->kind));
    }
    // Any proposer that is none of the three alternatives above must be the unknown one. std::get
    // throws std::bad_variant_access if the variant holds anything else, and gtest reports that as
    // an error in the calling test.
    return "Unknown:" + std::get<UnknownProposer>(spec.proposer).message;
}

// Builds with the fixed model directory `/models/m` and false as the third argument, which
// ResolvedSpecifications shows is stored as `from_config_json`. Only the status string is
// compared.
std::string build_status(std::string_view json) {
    return status_of(build_speculator_spec("/models/m", config_from(json), false));
}

// Holds the MTP fields up to but not including `hc_mult`. On its own it fails the `hc_mult` check,
// so every use appends one. kMtp is the same with `hc_mult` 1 and passes every MTP check.
const std::string kMtpHead = R"("proposal_type": "mtp", "model": "mtp.onnx", "target_hidden_size": 2048,
    "embedding": {"source": "target_initializer", "name": "embed"}, "lm_head": {"source": "target_initializer", "name": "head"})";
const std::string kMtp = R"("proposal_type": "mtp", "model": "mtp.onnx", "target_hidden_size": 2048, "hc_mult": 1,
    "embedding": {"source": "target_initializer", "name": "embed"}, "lm_head": {"source": "target_initializer", "name": "head"})";
// A shared-KV section with sizes and one binding group but no `model` or `input_embedding`.
// kSharedKv adds both and builds as SharedKv.
const std::string kSharedKvHead = R"("proposal_type": "shared_kv", "backbone_hidden_size": 1024, "vocab_size": 32000,
    "shared_kv": [{"name": "g0", "target_layers": [0]}])";
const std::string kSharedKv = kSharedKvHead + R"(, "model": "assistant.onnx", "input_embedding": "embed.bin")";

// Each row adds the next required field, so the message names the first check that still fails.
// For MTP the order is `model`, `target_hidden_size`, `hc_mult`, `embedding`, its name, `lm_head`,
// its name, then a nonzero token count. An empty MTP `model` and a zero `target_hidden_size` count
// as missing. For shared_kv, an empty `model` and zero sizes pass on to the next check. Top-level
// `logits_output` and `projected_state_output` set empty give the same missing-output-role message
// as empty `io` roles.
TEST(Speculator, StatusByKind) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"proposal_type": "eagle3"})", "NotYetSupported:0"},
        {R"({"proposal_type": "P-EAGLE"})", "NotYetSupported:1"},
        {R"({"proposal_type": "dflash"})", "NotYetSupported:3"},
        {R"({"proposal_type": "medusa"})", "Unknown:medusa"},
        {"{" + kMtp + "}", "Mtp"},
        {R"({"proposal_type": "mtp"})", "Unknown:mtp metadata is missing `model`"},
        {R"({"proposal_type": "mtp", "model": ""})", "Unknown:mtp metadata is missing `model`"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 0})",
         "Unknown:mtp metadata is missing `target_hidden_size`"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 1})",
         "Unknown:mtp metadata is missing `hc_mult`"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 2})",
         "Unknown:mtp metadata is missing `embedding`"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 2,
             "embedding": {"source": "target_initializer", "name": ""}})",
         "Unknown:mtp metadata `embedding.name` must not be empty"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 2,
             "embedding": {"source": "target_initializer", "name": "e"}})",
         "Unknown:mtp metadata is missing `lm_head`"},
        {R"({"proposal_type": "mtp", "model": "m", "target_hidden_size": 1, "hc_mult": 2,
             "embedding": {"source": "target_initializer", "name": "e"}, "lm_head": {"source": "target_initializer", "name": ""}})",
         "Unknown:mtp metadata `lm_head.name` must not be empty"},
        {"{" + kMtp + ", \"num_speculative_tokens\": 0}",
         "Unknown:mtp metadata `num_speculative_tokens` must be greater than zero"},
        {"{" + kMtpHead + ", \"kv_mode\": \"accepted_prefix\", \"target_hidden_layout\": \"BSH\", \"hc_mult\": 4}",
         "Mtp"},
        {"{" + kSharedKv + "}", "SharedKv"},
        {R"({"proposal_type": "shared_kv"})", "Unknown:shared_kv metadata is missing `model`"},
        {R"({"proposal_type": "shared_kv", "model": ""})",
         "Unknown:shared_kv metadata is missing `backbone_hidden_size`"},
        {R"({"proposal_type": "shared_kv", "model": "", "backbone_hidden_size": 0})",
         "Unknown:shared_kv metadata is missing `vocab_size`"},
        {R"({"proposal_type": "shared_kv", "model": "", "backbone_hidden_size": 0, "vocab_size": 0})",
         "Unknown:shared_kv metadata is missing `input_embedding` (target input-token embedding table required to "
         "build the "
         "assistant's inputs_embeds)"},
        {R"({"proposal_type": "shared_kv", "model": "", "backbone_hidden_size": 0, "vocab_size": 0, "input_embedding": "e"})",
         "Unknown:shared_kv metadata declares no `shared_kv` binding groups"},
        {R"({"proposal_type": "shared_kv", "model": "", "backbone_hidden_size": 0, "vocab_size": 0, "input_embedding": "e",
             "shared_kv": [{"name": "a", "target_layers": [1]}, {"name": "b"}]})",
         "Unknown:shared_kv group 'b' lists no `target_layers`"},
        {"{" + kSharedKv + ", \"io\": {\"sequence_source\": \"inputs_embeds\", \"kv_ownership\": \"owned\"}}",
         "Unknown:shared_kv metadata `io.kv_ownership` must be `shared`"},
        {"{" + kSharedKv + ", \"io\": {}}", "Unknown:shared_kv metadata `io.sequence_source` must be `inputs_embeds`"},
        {"{" + kSharedKv + ", \"io\": {\"sequence_source\": \"inputs_embeds\", \"kv_ownership\": \"shared\"}}",
         "Unknown:shared_kv metadata is missing `io.inputs_embeds_input`"},
        {"{" + kSharedKv +
             ", \"io\": {\"sequence_source\": \"inputs_embeds\", \"kv_ownership\": \"shared\", "
             "\"inputs_embeds_input\": \"e\", \"logits_output\": \"\"}}",
         "Unknown:shared_kv metadata must declare at least one output role: `io.logits_output` or `io.hidden_output`"},
        {"{" + kSharedKv + ", \"logits_output\": \"\", \"projected_state_output\": \"\"}",
         "Unknown:shared_kv metadata must declare at least one output role: `io.logits_output` or `io.hidden_output`"},
    };
    // Streaming the JSON after the check names the failing row in the test output.
    for (const auto& [json, expected] : cases) EXPECT_EQ(build_status(json), expected) << json;
}

// Relative MTP file names are joined onto the directory, so `/models/m` and `mtp.onnx` give
// `/models/m/mtp.onnx`. Unset fields take the defaults checked here: 4 speculative tokens, the
// output names `hidden_states`, `mtp_hidden` and `mtp_state`, layout Bshc and KV mode
// ProposalLocal. The third argument true is kept as `from_config_json`, and the verifier block and
// directory pass through unchanged.
TEST(Speculator, ResolvedSpecifications) {
    auto mtp = build_speculator_spec("/models/m",
                                     config_from("{" + kMtp + ", \"verifier\": {\"name_or_path\": \"v\"}}"), true);
    ASSERT_EQ(status_of(mtp), "Mtp");
    const auto& m = std::get<MtpProposerSpec>(mtp.proposer);
    EXPECT_EQ(m.model, "/models/m/mtp.onnx");
    EXPECT_EQ(m.num_speculative_tokens, 4u);
    EXPECT_EQ(m.target_hidden_output, "hidden_states");
    EXPECT_EQ(m.target_hidden_layout, MtpHiddenLayout::Bshc);
    EXPECT_EQ(m.mtp_hidden_output, "mtp_hidden");
    EXPECT_EQ(m.mtp_state_output, "mtp_state");
    EXPECT_EQ(m.kv_mode, MtpKvMode::ProposalLocal);
    EXPECT_EQ(m.embedding_initializer, "embed");
    EXPECT_EQ(m.lm_head_initializer, "head");
    EXPECT_TRUE(mtp.from_config_json);
    EXPECT_EQ(mtp.verifier->name_or_path, "v");
    EXPECT_EQ(mtp.model_dir, "/models/m");

    // An empty shared_kv `model` resolves to the model directory itself. An absolute
    // `input_embedding` is kept as given rather than joined.
    auto shared = build_speculator_spec(
        "/models/m", config_from("{" + kSharedKvHead + ", \"model\": \"\", \"input_embedding\": \"/abs/e.bin\"}"),
        false);
    ASSERT_EQ(status_of(shared), "SharedKv");
    const auto& s = std::get<SharedKvProposerSpec>(shared.proposer);
    EXPECT_EQ(s.model, "/models/m");
    EXPECT_EQ(s.input_embedding, "/abs/e.bin");
    EXPECT_EQ(s.projected_state_output, "projected_state");
    EXPECT_EQ(s.logits_output, "logits");
    // Unset `io` is filled with defaults, and `hidden_output` equals the projected-state output
    // name. The compact dump fixes both the values and their key order.
    EXPECT_EQ(
        to_json_value(s.io).dump(),
        "{\"sequence_source\":\"inputs_embeds\",\"kv_ownership\":\"shared\",\"inputs_embeds_input\":\"inputs_embeds\","
        "\"attention_mask_input\":\"attention_mask\",\"position_ids_input\":\"position_ids\",\"logits_output\":"
        "\"logits\","
        "\"hidden_output\":\"projected_state\",\"optional_inputs\":{}}");

    // An unrecognised type keeps its spelling as written, capital letter included.
    // `tokens_per_step` is accepted as another name for the speculative token count.
    auto other =
        build_speculator_spec("/m", config_from(R"({"proposal_type": "Medusa", "tokens_per_step": 7})"), false);
    EXPECT_EQ(other.proposal_type.other, "Medusa");
    EXPECT_EQ(other.num_speculative_tokens, 7u);
}

// Each case runs in its own temporary directory, and together they fix the search. A section in a
// YAML metadata file wins over the JSON one, and any metadata section wins over `config.json`.
// Files without a section, or that fail to read, are passed over. `from_config_json` records which
// source was used.
TEST(Speculator, SearchOrder) {
    const std::string section = R"({"speculative": {"proposal_type": "eagle3"}})";
    // The extra nested `other` key shows that fields config.json does not know are skipped.
    const std::string config_json = R"({"speculator_config": {"proposal_type": "mtp"}, "other": [[[1]]]})";
    {
        TempDir dir;  // nothing at all
        // With no file at all the result is empty rather than an error.
        EXPECT_FALSE(load_speculator_spec(dir.path()));
    }
    {
        TempDir dir;  // the YAML file has no section; the JSON file's section is used
        dir.write("inference_metadata.yaml", "schema_version: v1\n");
        dir.write("inference_metadata.json", section);
        auto spec = load_speculator_spec(dir.path());
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->proposal_type.kind, ProposalType::Kind::Eagle3);
        EXPECT_FALSE(spec->from_config_json);
    }
    {
        TempDir dir;  // a metadata file that fails to load is passed over; config.json supplies the section
        // This section has no `proposal_type`, so the document fails to read and the search moves
        // on.
        dir.write("inference_metadata.json", R"({"speculative": {"model": "m"}})");
        dir.write("config.json", config_json);
        auto spec = load_speculator_spec(dir.path());
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->proposal_type.kind, ProposalType::Kind::Mtp);
        EXPECT_TRUE(spec->from_config_json);
    }
    {
        TempDir dir;  // a `.yml` section (under either key name) is read and wins over the JSON file
        // Both alternate spellings are exercised at once: the `speculator_config` key, `method`
        // with `shared-kv`, and `tokens_per_step` for the token count.
        dir.write("inference_metadata.yml",
                  "speculator_config:\n  method: shared-kv\n  tokens_per_step: 3\n  model: assistant.onnx\n"
                  "  backbone_hidden_size: 64\n  vocab_size: 100\n  input_embedding: embed.bin\n"
                  "  shared_kv:\n    - {name: g0, target_layers: [0, 1]}\n");
        dir.write("inference_metadata.json", section);
        auto spec = load_speculator_spec(dir.path());
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->proposal_type.kind, ProposalType::Kind::SharedKv);
        EXPECT_EQ(spec->num_speculative_tokens, 3u);
        ASSERT_TRUE(std::holds_alternative<SharedKvProposerSpec>(spec->proposer));
        // Relative file names are joined to the directory in which the search found the section.
        EXPECT_EQ(std::get<SharedKvProposerSpec>(spec->proposer).model, dir.path() / "assistant.onnx");
    }
    {
        TempDir dir;  // a YAML file that fails to load is passed over
        // `method` given as a list cannot be read, so this file is skipped in favour of the JSON
        // one.
        dir.write("inference_metadata.yaml", "speculative: {method: [mtp]}\n");
        dir.write("inference_metadata.json", section);
        EXPECT_EQ(load_speculator_spec(dir.path())->proposal_type.kind, ProposalType::Kind::Eagle3);
    }
    {
        TempDir dir;  // a metadata section wins over config.json
        dir.write("inference_metadata.json", section);
        dir.write("config.json", config_json);
        EXPECT_FALSE(load_speculator_spec(dir.path())->from_config_json);
    }
    // None of these config.json files yields a specification. They are, in turn: text that does
    // not parse, a valid object followed by extra text, a section under the metadata key
    // `speculative` (which config.json does not read), and an explicit null section.
    for (const char* bad :
         {"{", "{} x", R"({"speculative": {"proposal_type": "mtp"}})", "{\"speculator_config\": null}"}) {
        TempDir dir;
        dir.write("config.json", bad);
        EXPECT_FALSE(load_speculator_spec(dir.path())) << bad;
    }
}

// Exercises the config.json reader on its own: the defaults written back for a section, which keys
// it reads, and the error texts with their positions.
TEST(Speculator, ModelConfigReader) {
    auto read = [](std::string_view text) {
        auto c = HuggingFaceModelConfig::from_json_str(text);
        if (!c) return "error: " + c.error().to_string();
        return to_json_value(*c).dump();
    };
    EXPECT_EQ(read("{}"), "{}");
    // A JSON array is read positionally. An empty one or a single null gives an empty config,
    // while a second element is rejected as trailing characters.
    EXPECT_EQ(read("[]"), "{}");
    EXPECT_EQ(read("[null]"), "{}");
    EXPECT_EQ(read("[null, null]"), "error: trailing characters at line 1 column 8");
    // Only `proposal_type` is given here; the count 4 and the empty `shared_kv` list are defaults
    // filled in on reading.
    EXPECT_EQ(read("{\"speculator_config\": {\"proposal_type\": \"mtp\"}}"),
              "{\"speculator_config\":{\"proposal_type\":\"mtp\",\"num_speculative_tokens\":4,\"shared_kv\":[]}}");
    EXPECT_EQ(read("{\"speculator_config\": {}}"), "error: missing field `proposal_type` at line 1 column 24");
    // A repeated key is an error even when the first value is null.
    EXPECT_EQ(read("{\"speculator_config\": null, \"speculator_config\": {}}"),
              "error: duplicate field `speculator_config` at line 1 column 47");
    // A `speculative` key is not read here. The 300 levels of brackets under an unknown key are
    // skipped without reaching any depth limit.
    EXPECT_EQ(read("{\"speculative\": {\"proposal_type\": \"mtp\"}, \"deep\": " + std::string(300, '[') +
                   std::string(300, ']') + "}"),
              "{}");
    EXPECT_EQ(read("true"),
              "error: invalid type: boolean `true`, expected struct HuggingFaceModelConfig at line 1 column 4");
    EXPECT_EQ(read("null"), "error: invalid type: null, expected struct HuggingFaceModelConfig at line 1 column 4");
}

}  // namespace
}  // namespace corvane::metadata
