// Checks a pipeline description as a whole, after it has been read: every problem is collected
// (not just the first), so that an author fixes a description in one round. What is checked: components
// named, typed and with a file; dataflow edges written component.port between known components,
// at most one edge into a port; strategy references to known components; and no cycle among the
// components, a denoiser's edge to itself excepted (it feeds its own next step).
#include "metadata/pipeline_validation.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "metadata/loader.hpp"

namespace corvane::metadata {

// Problems keep the order the checks ran in, so component problems come before dataflow, strategy
// and cycle ones.
std::string PipelineSpecError::to_string() const { return "invalid pipeline spec: " + read_text::debug_list(problems); }

namespace {

// Decodes the UTF-8 sequence starting at s[i] (i advances); invalid bytes decode as themselves.
char32_t decode(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four; a continuation byte or any other lead counts as one byte. Example: C3 A9 gives length
    // 2, c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence cut off by the end of the string shrinks to one byte, so the loop below never
    // reads past s.size().
    if (i + len > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // i always advances by at least one, which ends is_blank's loop.
    i += len;
    return c;
}

// Blank is empty or only Unicode white space: a name of spaces names nothing.
bool is_blank(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_unicode_white_space(decode(s, i))) return false;
    }
    // Reached for the empty string too, since the loop never runs.
    return true;
}

// Collects problems across passes; graph maps each component to the components its edges feed, and
// denoisers holds the names exempt from the self-edge cycle check.
struct Validator {
    const PipelineSpec& spec;
    std::vector<std::string> problems;
    std::map<std::string, std::set<std::string>> graph;
    std::set<std::string> denoisers;

    bool is_model(const std::string& name) const { return spec.models.contains(name); }

    void check_components() {
        if (spec.models.empty()) problems.push_back("pipeline.models must contain at least one component");
        for (const auto& [name, component] : spec.models) {
            if (is_blank(name)) problems.push_back("pipeline model names must not be empty");
            // The dot separates component from port in dataflow endpoints.
            if (name.find('.') != std::string::npos) {
                problems.push_back(fmt::format("pipeline model name must not contain '.': {}", name));
            }
            if (is_blank(component.filename))
                problems.push_back(fmt::format("pipeline model {} must declare a filename", name));
            if (is_blank(component.type))
                problems.push_back(fmt::format("pipeline model {} must declare a type", name));
            // Inserts an empty edge set, so every model is a node even with no edges and
            // check_cycles can look any model up with graph.at.
            graph[name];
        }
    }

    void collect_denoisers(const PipelineStrategy& strategy) {
        using K = PipelineStrategyKind::Kind;
        // An Iterative strategy without a denoiser adds nothing; check_strategy reports it as
        // required.
        if (strategy.kind.kind == K::Iterative && strategy.denoiser) denoisers.insert(*strategy.denoiser);
        if (strategy.kind.kind == K::Composite) {
            for (const auto& stage : strategy.stages) collect_denoisers(*stage.strategy);
        }
    }

    // The component of a "component.port" endpoint, when it is written that way.
    static std::optional<std::string_view> component_of(std::string_view endpoint) {
        auto dot = endpoint.find('.');
        // Only the first dot counts: "a.b.c" gives component "a" and port "b.c"; ".x" has no
        // component and is reported as not component.port.
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return endpoint.substr(0, dot);
    }

    void check_endpoint(const std::string& endpoint, std::string_view role) {
        auto component = component_of(endpoint);
        if (!component) {
            problems.push_back(fmt::format("dataflow edge {} must be component.port: {}", role, endpoint));
            return;
        }
        if (!is_model(std::string(*component))) {
            problems.push_back(fmt::format("dataflow edge {} references unknown component: {}", role, endpoint));
        }
        // For "vae." the size is 4 against component size 3, so the port is empty; this runs even
        // for an unknown component, so one endpoint can give two problems.
        if (endpoint.size() == component->size() + 1) {
            problems.push_back(fmt::format("dataflow edge {} has an empty port: {}", role, endpoint));
        }
    }

    void check_dataflow() {
        std::set<std::string> destinations;
        for (const auto& edge : spec.dataflow) {
            check_endpoint(edge.from, "source");
            check_endpoint(edge.to, "destination");
            // Compares the whole endpoint text, so a second edge into "vae.x" is reported,
            // malformed or not.
            if (!destinations.insert(edge.to).second) {
                problems.push_back(
                    fmt::format("dataflow has multiple edges into the same destination port: {}", edge.to));
            }
            auto from = component_of(edge.from);
            auto to = component_of(edge.to);
            // Edges with malformed or unknown endpoints were already reported and stay out of the
            // graph.
            if (!from || !to) continue;
            std::string source(*from), destination(*to);
            if (!is_model(source) || !is_model(destination)) continue;
            // Only a denoiser's edge to itself is skipped; any other component's self-edge enters
            // the graph and check_cycles reports it as "a -> a".
            if (source == destination && denoisers.contains(source)) continue;
            graph[source].insert(destination);
        }
    }

    void check_phases() {
        for (const auto& [name, phase] : spec.phases) {
            if (!is_model(name)) problems.push_back(fmt::format("phase references unknown component: {}", name));
        }
    }

