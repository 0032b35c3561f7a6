/*
 * Tests how decoder tensor names are derived from a genai config: synthesize_decoder_io builds a
 * JSON description of the decoder's inputs and outputs, taking key/value cache names from the
 * config's "%d" templates, or from discover_kv_ports when graph ports are passed and discovery
 * succeeds. Discovery matches the templates against the graph's real port names, checks dtypes,
 * prefixes and fixed-state pairs, and reports failures as missing-semantics errors whose detail
 * the tests compare. Fake ports come from port and kv_ports, which lay out input_ids first and
 * then a key and value per listed layer, so tests address ports by index. The last test covers the
 * name helpers used by discovery.
 */
#include <gtest/gtest.h>

#include <string>

#include "genai/reader.hpp"
#include "genai/synthesis.hpp"

using namespace corvane;
using namespace corvane::genai;

namespace {

// A failed parse records a test failure but returns a default config, so the case tables can still
// be built.
GenAiConfig config_of(std::string_view text) {
    auto config = parse_genai_config(text);
    EXPECT_TRUE(config) << config.error().to_string();
    return config.value_or(GenAiConfig{});
}

// The default shape is rank four with the second dimension fixed at 2 and the rest unknown; the
// state-shape case overrides it to make a pair disagree.
GraphPort port(std::string name, std::string dtype = "float32", std::vector<std::optional<std::int64_t>> dims = {}) {
    if (dims.empty()) dims = {std::nullopt, 2, std::nullopt, std::nullopt};
    return {std::move(name), std::move(dtype), std::move(dims)};
}

// Key/value ports for the given layers, with extra inputs and outputs.
ModelGraphPorts kv_ports(std::initializer_list<int> layers, std::vector<GraphPort> extra_in = {},
                         std::vector<GraphPort> extra_out = {}) {
    // Order matters to callers: input 0 is input_ids, then each layer adds key then value, so for
    // layers {0, 1} input 1 is layer 0's key and input 4 is layer 1's value.
    ModelGraphPorts p;
    p.inputs.push_back(port("input_ids", "int64", {std::nullopt, std::nullopt}));
    for (int l : layers) {
        p.inputs.push_back(port("past_key_values." + std::to_string(l) + ".key"));
        p.inputs.push_back(port("past_key_values." + std::to_string(l) + ".value"));
        p.outputs.push_back(port("present." + std::to_string(l) + ".key"));
        p.outputs.push_back(port("present." + std::to_string(l) + ".value"));
    }
    for (auto& e : extra_in) p.inputs.push_back(std::move(e));
    for (auto& e : extra_out) p.outputs.push_back(std::move(e));
    return p;
}

// Templates match the names kv_ports produces; num_hidden_layers 2 is what the template fallback
// expands when discovery fails or no graph is given.
constexpr const char* kTemplates = R"({"model": {"decoder": {"num_hidden_layers": 2, "inputs": {
    "past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
    "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}}}})";

// Every failure is expected to be of kind MissingSemantics; only its detail is returned for
// comparison.
std::string discovery_error(const GenAiConfig& config, const ModelGraphPorts& ports) {
    auto d = discover_kv_ports(config, ports);
    if (d) return "ok";
    EXPECT_EQ(d.error().kind, GenAiConfigError::Kind::MissingSemantics);
    return d.error().detail;
}

}  // namespace

