// The decoder's I/O roles, and its key/value ports found in the graph by the config's name templates.
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "genai/synthesis.hpp"
#include "base/read_error.hpp"
#include "genai/vision.hpp"

namespace corvane::genai {
// Decodes UTF-8 by hand, taking each sequence's length from its lead byte, and reports whether any
// code point is not Unicode white space. An empty string gives false, and a sequence cut off at
// the end is decoded from the bytes that remain.
bool has_non_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c = b;
        std::size_t len = 1;
        // Example: E3 80 80 gives c = 0x3, then (0x3 << 6 | 0) << 6 | 0 = 0x3000, after which i
        // advances by 3.
        if (b >= 0xF0) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            c = b & 0x1F;
        }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!is_unicode_white_space(c)) return true;
        i += len;
    }
    return false;
}

namespace {

// Lists the map's keys, already sorted by the map, for the pairing error message.
std::string quoted_set(const std::map<std::string, const GraphPort*>& ports) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : ports) keys.push_back(k);
    return read_text::debug_list(keys);
}

using PortMap = std::map<std::uint64_t, const GraphPort*>;

// Past and present keys and values must name the same layers: a layer missing from one of the four
// would leave a cache slot unbound.
std::expected<std::vector<std::uint64_t>, std::string> common_layer_indices(const PortMap& a, const PortMap& b,
                                                                            const PortMap& c, const PortMap& d,
                                                                            std::string_view label) {
    auto keys = [](const PortMap& m) {
        std::vector<std::uint64_t> k;
        for (const auto& [i, _] : m) k.push_back(i);
        return k;
    };
    auto first = keys(a);
    // The maps yield their keys in ascending order, so comparing lists checks that the four index
    // sets are equal. Example: past keys {0,1} against present values {0} is refused.
    if (keys(b) != first || keys(c) != first || keys(d) != first)
        return std::unexpected(fmt::format("{} do not have identical layer indices", label));
    return first;
}

// The ports under a state prefix that are not KV ports, keyed by what follows the prefix: inputs and
// outputs are paired by that suffix, so each suffix must be present and unique.
std::expected<std::map<std::string, const GraphPort*>, std::string> collect_fixed_state_ports(
    const std::vector<GraphPort>& ports, std::string_view prefix, const std::set<std::string>& kv_names,
    std::string_view label) {
    std::map<std::string, const GraphPort*> found;
    for (const auto& port : ports) {
        // The KV ports are excluded first, so only other ports under the cache prefix count as
        // fixed state.
        if (kv_names.contains(port.name) || !port.name.starts_with(prefix)) continue;
        // A name equal to the prefix would leave nothing to pair an input with its output.
        if (port.name.size() == prefix.size())
            return std::unexpected(fmt::format("{} contains an empty suffix for '{}'", label, port.name));
        auto suffix = port.name.substr(prefix.size());
        // Two graph ports with the same name under the prefix would claim one suffix.
        if (found.contains(suffix))
            return std::unexpected(fmt::format("{} contains duplicate suffix '{}'", label, suffix));
        found.emplace(std::move(suffix), &port);
    }
    return found;
}

}  // namespace

// Every "%d" is replaced left to right, not just the first. Example: "layer.%d.k%d" with 3 gives
// "layer.3.k3". A pattern without %d comes back unchanged, so every layer would get the same name.
std::string substitute_layer_index(std::string_view pattern, std::uint64_t index) {
    std::string out;
    const std::string number = std::to_string(index);
    std::size_t pos = 0;
    while (true) {
        auto hit = pattern.find("%d", pos);
        if (hit == std::string_view::npos) break;
        out.append(pattern.substr(pos, hit - pos));
        out += number;
        pos = hit + 2;
    }
    out.append(pattern.substr(pos));
    return out;
}

// Builds the names for layers 0 to layers-1. A combined template gives one name per layer;
// otherwise each layer gets a key name then a value name, each falling back to its default. An
// unknown or zero layer count gives nullopt, so the caller sets no list. Example: 2 layers with no
// templates gives past_key_values.0.key, past_key_values.0.value, past_key_values.1.key,
// past_key_values.1.value.
std::optional<std::vector<std::string>> expand_kv_names(const std::optional<std::string>& combined,
                                                        const std::optional<std::string>& key,
                                                        const std::optional<std::string>& value,
                                                        std::string_view default_key, std::string_view default_value,
                                                        std::optional<std::uint64_t> layers) {
    if (!layers || *layers == 0) return std::nullopt;
    std::vector<std::string> names;
    for (std::uint64_t i = 0; i < *layers; ++i) {
        if (combined) {
            names.push_back(substitute_layer_index(*combined, i));
        } else {
            names.push_back(substitute_layer_index(key ? std::string_view(*key) : default_key, i));
            names.push_back(substitute_layer_index(value ? std::string_view(*value) : default_value, i));
        }
    }
    return names;
}