    void check_reference(const std::string& path, std::string_view key, const std::optional<std::string>& value) {
        if (!value) {
            problems.push_back(fmt::format("{}.{} is required", path, key));
        } else if (!is_model(*value)) {
            problems.push_back(fmt::format("{}.{} references unknown component: {}", path, key, *value));
        }
    }

    void check_strategy(const PipelineStrategy& s, const std::string& path) {
        using K = PipelineStrategyKind::Kind;
        switch (s.kind.kind) {
            case K::Autoregressive: check_reference(path, "decoder", s.decoder); break;
            case K::Iterative:
                check_reference(path, "denoiser", s.denoiser);
                // Compared only when both are given.
                if (s.timesteps && s.num_steps && s.timesteps->size() != *s.num_steps) {
                    problems.push_back(fmt::format("{}.timesteps has {} entries but num_steps is {}", path,
                                                   s.timesteps->size(), *s.num_steps));
                }
                break;
            case K::SinglePass: check_reference(path, "model", s.model); break;
            case K::Composite:
                if (s.stages.empty()) {
                    problems.push_back(fmt::format("{}.stages must contain at least one stage", path));
                    // An empty Composite gets one problem and no further checks.
                    break;
                }
                for (const auto& stage : s.stages) {
                    if (is_blank(stage.name)) {
                        problems.push_back(fmt::format("{}.stages contains a stage with an empty name", path));
                    }
                    // Nested paths read like "strategy.stages[decode].decoder is required".
                    check_strategy(*stage.strategy, fmt::format("{}.stages[{}]", path, stage.name));
                }
                break;
            case K::NestedAutoregressive:
                check_reference(path, "outer", s.outer);
                check_reference(path, "inner", s.inner);
                if (!s.num_code_groups) {
                    problems.push_back(fmt::format("{}.num_code_groups is required", path));
                } else if (*s.num_code_groups == 0) {
                    problems.push_back(fmt::format("{}.num_code_groups must be at least 1", path));
                }
                break;
            // Other has no checks.
            case K::Other: break;
        }
    }

    // Depth-first walk in name order (iterative); every edge into a node in progress is one cycle.
    void check_cycles() {
        enum class State { InProgress, Finished };
        struct Frame {
            const std::string* node;
            std::set<std::string>::const_iterator next;
        };
        // A node absent from state is unvisited.
        std::map<std::string, State> state;
        // Holds every node from the start node to the current one, so a cycle reached from c as c
        // -> a -> b -> a is reported with its lead-in.
        std::vector<std::string> path;
        std::vector<Frame> frames;
        auto enter = [&](const std::string& node) {
            state[node] = State::InProgress;
            path.push_back(node);
            frames.push_back({&node, graph.at(node).begin()});
        };
        // Starts in name order, so the same spec always reports the same cycles.
        for (const auto& [start, edges] : graph) {
            if (state.contains(start)) continue;
            enter(start);
            while (!frames.empty()) {
                Frame& frame = frames.back();
                // All successors handled: the node is Finished and leaves the path.
                if (frame.next == graph.at(*frame.node).end()) {
                    state[*frame.node] = State::Finished;
                    path.pop_back();
                    frames.pop_back();
                    continue;
                }
                // The iterator moves on before enter runs, since enter's push_back can reallocate
                // frames; frame is not read again after that.
                const std::string& next = *frame.next++;
                if (auto it = state.find(next); it != state.end()) {
                    // An edge into a node still on the path closes a cycle; Finished nodes are
                    // skipped, so each closing edge is reported once.
                    if (it->second == State::InProgress) {
                        problems.push_back(
                            fmt::format("pipeline dataflow contains a cycle: {} -> {}", fmt::join(path, " -> "), next));
                    }
                    continue;
                }
                // Always found: check_dataflow adds only edges between models and check_components
                // made every model a node; the pointer refers to the map key, which stays put.
                enter(graph.find(next)->first);
            }
        }
    }
};

}  // namespace

std::expected<void, PipelineSpecError> validate_pipeline(const PipelineSpec& spec) {
    Validator v{spec, {}, {}, {}};
    // Must run first: it seeds graph with every model.
    v.check_components();
    // Before check_dataflow, which consults denoisers to skip self-edges.
    v.collect_denoisers(spec.strategy);
    v.check_dataflow();
    v.check_phases();
    v.check_strategy(spec.strategy, "strategy");
    // Last, once check_dataflow has filled the graph.
    v.check_cycles();
    if (v.problems.empty()) return {};
    return std::unexpected(PipelineSpecError{std::move(v.problems)});
}

std::expected<PipelineSpec, MetadataError> load_pipeline_metadata(const std::filesystem::path& path) {
    // A load failure passes through as the loader's own MetadataError.
    auto doc = CORVANE_TRY(load_inference_metadata(path));
    if (!doc.pipeline) return std::unexpected(MetadataError::parse("metadata has no pipeline section"));
    if (auto valid = validate_pipeline(*doc.pipeline); !valid) {
        // All problems become one Parse error message.
        return std::unexpected(MetadataError::parse(valid.error().to_string()));
    }
    // Moves the section out of the loaded document.
    return std::move(*doc.pipeline);
}

}  // namespace corvane::metadata
