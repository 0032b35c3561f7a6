#pragma once
// Pipeline package admission: every component graph opens, every dataflow edge joins a real
// producer output to a real consumer input of the same element type and rank, optional inputs
// and image preprocessing outputs fit the graphs, and every required graph input of every
// component has exactly one source.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "metadata/records.hpp"

namespace corvane::pipeline {

// An element type (ONNX data-type code) and dimensions, each a fixed size or not fixed.
struct PortSpec {
    std::int32_t elem_type = 0;
    std::vector<std::optional<std::int64_t>> dims;
    std::size_t rank() const { return dims.size(); }
    bool operator==(const PortSpec&) const = default;
};

struct ComponentPorts {
    std::map<std::string, PortSpec> inputs;
    std::map<std::string, PortSpec> outputs;
    std::set<std::string> initialized_inputs;  // inputs that also name an initializer
};

// Component name -> model file path.
using ComponentMap = std::map<std::string, std::filesystem::path>;

// The display name of an ONNX data-type code ("float32", "undefined" for 0).
std::string_view dtype_display_name(std::int32_t code);
// The code of an accepted element-type name, trimmed and ASCII lower-cased first ("FP16" -> 10).
std::optional<std::int32_t> parse_dtype_name(std::string_view name);

// (component, port) of the first '.' split; both sides non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_endpoint(std::string_view endpoint);

// Reads one component graph (binary, or text format for a *.textproto path).
Result<ComponentPorts> inspect_pipeline_component(std::string_view component, const std::filesystem::path& path);

// Admits a package or returns the first rejection.
Result<void> admit_pipeline_package(const metadata::PipelineSpec& spec,
                                    const std::optional<metadata::PreprocessingSpec>& preprocessing,
                                    const ComponentMap& components);

// The scheduler settings an iterative strategy declares: its `scheduler_config`, else a record
// whose kind is its `scheduler` text.
std::optional<metadata::SchedulerSpec> strategy_scheduler(const metadata::PipelineStrategy& strategy);

}  // namespace corvane::pipeline