// Cross names have no defaults: both templates are required, and passing them as their own
// defaults means a default is never used.
std::optional<std::vector<std::string>> expand_cross_kv_names(const std::optional<std::string>& key,
                                                              const std::optional<std::string>& value,
                                                              std::optional<std::uint64_t> layers) {
    if (!key || !value) return std::nullopt;
    return expand_kv_names(std::nullopt, key, value, *key, *value, layers);
}

// Splits the pattern at its one %d into the text before and after it. Example: "past.%d.key" gives
// ("past.", ".key"). Patterns with no %d, or with two or more, are refused.
std::expected<std::pair<std::string, std::string>, std::string> split_index_pattern(std::string_view pattern) {
    auto hit = pattern.find("%d");
    if (hit == std::string_view::npos)
        return std::unexpected(fmt::format("indexed tensor pattern '{}' must contain %d", pattern));
    if (pattern.find("%d", hit + 2) != std::string_view::npos)
        return std::unexpected(fmt::format("indexed tensor pattern '{}' must contain exactly one %d", pattern));
    return std::pair{std::string(pattern.substr(0, hit)), std::string(pattern.substr(hit + 2))};
}

// The ports a "%d" pattern names, by layer index. What stands for %d must be a decimal number (a '+'
// sign allowed); a port that fits the pattern's frame with anything else there is refused rather than
// skipped, as skipping it would leave its layer silently unbound.
std::expected<PortMap, std::string> match_indexed_ports(const std::vector<GraphPort>& ports, std::string_view pattern) {
    auto parts = CORVANE_TRY(split_index_pattern(pattern));
    const auto& [prefix, suffix] = parts;
    PortMap found;
    for (const auto& port : ports) {
        const std::string& name = port.name;
        // The length check keeps an overlapping prefix and suffix from both matching a short name.
        // Example: prefix "ab" and suffix "bc" against "abc".
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
            continue;
        std::string_view middle(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        // Example: "past.+3.key" gives index 3, while "past.-3.key" or "past.x.key" is refused.
        if (middle.starts_with('+')) middle.remove_prefix(1);
        std::uint64_t index = 0;
        // The digit scan refuses anything but plain digits; from_chars then reports values beyond
        // the uint64 range as an error.
        bool digits = !middle.empty();
        for (char ch : middle) digits = digits && ch >= '0' && ch <= '9';
        auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), index);
        if (!digits || ec != std::errc{} || end != middle.data() + middle.size())
            return std::unexpected(
                fmt::format("ONNX tensor '{}' matches pattern '{}' but has a non-numeric index", name, pattern));
        // Different spellings can collide. Example: "past.1.key" and "past.01.key" both give index
        // 1 and are refused.
        if (found.contains(index))
            return std::unexpected(
                fmt::format("ONNX graph has duplicate tensors for pattern '{}' index {}", pattern, index));
        found.emplace(index, &port);
    }
    return found;
}

// The key and value templates must agree on the text before %d, because that prefix marks which
// other ports count as fixed state. Example: "past.%d.key" and "past.%d.value" share "past.".
std::expected<std::string, std::string> shared_state_prefix(std::string_view key_pattern,
                                                            std::string_view value_pattern) {
    auto key = CORVANE_TRY(split_index_pattern(key_pattern));
    auto value = CORVANE_TRY(split_index_pattern(value_pattern));
    if (key.first != value.first)
        return std::unexpected(fmt::format("key/value patterns '{}' and '{}' must share the same state prefix",
                                           key_pattern, value_pattern));
    return key.first;
}

std::expected<void, std::string> check_dtype_agreement(const GraphPort& a, const GraphPort& b, std::string_view label) {
    if (a.dtype == b.dtype) return {};
    return std::unexpected(
        fmt::format("{} dtype agreement: '{}' is {}, but '{}' is {}", label, a.name, a.dtype, b.name, b.dtype));
}

