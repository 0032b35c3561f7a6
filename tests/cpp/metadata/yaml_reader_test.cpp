// The YAML reader: document rules, error texts with paths and positions, scalars, null spellings,
// enumerations, free-form values, nesting depth, anchors and aliases, and the full document.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "metadata/yaml_reader.hpp"
#include "metadata/yaml_scalars.hpp"
#include "test_support.hpp"

namespace corvane::metadata {
namespace {

using testing::Case;
using testing::read_at;
using testing::read_yaml;
using testing::Reader;

// The canonical JSON of a document that sets nothing: `required_capabilities` is still written, as
// an empty list.
constexpr std::string_view kEmpty = "{\"required_capabilities\":[]}";

// Reads a fixture from the source tree's data directory in binary mode, so its bytes reach the
// reader unchanged. CORVANE_SOURCE_DIR must be defined by the build.
std::string data_file(std::string_view name) {
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/cpp/metadata/data" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value at `path`: canonical JSON, "<absent>", or "error: <display text>".
std::string yaml_at(std::string_view document, std::initializer_list<std::string_view> path) {
    return read_at(Reader::Yaml, document, path);
}

// Runs each case through the YAML reader and compares the whole result; the document is printed
// with any mismatch.
void expect_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(read_yaml(c.document), c.expected) << c.document;
}

// The YAML fixture and its JSON twin must give the same canonical JSON and compare equal. The MTP
// section must also keep its `accepted_prefix` KV mode.
TEST(YamlReader, FullDocumentReadsLikeItsJsonTwin) {
    auto yaml = read_yaml_metadata(data_file("full.yaml"));
    ASSERT_TRUE(yaml) << yaml.error().to_string();
    auto json = InferenceMetadata::from_json_str(data_file("full.json"));
    ASSERT_TRUE(json) << json.error().to_string();
    EXPECT_EQ(to_json_value(*yaml).dump(), to_json_value(*json).dump());
    EXPECT_TRUE(*yaml == *json);
    EXPECT_EQ(yaml->speculative->proposal_type.kind, ProposalType::Kind::Mtp);
    EXPECT_EQ(yaml->speculative->kv_mode, MtpKvMode::AcceptedPrefix);
}

// An empty stream, comments alone, a bare `---`, `{}` or a lone tag all read as the empty
// document, and `...` may end it with comments after. Anything after the first document gives the
// single multi-document error. That includes an empty second one or unparsable text after `...`. A
// root that is not a record is rejected by its YAML type. The last two rows show that unknown
// keys, matched case-sensitively, are skipped, yet an alias to an undefined anchor inside them is
// still an error.
TEST(YamlReader, DocumentRules) {
    expect_cases({
        {"", kEmpty},
        {"# only a comment\n\n", kEmpty},
        {"---\n", kEmpty},
        {"--- # explicit and empty\n...\n", kEmpty},
        {"{}", kEmpty},
        {"!anything", kEmpty},
        {"schema_version: v1\n...\n", "{\"schema_version\":\"v1\",\"required_capabilities\":[]}"},
        {"schema_version: v1\n...\n# trailing comment\n", "{\"schema_version\":\"v1\",\"required_capabilities\":[]}"},
        {"schema_version: v1\n---\nschema_version: v2\n",
         "error: deserializing from YAML containing more than one document is not supported"},
        {"schema_version: v1\n---\n",
         "error: deserializing from YAML containing more than one document is not supported"},
        {"schema_version: v1\n...\n[",
         "error: deserializing from YAML containing more than one document is not supported"},
        {"hello", "error: invalid type: string \"hello\", expected struct InferenceMetadata"},
        {"\n\nhello", "error: invalid type: string \"hello\", expected struct InferenceMetadata at line 3 column 1"},
        {"'x'", "error: invalid type: string \"x\", expected struct InferenceMetadata"},
        {"''", "error: invalid type: string \"\", expected struct InferenceMetadata"},
        {"12", "error: invalid type: integer `12`, expected struct InferenceMetadata"},
        {"- a\n- b\n", "error: invalid type: sequence, expected struct InferenceMetadata"},
        {"~", "error: invalid type: unit value, expected struct InferenceMetadata"},
        {"Model: 1\nTOKENS: [x]\n<<: {model: 3}\nx: {y: [1, {z: *q}]}\n", "error: unknown anchor at line 4 column 16"},
        {"Model: 1\nTOKENS: [[[[x]]]]\n<<: {model: 3}\nx: {y: [1, {z: q}]}\n", kEmpty},
    });
}

// Parser errors carry the problem's line and column and, where there is one, the construct being
// read with its start. A bad UTF-8 byte is given by byte offset instead. After a complete root, a
// character that cannot start a token still gives the scanner error, while a `]` is reported as a
// second document.
TEST(YamlReader, SyntaxErrors) {
    expect_cases({
        {"a: [1, 2\n",
         "error: did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column "
         "4"},
        {"a:\n\tb: 1\n",
         "error: found character that cannot start any token at line 2 column 1, while scanning for the next token"},
        {"a: \"x\n",
         "error: found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 4"},
        {"a: b: c\n", "error: mapping values are not allowed in this context at line 1 column 5"},
        {"a: \xff\n", "error: invalid leading UTF-8 octet at position 3"},
        // The root was read whole, but the document was cut short after it.
        {"{schema_version: v1}\n`",
         "error: found character that cannot start any token at line 2 column 1, while scanning for the next token"},
        // A syntax error after the first document ended.
        {"{schema_version: v1}\n]",
         "error: deserializing from YAML containing more than one document is not supported"},
    });
}

// Field errors are prefixed with the dotted path of the failing value, with `[n]` for list
// elements, and end with the position of the offending node. A duplicate or missing field is
// placed at the start of the enclosing record. An alias used as a key shows as `?` in the path,
// collection keys are refused, and an alias cannot refer forward. An unknown tagged enum name is
// reported at the enclosing record, and an unknown plain one at the field.
TEST(YamlReader, MessagesCarryPathAndPosition) {
    expect_cases({
        {"pipeline:\n  models: {}\n  strategy: {kind: k}\n  dataflow:\n    - {from: a, to: b}\n    - {from: a, to: b}\n"
         "    - {from: [x], to: b}\n",
         "error: pipeline.dataflow[2].from: invalid type: sequence, expected a string at line 7 column 14"},
        {"generation:\n  top_k: 1\n  top_k: 2\n", "error: generation: duplicate field `top_k` at line 2 column 3"},
        {"pipeline:\n  strategy: {kind: k}\n", "error: pipeline: missing field `models` at line 2 column 3"},
        {"pipeline:\n  strategy: {kind: k}\n  models:\n    vision: {type: t}\n",
         "error: pipeline.models.vision: missing field `filename` at line 4 column 13"},
        {"schema_version: [a]\n",
         "error: schema_version: invalid type: sequence, expected a string at line 1 column 17"},
        {"required_capabilities: ~\n",
         "error: required_capabilities: invalid type: unit value, expected a sequence at line 1 column 24"},
        {"kv_cache: {sensitive_layers: [0x7fffffff, 0x80000000]}",
         "error: kv_cache.sensitive_layers[1]: invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
        {"tokens:\n  pad_token_id: !!null 0\n",
         "error: tokens: invalid value: string \"0\", expected null at line 2 column 3"},
        {"pipeline:\n  models: {}\n  strategy: {kind: k}\n  phases:\n    vision: {run_on: always, when_present: ''}\n",
         "error: pipeline.phases.vision: presence keys must not be empty at line 5 column 13"},
        // An error inside an anchored node points at the anchored text and names the alias's place.
        {"defaults: &d {top_k: -1}\ngeneration: *d\n",
         "error: generation.top_k: invalid type: integer `-1`, expected usize at line 1 column 22"},
        // A key given as an alias: its value's path has a question mark.
        {"k: &k top_k\ngeneration: {*k : x}\n",
         "error: generation.?: invalid type: string \"x\", expected usize at line 2 column 19"},
        {"generation: {? {a: 1} : 2}\n",
         "error: generation: invalid type: map, expected field identifier at line 1 column 16"},
        {"generation: {? [a] : 2}\n",
         "error: generation: invalid type: sequence, expected field identifier at line 1 column 16"},
        {"generation: *nope\n", "error: unknown anchor at line 1 column 13"},
        {"generation: *a\nx: &a {}\n", "error: unknown anchor at line 1 column 13"},
        {"pipeline:\n  models: {? [a] : {}}\n  strategy: {kind: k}\n",
         "error: pipeline.models: invalid type: sequence, expected a string at line 2 column 14"},
        {"speculative: {proposal_type: x, kv_mode: !bogus }\n",
         "error: speculative: unknown variant `bogus`, expected `proposal_local` or `accepted_prefix` at line 1 column "
         "14"},
        {"speculative: {proposal_type: x, kv_mode: bogus}\n",
         "error: speculative.kv_mode: unknown variant `bogus`, expected `proposal_local` or `accepted_prefix` at line "
         "1 column 42"},
    });
}

// Each row is read as the optional `schema_version`, after an `x` entry that anchors a null as `n`
// for the `*n` row. The empty value, `~`, `null`, `Null`, `NULL`, `!!null` on a null spelling and
// an alias of a null leave the field absent. Other casings, quoted text and `!!str` keep a string.
// `!!null` on anything else is an error, and an unknown local tag with no value is the empty
// string. Numbers and booleans keep their text, and a literal block keeps its final newline.
TEST(YamlReader, NullSpellingsOfAnOptionalString) {
    auto version = [](std::string_view written) {
        return yaml_at("x: &n ~\nschema_version: " + std::string(written) + "\n", {"schema_version"});
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "<absent>"},
        {"~", "<absent>"},
        {"null", "<absent>"},
        {"Null", "<absent>"},
        {"NULL", "<absent>"},
        {"nULL", "\"nULL\""},
        {"'null'", "\"null\""},
        {"\"~\"", "\"~\""},
        {"''", "\"\""},
        {"\"\"", "\"\""},
        {"!!null null", "<absent>"},
        {"!!null ~", "<absent>"},
        {"!!null", "error: invalid value: string \"\", expected null"},
        {"!!null 0", "error: invalid value: string \"0\", expected null"},
        {"!!str null", "\"null\""},
        {"*n", "<absent>"},
        {"!local", "\"\""},
        {"12", "\"12\""},
        {"true", "\"true\""},
        {"|\n  two\n  lines", "\"two\\nlines\\n\""},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(version(written), expected) << written;
}

// A record field that is empty or `~` is absent, while `{}` or a bare tag gives a present, empty
// record. A null field inside is dropped, but an empty list is kept. A scalar where a list or
// record is expected is an error at that value's position.
TEST(YamlReader, OptionalRecordsAndLists) {
    auto tokens = [](std::string_view written) {
        return yaml_at("tokens: " + std::string(written) + "\n", {"tokens"});
    };
    EXPECT_EQ(tokens(""), "<absent>");
    EXPECT_EQ(tokens("~"), "<absent>");
    EXPECT_EQ(tokens("{}"), "{}");
    EXPECT_EQ(tokens("!x"), "{}");
    EXPECT_EQ(tokens("{eos_token_id: ~}"), "{}");
    EXPECT_EQ(tokens("{eos_token_id: [2, 3]}"), "{\"eos_token_id\":[2,3]}");
    EXPECT_EQ(tokens("{eos_token_id: []}"), "{\"eos_token_id\":[]}");
    EXPECT_EQ(tokens("{eos_token_id: 2}"),
              "error: tokens.eos_token_id: invalid type: integer `2`, expected a sequence at line 1 column 24");
    EXPECT_EQ(tokens("''"),
              "error: tokens: invalid type: string \"\", expected struct SpecialTokens at line 1 column 9");

    auto kv = [](std::string_view written) {
        return yaml_at(
            "pipeline:\n  models: {}\n  strategy:\n    kind: k\n    kv_cache: " + std::string(written) + "\n",
            {"pipeline", "strategy", "kv_cache"});
    };
    // `kv_cache` under a strategy keeps a quoted `null` as the string and `[]` as an empty list;
    // plain `null` leaves it absent.
    EXPECT_EQ(kv("null"), "<absent>");
    EXPECT_EQ(kv("\"null\""), "\"null\"");
    EXPECT_EQ(kv("[]"), "[]");
}

// A name-only enumeration value may be written plain, quoted, as a local tag, after the
// non-specific `!`, as a tag on a null, or with `!!str`. A tag must be followed by nothing or a
// null; text, a record or a list there is an error. Names are case-sensitive. An unknown tagged
// name is reported at the enclosing record's path and position, and an unknown plain name at the
// field.
TEST(YamlReader, UnitEnumerations) {
    auto kv_mode = [](std::string_view written) {
        return yaml_at("speculative:\n  proposal_type: mtp\n  kv_mode: " + std::string(written) + "\n",
                       {"speculative", "kv_mode"});
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"accepted_prefix", "\"accepted_prefix\""},
        {"'accepted_prefix'", "\"accepted_prefix\""},
        {"!accepted_prefix", "\"accepted_prefix\""},
        {"!accepted_prefix ~", "\"accepted_prefix\""},
        {"!accepted_prefix null", "\"accepted_prefix\""},
        {"! accepted_prefix", "\"accepted_prefix\""},
        {"!!str accepted_prefix", "\"accepted_prefix\""},
        {"", "<absent>"},
        {"!accepted_prefix x",
         "error: speculative.kv_mode: invalid value: string \"x\", expected null at line 3 column 12"},
        {"!accepted_prefix ''",
         "error: speculative.kv_mode: invalid value: string \"\", expected null at line 3 column 12"},
        {"!accepted_prefix {}", "error: speculative.kv_mode: invalid type: map, expected unit at line 3 column 12"},
        {"[accepted_prefix]",
         "error: speculative.kv_mode: invalid type: sequence, expected a YAML tag starting with '!' at line 3 column "
         "12"},
        {"Accepted_Prefix",
         "error: speculative.kv_mode: unknown variant `Accepted_Prefix`, expected `proposal_local` or "
         "`accepted_prefix` "
         "at line 3 column 12"},
        {"!Accepted_Prefix",
         "error: speculative: unknown variant `Accepted_Prefix`, expected `proposal_local` or `accepted_prefix` at "
         "line 2 "
         "column 3"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(kv_mode(written), expected) << written;

    // The same rules hold inside nested records; `!shared` followed by a space still reads as the
    // name.
    auto ownership = [](std::string_view written) {
        return yaml_at("model: {io: {kv_ownership: " + std::string(written) + "}}\n", {"model", "io", "kv_ownership"});
    };
    EXPECT_EQ(ownership("shared"), "\"shared\"");
    EXPECT_EQ(ownership("\"shared\""), "\"shared\"");
    EXPECT_EQ(ownership("!shared "), "\"shared\"");
    EXPECT_EQ(ownership("Owned"),
              "error: model.io.kv_ownership: unknown variant `Owned`, expected `owned` or `shared` "
              "at line 1 column 28");

    // Required one-name enumerations have no null form: a tilde is the name "~".
    auto source = [](std::string_view written) {
        return yaml_at(
            "speculative: {proposal_type: mtp, embedding: {name: e, source: " + std::string(written) + "}}\n",
            {"speculative", "embedding", "source"});
    };
    EXPECT_EQ(source("target_initializer"), "\"target_initializer\"");
    EXPECT_EQ(source("~"),
              "error: speculative.embedding.source: unknown variant `~`, expected `target_initializer` at "
              "line 1 column 64");
    EXPECT_EQ(source("file"),
              "error: speculative.embedding.source: unknown variant `file`, expected `target_initializer` "
              "at line 1 column 64");
    // With no value at all, the name is the empty string, and the error shows it as an empty pair
    // of backticks.
    EXPECT_EQ(
        yaml_at("speculative: {proposal_type: mtp, embedding: {name: e, source: }}\n", {"speculative"}),
        "error: speculative.embedding.source: unknown variant ``, expected `target_initializer` at line 1 column 64");
}

// Integer fields accept `0x`, `0o` and `0b` prefixes and a leading `+`, up to 18446744073709551615
// for usize. Leading zeros, quoted text, negatives, floats, misplaced signs and values past that
// are refused, each message naming how the scalar was taken. Column 21 is where the value starts,
// since `generation: {top_k: ` is 20 characters long.
TEST(YamlReader, Scalars) {
    auto top_k = [](std::string_view v) {
        return yaml_at("generation: {top_k: " + std::string(v) + "}", {"generation", "top_k"});
    };
    auto usize_error = [](std::string_view found) {
        return "error: generation.top_k: invalid type: " + std::string(found) + ", expected usize at line 1 column 21";
    };
    EXPECT_EQ(top_k("0x10"), "16");
    EXPECT_EQ(top_k("0o17"), "15");
    EXPECT_EQ(top_k("0b101"), "5");
    EXPECT_EQ(top_k("+7"), "7");
    EXPECT_EQ(top_k("0"), "0");
    EXPECT_EQ(top_k("18446744073709551615"), "18446744073709551615");
    EXPECT_EQ(top_k("!!str 5"), "5");
    EXPECT_EQ(yaml_at("generation:\n  top_k: !!int |-\n    5\n", {"generation", "top_k"}), "5");
    EXPECT_EQ(top_k("007"), usize_error("string \"007\""));
    EXPECT_EQ(top_k("'5'"), usize_error("string \"5\""));
    EXPECT_EQ(top_k("-1"), usize_error("integer `-1`"));
    EXPECT_EQ(top_k("4.0"), usize_error("floating point `4.0`"));
    EXPECT_EQ(top_k("+-5"), usize_error("string \"+-5\""));
    EXPECT_EQ(top_k("0x-5"), usize_error("string \"0x-5\""));
    EXPECT_EQ(top_k("18446744073709551616"), usize_error("integer `18446744073709551616` as u128"));
    EXPECT_EQ(top_k("!!int \"5\""), usize_error("integer `5`"));
    EXPECT_EQ(top_k("!!int x"),
              "error: generation.top_k: invalid value: string \"x\", expected an integer at line 1 column 21");
    // Null is not a number. The error path spells the key as written, so the `tokens_per_step`
    // alias appears in it.
    EXPECT_EQ(
        yaml_at("speculative: {proposal_type: mtp, num_speculative_tokens: ~}", {}),
        "error: speculative.num_speculative_tokens: invalid type: unit value, expected usize at line 1 column 59");
    EXPECT_EQ(
        yaml_at("speculative: {proposal_type: mtp, tokens_per_step: }", {"speculative", "num_speculative_tokens"}),
        "error: speculative.tokens_per_step: invalid type: unit value, expected usize at line 1 column 52");

    // i64 fields accept a minus sign, also before a hex prefix, down to the minimum value.
    // 9223372036854775808 is one past the maximum and is refused.
    auto pad = [](std::string_view v) {
        return yaml_at("tokens: {pad_token_id: " + std::string(v) + "}", {"tokens", "pad_token_id"});
    };
    EXPECT_EQ(pad("-1"), "-1");
    EXPECT_EQ(pad("-0x10"), "-16");
    EXPECT_EQ(pad("-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(
        pad("9223372036854775808"),
        "error: tokens.pad_token_id: invalid type: integer `9223372036854775808`, expected i64 at line 1 column 24");
    EXPECT_EQ(pad("1.5"),
              "error: tokens.pad_token_id: invalid type: floating point `1.5`, expected i64 at line 1 column 24");

    // i32 elements are bounded the same way: `-0x80000000` is exactly the minimum, while
    // -2147483649 is one below it.
    auto layers = [](std::string_view v) {
        return yaml_at("kv_cache: {sensitive_layers: [" + std::string(v) + "]}", {"kv_cache", "sensitive_layers"});
    };
    EXPECT_EQ(layers("0x7fffffff, -0x80000000"), "[2147483647,-2147483648]");
    EXPECT_EQ(
        layers("-2147483649"),
        "error: kv_cache.sensitive_layers[0]: invalid value: integer `-2147483649`, expected i32 at line 1 column 31");
    EXPECT_EQ(layers("a"),
              "error: kv_cache.sensitive_layers[0]: invalid type: string \"a\", expected i32 at line 1 column 31");

    // float_text prints the stored f32, so whole numbers show a `.0`. A leading zero is fine for
    // floats, and values too small underflow to 0.0. 1e39, above the f32 range, becomes infinity,
    // but 1e999 is not read as a number at all. Infinity and NaN need the dotted YAML spellings,
    // and a hex integer is not accepted as a float.
    auto temperature = [](std::string_view v) {
        auto doc = InferenceMetadata::from_yaml_str("generation: {temperature: " + std::string(v) + "}");
        if (!doc) return std::string("error: ") + doc.error().to_string();
        return read_text::float_text(*doc->generation->temperature);
    };
    EXPECT_EQ(temperature("1"), "1.0");
    EXPECT_EQ(temperature("007"), "7.0");
    EXPECT_EQ(temperature("+1.5"), "1.5");
    EXPECT_EQ(temperature("-.5"), "-0.5");
    EXPECT_EQ(temperature("1."), "1.0");
    EXPECT_EQ(temperature("1e-999"), "0.0");
    EXPECT_EQ(temperature(".inf"), "inf");
    EXPECT_EQ(temperature("-.Inf"), "-inf");
    EXPECT_EQ(temperature(".NaN"), "NaN");
    EXPECT_EQ(temperature("1e39"), "inf");
    EXPECT_EQ(temperature("1e999"),
              "error: generation.temperature: invalid type: string \"1e999\", expected f32 at line 1 column 27");
    EXPECT_EQ(temperature("inf"),
              "error: generation.temperature: invalid type: string \"inf\", expected f32 at line 1 column 27");
    EXPECT_EQ(temperature("0x10"),
              "error: generation.temperature: invalid type: integer `16`, expected f32 at line 1 column 27");
    // A block scalar is plain text, so it reads as a float only with the `!!float` tag.
    EXPECT_EQ(yaml_at("generation:\n  temperature: !!float |-\n    2.5\n", {"generation", "temperature"}), "2.5");
    EXPECT_EQ(yaml_at("generation:\n  temperature: |-\n    2.5\n", {"generation"}),
              "error: generation.temperature: invalid type: string \"2.5\", expected f32 at line 2 column 16");

    // `True` and `FALSE` read as booleans. `yes` and quoted text stay strings and are refused, and
    // `!!bool` on other text is an invalid value.
    auto sample = [](std::string_view v) {
        return yaml_at("generation: {do_sample: " + std::string(v) + "}", {"generation", "do_sample"});
    };
    EXPECT_EQ(sample("True"), "true");
    EXPECT_EQ(sample("FALSE"), "false");
    EXPECT_EQ(sample("yes"),
              "error: generation.do_sample: invalid type: string \"yes\", expected a boolean at line 1 column 25");
    EXPECT_EQ(sample("'true'"),
              "error: generation.do_sample: invalid type: string \"true\", expected a boolean at line 1 column 25");
    EXPECT_EQ(sample("!!bool x"),
              "error: generation.do_sample: invalid value: string \"x\", expected a boolean at line 1 column 25");

    // Any scalar is a string, as written; a required string with no value is the empty string.
    EXPECT_EQ(yaml_at("strategy: {kind: 12}", {"strategy", "kind"}), "\"12\"");
    EXPECT_EQ(yaml_at("strategy: {kind: }", {"strategy", "kind"}), "\"\"");
    // The `\t` escape in double quotes is decoded to a tab, which the JSON dump writes back as
    // `\t`.
    EXPECT_EQ(yaml_at("strategy: {kind: \"a\\tb\"}", {"strategy", "kind"}), "\"a\\tb\"");
}

// Free-form values become JSON. A null is absent at the top but kept inside collections, NaN and
// infinities become null, `-0` becomes 0, and `007` stays a string. Floats keep a `.0`, so `1e2`
// is 100.0, and the tags `!!float`, `!!str` and `!` steer the type. A repeated key keeps the last
// value at the first key's place. A custom tag is refused, and `!!null` on text is reported at the
// enclosing record.
TEST(YamlReader, FreeFormValues) {
    auto ngram = [](std::string_view v) {
        return yaml_at("strategy: {kind: k, draft: {producer: p, ngram: " + std::string(v) + "}}",
                       {"strategy", "draft", "ngram"});
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"~", "<absent>"},
        {"\"null\"", "\"null\""},
        {".nan", "null"},
        {"-.inf", "null"},
        {"1.0", "1.0"},
        {"1", "1"},
        {"-1", "-1"},
        {"-0", "0"},
        {"0x10", "16"},
        {"007", "\"007\""},
        {"1e2", "100.0"},
        {"True", "true"},
        {"'1'", "\"1\""},
        {"!!float 1", "1.0"},
        {"!!str 1", "\"1\""},
        {"! 1", "\"1\""},
        {"1234567890123456789012345678901234567890", "1234567890123456800000000000000000000000.0"},
        {"[1, [2, {x: ~}], \"s\", ]", "[1,[2,{\"x\":null}],\"s\"]"},
        {"{b: 1, a: 2, b: 3}", "{\"b\":3,\"a\":2}"},
        {"{1: a, ~: b, [x]: c}",
         "error: strategy.draft.ngram: invalid type: sequence, expected a string at line 1 column 62"},
        {"{[x]: c}", "error: strategy.draft.ngram: invalid type: sequence, expected a string key at line 1 column 50"},
        {"!!int x",
         "error: strategy.draft.ngram: invalid value: string \"x\", expected an integer at line 1 column 49"},
        {"!!null x", "error: strategy.draft: invalid value: string \"x\", expected null at line 1 column 28"},
        {"!foo 1",
         "error: strategy.draft.ngram: invalid type: enum, expected any valid JSON value at line 1 column 49"},
        {"[!foo {}]",
         "error: strategy.draft.ngram[0]: invalid type: enum, expected any valid JSON value at line 1 column 50"},
        {"123456789012345678901", "error: strategy.draft.ngram: JSON number out of range at line 1 column 49"},
        {"{a: [-123456789012345678901]}",
         "error: strategy.draft.ngram.a[0]: JSON number out of range at line 1 column 54"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(ngram(written), expected) << written;

    // Elements of a list of free-form values are never absent.
    EXPECT_EQ(yaml_at("pipeline: {models: {}, strategy: {kind: k, stop_conditions: [~, '', {}]}}",
                      {"pipeline", "strategy", "stop_conditions"}),
              "[null,\"\",{}]");
}

// `size` is an untagged choice between an integer and a record with `width` and `height`. Extra
// keys are ignored, integer keys 0 and 1 stand for width and height, and null or an empty value
// leaves `size` out. Every value in the bad list fails all variants, and that one message is
// placed at the transform record rather than at `size`. A tagged value, and a width past the
// 64-bit range, fail earlier with their own messages at the value.
TEST(YamlReader, UntaggedValues) {
    auto size = [](std::string_view v) {
        return yaml_at(
            "preprocessing:\n  image:\n    outputs: []\n    transforms:\n      - op: resize\n        size: " +
                std::string(v) + "\n",
            {"preprocessing", "image", "transforms"});
    };
    const std::string mismatch =
        "error: preprocessing.image.transforms[0]: data did not match any variant of untagged enum ImageSizeSpec at "
        "line 5 "
        "column 9";
    EXPECT_EQ(size("448"), "[{\"op\":\"resize\",\"size\":448}]");
    EXPECT_EQ(size("!!int 448"), "[{\"op\":\"resize\",\"size\":448}]");
    EXPECT_EQ(size("{width: 640, height: 480, depth: 3}"),
              "[{\"op\":\"resize\",\"size\":{\"width\":640,\"height\":480}}]");
    EXPECT_EQ(size("{0: 640, 1: 480, 2: 1}"), "[{\"op\":\"resize\",\"size\":{\"width\":640,\"height\":480}}]");
    EXPECT_EQ(size("null"), "[{\"op\":\"resize\"}]");
    EXPECT_EQ(size(""), "[{\"op\":\"resize\"}]");
    for (std::string_view bad :
         {"'448'", "448.0", "-1", "4294967296", "[640, 480]", "{width: 640}", "true", "{width: 1, width: 2, height: 3}",
          "{'0': 1, '1': 2}", "{true: 1, width: 2, height: 3}", "{-1: 1, width: 2, height: 3}", "!!str 448"}) {
        EXPECT_EQ(size(bad), mismatch) << bad;
    }
    EXPECT_EQ(size("!px 448"),
              "error: preprocessing.image.transforms[0].size: untagged and internally tagged enums do not support enum "
              "input at line 6 column 15");
    EXPECT_EQ(
        size("{width: 18446744073709551616}"),
        "error: preprocessing.image.transforms[0].size.width: invalid type: integer `18446744073709551616` as u128, "
        "expected any value at line 6 column 23");

    // A zeros input's shape is a list of non-negative integers or non-empty symbol strings, and a
    // quoted number stays a symbol; an empty value is the empty list. Other element types fall
    // through every variant, while a bare scalar is refused as not being a list.
    auto shape = [](std::string_view v) {
        return yaml_at(
            "model:\n  io:\n    optional_inputs:\n      x:\n        presence: p\n        absent:\n          kind: "
            "zeros\n"
            "          shape: " +
                std::string(v) + "\n",
            {"model", "io", "optional_inputs", "x", "absent", "shape"});
    };
    EXPECT_EQ(shape("[4, batch, '4']"), "[4,\"batch\",\"4\"]");
    EXPECT_EQ(shape(""), "[]");
    EXPECT_EQ(
        shape("[-1]"),
        "error: model.io.optional_inputs.x.absent.shape: tensor dimensions must be non-negative at line 8 column 18");
    EXPECT_EQ(shape("['']"),
              "error: model.io.optional_inputs.x.absent.shape: tensor symbols must not be empty at line 8 column 18");
    for (std::string_view bad : {"[4.0]", "[true]", "[~]", "[9223372036854775808]", "[[1]]"}) {
        EXPECT_EQ(shape(bad),
                  "error: model.io.optional_inputs.x.absent.shape: data did not match any variant of untagged enum "
                  "Representation at line 8 column 18")
            << bad;
    }
    EXPECT_EQ(
        shape("4"),
        "error: model.io.optional_inputs.x.absent.shape: invalid type: integer `4`, expected a sequence at line 8 "
        "column 18");
}

// A free-form value nested `levels` deep under the root, `strategy` and `draft` records.
std::string nested_ngram(int levels) {
    // With `levels` brackets, the value sits `levels + 3` collections deep.
    return "strategy: {kind: k, draft: {producer: p, ngram: " + std::string(levels, '[') + std::string(levels, ']') +
           "}}";
}

// A pipeline whose strategy nests `count` strategies through stages.
std::string nested_strategies(int count) {
    // Each extra strategy adds three collections: the `stages` list, the stage record and its
    // `strategy` record. Together with the root, `pipeline` and outer strategy records, `count`
    // strategies nest 3 * count collections.
    std::string strategy = "{kind: k}";
    for (int i = 1; i < count; ++i) strategy = "{kind: k, stages: [{name: s, strategy: " + strategy + "}]}";
    return "pipeline: {models: {}, strategy: " + strategy + "}";
}

// Both builders meet the same limit of 128 nested collections. 125 brackets make 128 and read,
// while 126 make 129 and fail. 42 strategies make 126 and read, while 43 make 129 and fail.
TEST(YamlReader, NestingDepth) {
    EXPECT_EQ(read_yaml(nested_ngram(125)).rfind("{", 0), 0u);
    // The 126th bracket is the 129th collection, counting the root, `strategy` and `draft`.
    const std::size_t prefix = std::string("strategy: {kind: k, draft: {producer: p, ngram: ").size();
    // The error points at the 126th `[`. The first bracket is in column prefix + 1, so the 126th
    // is in column prefix + 126.
    EXPECT_EQ(read_yaml(nested_ngram(126)),
              "error: recursion limit exceeded at line 1 column " + std::to_string(prefix + 126));

    EXPECT_EQ(read_yaml(nested_strategies(42)).rfind("{", 0), 0u);
    auto deeper = read_yaml(nested_strategies(43));
    EXPECT_EQ(deeper.rfind("error: recursion limit exceeded at line 1 column ", 0), 0u) << deeper;

    // Skipped values use no depth; block collections count the same as flow ones.
    EXPECT_EQ(read_yaml("unknown: " + std::string(1000, '[') + std::string(1000, ']') + "\n"), kEmpty);
    std::string block = "strategy:\n  kind: k\n  draft:\n    producer: p\n    ngram:\n";
    for (int i = 0; i < 126; ++i) block += std::string(6 + 2 * i, ' ') + "-\n";
    EXPECT_EQ(read_yaml(block).rfind("error: recursion limit exceeded at line 131 column ", 0), 0u) << read_yaml(block);
}

// Aliases replay their anchored node. A record is read again as a copy, an aliased scalar used as
// a key matches as that scalar, and reusing an anchor name redirects the aliases after it.
TEST(YamlReader, AnchorsAndAliases) {
    // An anchored record reused through an alias reads as a copy.
    EXPECT_EQ(yaml_at("defaults: &g {top_k: 3, do_sample: true}\ngeneration: *g\n", {"generation"}),
              "{\"do_sample\":true,\"top_k\":3}");
    // A key written as an alias of a scalar matches like that scalar.
    EXPECT_EQ(yaml_at("k: &k top_k\ngeneration: {*k : 3}\n", {"generation"}), "{\"top_k\":3}");
    // A later anchor of the same name takes over for the aliases after it.
    EXPECT_EQ(yaml_at("a: &v one\nb: &v two\nschema_version: *v\n", {"schema_version"}), "\"two\"");
    // An anchored strategy in two stages reads as two copies.
    auto two = InferenceMetadata::from_yaml_str(
        "pipeline:\n  models: {}\n  strategy:\n    kind: composite\n    stages:\n"
        "      - {name: a, strategy: &s {kind: autoregressive, max_tokens: 4}}\n      - {name: b, strategy: *s}\n");
    ASSERT_TRUE(two) << two.error().to_string();
    const auto& stages = two->pipeline->strategy.stages;
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_TRUE(*stages[0].strategy == *stages[1].strategy);
    EXPECT_EQ(stages[1].strategy->max_tokens, 4u);
    // The merge key merges nothing.
    EXPECT_EQ(yaml_at("base: &b {top_k: 1}\ngeneration:\n  <<: *b\n  top_p: 0.5\n", {"generation"}), "{\"top_p\":0.5}");
    // An alias inside its own anchored node recurses until the depth limit.
    EXPECT_EQ(read_yaml("a: &a [*a]\nstrategy: {kind: k, draft: {producer: p, ngram: *a}}\n"),
              "error: recursion limit exceeded at line 1 column 4");
}

// Nine lists of nine each refer to the list before, so `l8` expands to 9^9 = 387,420,489 scalars.
// Under an unknown key it is skipped without expanding, but read as a free-form value it stops at
// the repetition limit. 200 aliases of a 100,000-byte scalar would replay 20,000,000 bytes and
// also stop, while 50 of them (5,000,000 bytes) read.
TEST(YamlReader, AliasExpansionIsBounded) {
    // Nine levels of nine-fold aliases: about 387 million nodes if expanded.
    std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*l" + std::to_string(i - 1);
        laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int k = 0; k < 9; ++k) laughs += (k ? ", " : "") + prev;
        laughs += "]\n";
    }
    EXPECT_EQ(read_yaml(laughs), kEmpty);  // unknown keys are skipped, aliases and all
    EXPECT_EQ(read_yaml(laughs + "strategy: {kind: k, draft: {producer: p, ngram: *l8}}\n"),
              "error: repetition limit exceeded");
    // Few aliases of a large scalar: the bytes replayed are bounded as well.
    std::string big = "big: &b " + std::string(100000, 'x') + "\nrequired_capabilities: [";
    for (int k = 0; k < 200; ++k) big += (k ? ", " : "") + std::string("*b");
    EXPECT_EQ(read_yaml(big + "]\n"), "error: repetition limit exceeded");
    // Keeps the first 50 aliases. Past the `[`, the first `*b` takes 2 characters and each later
    // `, *b` takes 4, so 50 take 4 * 50 - 2 = 198.
    auto fifty = InferenceMetadata::from_yaml_str(big.substr(0, big.find('[') + 1 + 4 * 50 - 2) + "]\n");
    ASSERT_TRUE(fifty) << fifty.error().to_string();
    EXPECT_EQ(fifty->required_capabilities.size(), 50u);
}

}  // namespace
}  // namespace corvane::metadata

namespace corvane::metadata {
namespace {

// parse_unsigned takes an optional `+` and lowercase prefixes (`0X10` is refused) with hex digits
// in either case. It refuses empty text, a bare sign, a minus even on zero, leading zeros,
// underscores, spaces and overflow. parse_signed puts the sign before the prefix and holds to the
// i64 range in hex as well. parse_float needs a digit before any exponent and digits after it,
// takes NaN only dotted and unsigned, and refuses hex floats and suffixes.
TEST(YamlScalars, NumberSpellings) {
    using namespace yaml_scalar;
    EXPECT_EQ(parse_unsigned("0xFf"), 255u);
    EXPECT_EQ(parse_unsigned("+0b11"), 3u);
    for (std::string_view no :
         {"", "+", "-0", "0x", "0X10", "0x+1", "++1", "01", "1_000", " 1", "18446744073709551616"}) {
        EXPECT_FALSE(parse_unsigned(no)) << no;
    }
    EXPECT_EQ(parse_signed("-0o17"), -15);
    EXPECT_EQ(parse_signed("-0"), 0);
    EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
    for (std::string_view no :
         {"-", "+-1", "-+1", "--1", "-01", "-0x-1", "0x8000000000000000", "9223372036854775808"}) {
        EXPECT_FALSE(parse_signed(no)) << no;
    }
    EXPECT_EQ(parse_float("1.e5"), 100000.0);
    EXPECT_EQ(parse_float("+.5"), 0.5);
    EXPECT_EQ(parse_float("-0.0"), 0.0);
    EXPECT_EQ(parse_float("5E-1"), 0.5);
    for (std::string_view no :
         {"", ".", "e5", "1e", "1e+", "++1", "+-1", "+.nan", "nan", "infinity", "0x1p3", "1.5f"}) {
        EXPECT_FALSE(parse_float(no)) << no;
    }
    EXPECT_TRUE(std::isnan(*parse_float(".NAN")));
}

}  // namespace
}  // namespace corvane::metadata