// With no graph ports, names come from defaults and templates: layer count 0 or absent emits no
// cache lists, a combined past_names template gives one input per layer and overrides
// past_key_names while outputs stay split, embeds-only drops token_input, and cross inputs appear
// only for encoder-decoder configs that give both cross templates.
TEST(GenAiDecoderIo, RolesAndTemplates) {
    struct Case {
        const char* name;
        const char* decoder;
        bool encoder_decoder;
        const char* io;
    };
    const Case cases[] = {
        {"no names", "{}", false, R"({"token_input":"input_ids","logits_output":"logits"})"},
        {"default templates", R"({"num_hidden_layers": 2})", false,
         R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value"]})"},
        {"zero layers", R"({"num_hidden_layers": 0})", false,
         R"({"token_input":"input_ids","logits_output":"logits"})"},
        {"combined template wins",
         R"({"num_hidden_layers": 3, "inputs": {"past_names": "past_%d", "past_key_names": "k%d"}})", false,
         R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_0","past_1","past_2"],"kv_outputs":["present.0.key","present.0.value","present.1.key","present.1.value","present.2.key","present.2.value"]})"},
        {"embeds only",
         R"({"inputs": {"inputs_embeds": "e", "attention_mask": "m", "position_ids": "p"}, "outputs": {"logits": "l"}})",
         false,
         R"({"inputs_embeds_input":"e","attention_mask_input":"m","position_ids_input":"p","logits_output":"l"})"},
        {"ids and embeds", R"({"inputs": {"input_ids": "i", "inputs_embeds": "e"}})", false,
         R"({"token_input":"i","inputs_embeds_input":"e","logits_output":"logits"})"},
        {"cross inputs only",
         R"({"num_hidden_layers": 1, "inputs": {"cross_past_key_names": "ck.%d", "cross_past_value_names": "cv.%d"}})",
         true,
         R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"],"encoder_hidden_states_input":"encoder_hidden_states","cross_kv_inputs":["ck.0","cv.0"]})"},
        {"no cross template", R"({"num_hidden_layers": 1})", true,
         R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = config_of(std::string(R"({"model": {"decoder": )") + c.decoder + "}}");
        EXPECT_EQ(synthesize_decoder_io(config, c.encoder_decoder, nullptr).dump(), c.io);
    }
    // Cross present names are read from the encoder's outputs section and become cross_kv_outputs,
    // listed key then value per layer.
    auto with_encoder = config_of(R"({"model": {"decoder": {"num_hidden_layers": 1}, "encoder": {"outputs": {
        "cross_present_key_names": "pk.%d", "cross_present_value_names": "pv.%d"}}}})");
    EXPECT_EQ(
        synthesize_decoder_io(with_encoder, true, nullptr).dump(),
        R"({"token_input":"input_ids","logits_output":"logits","kv_inputs":["past_key_values.0.key","past_key_values.0.value"],"kv_outputs":["present.0.key","present.0.value"],"encoder_hidden_states_input":"encoder_hidden_states","cross_kv_outputs":["pk.0","pv.0"]})");
}

TEST(GenAiDecoderIo, DiscoveryUsesTheGraph) {
    auto config = config_of(kTemplates);
    // Sparse layers 0, 2, 5.
    auto d = discover_kv_ports(config, kv_ports({0, 2, 5}));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                      "past_key_values.2.key", "past_key_values.2.value",
                                                      "past_key_values.5.key", "past_key_values.5.value"}));
    EXPECT_EQ(d->kv_outputs.back(), "present.5.value");
    EXPECT_EQ(d->kv_dtype, "float32");
    const auto sparse = kv_ports({0, 2, 5});
    // Given the same ports, synthesis uses the discovered six inputs rather than the four the
    // layer count would give.
    auto io = synthesize_decoder_io(config, false, &sparse);
    EXPECT_EQ(io.find("kv_inputs")->as_array().size(), 6u);

    // A failed discovery falls back to the templates.
    auto broken = kv_ports({0, 1});
    // Removes layer 1's value input, leaving a key without its value, so the key and value index
    // sets differ.
    broken.inputs.erase(broken.inputs.begin() + 4);  // past_key_values.1.value
    EXPECT_EQ(discovery_error(config, broken),
              "actual sparse key/value graph ports do not have identical layer indices");
    // Synthesis swallows the discovery error and expands the templates for num_hidden_layers 2
    // instead.
    EXPECT_EQ(
        synthesize_decoder_io(config, false, &broken).find("kv_inputs")->dump(),
        R"(["past_key_values.0.key","past_key_values.0.value","past_key_values.1.key","past_key_values.1.value"])");
}