// Finds the decoder's cache ports in the graph itself rather than expanding templates for a layer
// count. Layers are walked in ascending index, each adding a key then a value to kv_inputs and
// kv_outputs, so the two lists line up position by position. Every failure becomes a
// missing-semantics error carrying the specific message.
GenAiResult<KvPortDiscovery> discover_kv_ports(const GenAiConfig& config, const ModelGraphPorts& ports) {
    auto missing = [](std::string text) {
        return std::unexpected(GenAiConfigError::missing_semantics(std::move(text)));
    };
    const auto& in = config.model.decoder.inputs;
    const auto& out = config.model.decoder.outputs;
    const std::pair<const std::optional<std::string>*, const char*> templates[] = {
        {&in.past_key_names, "model.decoder.inputs.past_key_names"},
        {&in.past_value_names, "model.decoder.inputs.past_value_names"},
        {&out.present_key_names, "model.decoder.outputs.present_key_names"},
        {&out.present_value_names, "model.decoder.outputs.present_value_names"},
    };
    // A template that is unset or made only of white space counts as absent, and the error names
    // its config key.
    for (const auto& [value, key] : templates)
        if (!*value || !has_non_space(**value)) return missing(key);

    auto past_keys = match_indexed_ports(ports.inputs, *in.past_key_names);
    if (!past_keys) return missing(past_keys.error());
    auto past_values = match_indexed_ports(ports.inputs, *in.past_value_names);
    if (!past_values) return missing(past_values.error());
    auto present_keys = match_indexed_ports(ports.outputs, *out.present_key_names);
    if (!present_keys) return missing(present_keys.error());
    auto present_values = match_indexed_ports(ports.outputs, *out.present_value_names);
    if (!present_values) return missing(present_values.error());
    auto layers = common_layer_indices(*past_keys, *past_values, *present_keys, *present_values,
                                       "actual sparse key/value graph ports");
    if (!layers) return missing(layers.error());
    // Four empty maps pass the equality check, so a graph with no cache ports needs its own
    // refusal.
    if (layers->empty()) return missing("at least one actual decoder key/value graph-port pair");

    KvPortDiscovery result;
    std::set<std::string> input_names, output_names;
    for (auto layer : *layers) {
        const GraphPort& key_in = *past_keys->at(layer);
        const GraphPort& value_in = *past_values->at(layer);
        const GraphPort& key_out = *present_keys->at(layer);
        const GraphPort& value_out = *present_values->at(layer);
        // The three checks tie the key output, value input and value output of a layer to its key
        // input.
        if (auto r = check_dtype_agreement(key_in, key_out, "key cache input/output"); !r) return missing(r.error());
        if (auto r = check_dtype_agreement(value_in, value_out, "value cache input/output"); !r)
            return missing(r.error());
        if (auto r = check_dtype_agreement(key_in, value_in, "key/value cache"); !r) return missing(r.error());
        // The first layer fixes kv_dtype. Later layers only need their key input compared, since
        // the checks above bind the other three ports to it.
        if (result.kv_inputs.empty()) {
            result.kv_dtype = key_in.dtype;
        } else if (key_in.dtype != result.kv_dtype) {
            return missing(fmt::format(
                "all decoder key/value cache tensors must use one dtype: canonical dtype is {}, but '{}' is {}",
                result.kv_dtype, key_in.name, key_in.dtype));
        }
        result.kv_inputs.push_back(key_in.name);
        result.kv_inputs.push_back(value_in.name);
        result.kv_outputs.push_back(key_out.name);
        result.kv_outputs.push_back(value_out.name);
        // These names are excluded from the fixed-state scan below.
        input_names.insert({key_in.name, value_in.name});
        output_names.insert({key_out.name, value_out.name});
    }

    auto input_prefix = shared_state_prefix(*in.past_key_names, *in.past_value_names);
    if (!input_prefix) return missing(input_prefix.error());
    auto output_prefix = shared_state_prefix(*out.present_key_names, *out.present_value_names);
    if (!output_prefix) return missing(output_prefix.error());
    // Example: beside "past_%d_key", a port "past_conv" becomes the fixed-state input with suffix
    // "conv".
    auto state_inputs = collect_fixed_state_ports(ports.inputs, *input_prefix, input_names, "fixed-state inputs");
    if (!state_inputs) return missing(state_inputs.error());
    auto state_outputs = collect_fixed_state_ports(ports.outputs, *output_prefix, output_names, "fixed-state outputs");
    if (!state_outputs) return missing(state_outputs.error());
    // Both maps are sorted by suffix, so walking them in step compares the suffix sets exactly.
    // Sizes are checked first so the walk never passes the end of the outputs.
    bool same = state_inputs->size() == state_outputs->size();
    for (auto a = state_inputs->begin(), b = state_outputs->begin(); same && a != state_inputs->end(); ++a, ++b)
        same = a->first == b->first;
    if (!same)
        return missing(fmt::format("fixed-state input/output suffixes do not pair exactly (inputs: {}, outputs: {})",
                                   quoted_set(*state_inputs), quoted_set(*state_outputs)));
    for (const auto& [suffix, input] : *state_inputs) {
        // The suffix sets were just shown equal, so this lookup finds its output.
        const GraphPort* output = state_outputs->at(suffix);
        if (auto r = check_dtype_agreement(*input, *output, "fixed-state input/output"); !r) return missing(r.error());
        // Matching dtypes are not enough for a pair; its ONNX dims must also be equal.
        if (input->dims != output->dims)
            return missing(
                fmt::format("fixed-state pair '{}'/'{}' has different ONNX shapes", input->name, output->name));
        // Pairs come out in suffix order, as the map iterates.
        JsonValue pair{JsonValue::Object{}};
        pair.set("input", input->name);
        pair.set("output", output->name);
        pair.set("init", "zeros");
        pair.set("update", "replace");
        result.state_pairs.push_back(std::move(pair));
    }
    return result;
}

// Builds the decoder's io object: the token input, optional embeds, mask and position inputs,
// logits, cache name lists, and cross-attention entries for encoder-decoder models. The cache
// lists come from graph discovery when graph ports and all four templates are given. Otherwise
// they are expanded from templates and defaults for num_hidden_layers.
JsonValue synthesize_decoder_io(const GenAiConfig& config, bool encoder_decoder, const ModelGraphPorts* ports) {
    const auto& d = config.model.decoder;
    const auto& in = d.inputs;
    const auto& out = d.outputs;
    JsonValue io{JsonValue::Object{}};
    // token_input defaults to "input_ids" only when inputs_embeds is also unset, so a decoder fed
    // only embeddings has no token input.
    if (in.input_ids)
        io.set("token_input", *in.input_ids);
    else if (!in.inputs_embeds)
        io.set("token_input", "input_ids");
    if (in.inputs_embeds) io.set("inputs_embeds_input", *in.inputs_embeds);
    if (in.attention_mask) io.set("attention_mask_input", *in.attention_mask);
    if (in.position_ids) io.set("position_ids_input", *in.position_ids);
    io.set("logits_output", out.logits.value_or("logits"));

    auto names = [](const std::vector<std::string>& list) {
        JsonValue::Array a;
        for (const auto& n : list) a.emplace_back(n);
        return JsonValue(std::move(a));
    };
    bool discovered = false;
    if (ports && in.past_key_names && in.past_value_names && out.present_key_names && out.present_value_names) {
        // A discovery error is dropped here, and the template expansion below is used instead.
        if (auto found = discover_kv_ports(config, *ports)) {
            io.set("kv_inputs", names(found->kv_inputs));
            io.set("kv_outputs", names(found->kv_outputs));
            if (!found->state_pairs.empty()) io.set("state_pairs", JsonValue(std::move(found->state_pairs)));
            discovered = true;
        }
    }
    // With num_hidden_layers unknown or zero, the kv lists are left out entirely.
    if (!discovered) {
        if (auto list = expand_kv_names(in.past_names, in.past_key_names, in.past_value_names, "past_key_values.%d.key",
                                        "past_key_values.%d.value", d.num_hidden_layers))
            io.set("kv_inputs", names(*list));
        if (auto list = expand_kv_names(out.present_names, out.present_key_names, out.present_value_names,
                                        "present.%d.key", "present.%d.value", d.num_hidden_layers))
            io.set("kv_outputs", names(*list));
    }
    // Cross inputs use the decoder's templates and cross outputs use the encoder's.
    // encoder_hidden_states_input is written only when at least one of the two lists exists.
    if (encoder_decoder) {
        auto cross_in = expand_cross_kv_names(in.cross_past_key_names, in.cross_past_value_names, d.num_hidden_layers);
        std::optional<std::vector<std::string>> cross_out;
        if (const auto& enc = config.model.encoder)
            cross_out = expand_cross_kv_names(enc->outputs.cross_present_key_names,
                                              enc->outputs.cross_present_value_names, d.num_hidden_layers);
        if (cross_in || cross_out) {
            io.set("encoder_hidden_states_input", in.encoder_hidden_states.value_or("encoder_hidden_states"));
            if (cross_in) io.set("cross_kv_inputs", names(*cross_in));
            if (cross_out) io.set("cross_kv_outputs", names(*cross_out));
        }
    }
    return io;
}

}  // namespace corvane::genai