TEST(GenAiDecoderIo, DiscoveryFaults) {
    auto config = config_of(kTemplates);
    // Copies the shared config and replaces both past templates, so each case changes only the
    // template it tests.
    auto with = [&](std::string_view past_key, std::string_view past_value = "past_key_values.%d.value") {
        auto c = config;
        c.model.decoder.inputs.past_key_names = std::string(past_key);
        c.model.decoder.inputs.past_value_names = std::string(past_value);
        return c;
    };
    auto f16_key = kv_ports({0});
    // Input 1 is layer 0's key, so only the key's input and output now disagree.
    f16_key.inputs[1].dtype = "float16";
    auto mixed_layers = kv_ports({0, 1});
    // Every layer-1 port becomes float16, so each input/output pair agrees but layer 1 differs
    // from layer 0's float32, which sets the canonical dtype.
    for (auto* list : {&mixed_layers.inputs, &mixed_layers.outputs})
        for (auto& p : *list)
            if (p.name.find(".1.") != std::string::npos) p.dtype = "float16";
    // Ports that share the cache prefixes but carry no index are treated as fixed state; "ssm" has
    // an output without a matching input.
    auto state = kv_ports({0}, {port("past_key_values.conv")}, {port("present.conv"), port("present.ssm")});
    auto state_shapes = kv_ports({0}, {port("past_key_values.conv", "float32", {1, 4})},
                                 {port("present.conv", "float32", {1, std::nullopt})});
    // A port named exactly the prefix leaves an empty state suffix.
    auto empty_suffix = kv_ports({0}, {port("past_key_values.")});

    struct Case {
        const char* name;
        GenAiConfig config;
        ModelGraphPorts ports;
        std::string error;
    };
    // Whitespace-only templates, including the ideographic space, count as absent;
    // "past_sequence_length" shows any name with the prefix is claimed by the pattern; "01" and
    // "1" parse to the same index and collide.
    const Case cases[] = {
        {"template absent", config_of(R"({"model": {"decoder": {}}})"), kv_ports({0}),
         "model.decoder.inputs.past_key_names"},
        {"template blank", with(" \t\u3000"), kv_ports({0}), "model.decoder.inputs.past_key_names"},
        {"no %d", with("past"), kv_ports({0}), "indexed tensor pattern 'past' must contain %d"},
        {"two %d", with("p%d.%d"), kv_ports({0}), "indexed tensor pattern 'p%d.%d' must contain exactly one %d"},
        {"no layers", config, kv_ports({}), "at least one actual decoder key/value graph-port pair"},
        {"non-numeric index", with("past_%d"), ModelGraphPorts{{port("past_sequence_length")}, {}},
         "ONNX tensor 'past_sequence_length' matches pattern 'past_%d' but has a non-numeric index"},
        {"duplicate index", config, kv_ports({1}, {port("past_key_values.01.key")}),
         "ONNX graph has duplicate tensors for pattern 'past_key_values.%d.key' index 1"},
        {"key dtype", config, f16_key,
         "key cache input/output dtype agreement: 'past_key_values.0.key' is float16, but 'present.0.key' is float32"},
        {"one dtype", config, mixed_layers,
         "all decoder key/value cache tensors must use one dtype: canonical dtype is float32, but "
         "'past_key_values.1.key' is float16"},
        {"prefixes differ", with("past_key_values.%d.key", "cache.%d.value"), kv_ports({0}, {port("cache.0.value")}),
         "key/value patterns 'past_key_values.%d.key' and 'cache.%d.value' must share the same state prefix"},
        {"unpaired state", config, state,
         R"(fixed-state input/output suffixes do not pair exactly (inputs: ["conv"], outputs: ["conv", "ssm"]))"},
        {"state shapes", config, state_shapes,
         "fixed-state pair 'past_key_values.conv'/'present.conv' has different ONNX shapes"},
        {"empty suffix", config, empty_suffix, "fixed-state inputs contains an empty suffix for 'past_key_values.'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery_error(c.config, c.ports), c.error);
    }
}

// A matched fixed-state pair is described as starting from zeros and being replaced by its output
// each step.
TEST(GenAiDecoderIo, FixedStatePairs) {
    auto config = config_of(kTemplates);
    auto d = discover_kv_ports(config, kv_ports({0}, {port("past_key_values.conv")}, {port("present.conv")}));
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_EQ(d->state_pairs.size(), 1u);
    EXPECT_EQ(d->state_pairs[0].dump(),
              R"({"input":"past_key_values.conv","output":"present.conv","init":"zeros","update":"replace"})");
}

TEST(GenAiDecoderIo, NameHelpers) {
    // Every "%d" is replaced, and a template without one passes through unchanged.
    EXPECT_EQ(substitute_layer_index("a.%d.b.%d", 12), "a.12.b.12");
    EXPECT_EQ(substitute_layer_index("fixed", 3), "fixed");
    EXPECT_EQ(*split_index_pattern("past_%d"), (std::pair<std::string, std::string>{"past_", ""}));
    // A leading plus sign is accepted in an index, while a 20-digit index that overflows is
    // rejected as a whole match.
    auto plus = match_indexed_ports({port("k.+7")}, "k.%d");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->begin()->first, 7u);
    EXPECT_FALSE(match_indexed_ports({port("k.99999999999999999999")}, "k.%d"));
    // Cross names are produced only when both templates are present and there is at least one
    // layer.
    EXPECT_FALSE(expand_cross_kv_names("a%d", std::nullopt, 2));
    EXPECT_FALSE(expand_cross_kv_names("a%d", "b%d", 0));
}
