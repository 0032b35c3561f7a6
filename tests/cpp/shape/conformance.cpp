/*
 * Shape-inference conformance over the ONNX backend node tests: run visits each sorted test
 * directory, and check_model strips the declared output shapes, reloads the model through
 * onnx::load_model and grades each tensor output against test_data_set_0. The Report gathers
 * per-model results plus accumulated load time, and its accessors derive totals, contradictions,
 * fully matching models and per-op counts from that one model list. read_list and
 * read_reference_counts load a name list and per-op reference counts, and format_report prints a
 * summary line followed by a per-op table.
 */
#include "conformance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "onnx.proto3.pb.h"
#include "onnx/load.hpp"

namespace corvane::shape::conformance {
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode; if the file cannot be opened, the result is an empty
// string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Groups results by producing operator, with graph inputs under one shared key.
std::string op_key(const onnx::Graph& graph, onnx::ValueId id) {
    const auto& v = graph.value(id);
    if (!v.producer) return "(input)";
    const auto& n = graph.node(*v.producer);
    return n.domain.empty() ? n.op_type : n.domain + "::" + n.op_type;
}

// Outputs with unknown shape or dtype stay Unknown. Otherwise the element type code, the rank and
// then each known dim are compared, and the first mismatch becomes the contradiction detail. For a
// truth of [2,3], an inferred [2,?] is Partial, while [2,4] gives "dim 1 is 4 but expected 3".
OutputCheck check_output(const onnx::Graph& graph, onnx::ValueId id, const ::onnx::TensorProto& truth) {
    OutputCheck check{op_key(graph, id)};
    const auto& v = graph.value(id);
    if (!graph.has_known_shape(id) || !graph.has_known_dtype(id)) return check;
    if (onnx::to_code(v.dtype) != truth.data_type()) {
        check.result = OutputResult::Contradiction;
        check.detail = fmt::format("element type {} but expected code {}", onnx::name(v.dtype), truth.data_type());
        return check;
    }
    if (v.dims.size() != static_cast<std::size_t>(truth.dims_size())) {
        check.result = OutputResult::Contradiction;
        check.detail = fmt::format("rank {} but expected {}", v.dims.size(), truth.dims_size());
        return check;
    }
    bool full = true;
    for (std::size_t i = 0; i < v.dims.size(); ++i) {
        if (!v.dims[i].is_known()) {
            full = false;
            continue;
        }
        if (static_cast<std::int64_t>(v.dims[i].value) != truth.dims(static_cast<int>(i))) {
            check.result = OutputResult::Contradiction;
            check.detail =
                fmt::format("dim {} is {} but expected {}", i, v.dims[i].value, truth.dims(static_cast<int>(i)));
            return check;
        }
    }
    check.result = full ? OutputResult::Full : OutputResult::Partial;
    return check;
}

// seconds accumulates across calls, so run can total the load time of every model into one figure.
ModelCheck check_model(const fs::path& dir, double& seconds) {
    ModelCheck model{dir.filename().string()};
    ::onnx::ModelProto proto;
    if (!proto.ParseFromString(read_file(dir / "model.onnx"))) {
        model.load_error = "model.onnx does not parse";
        return model;
    }
    // Expected tensors by output position; non-tensor outputs are skipped.
    std::map<int, ::onnx::TensorProto> expected;
    auto* graph_proto = proto.mutable_graph();
    for (int i = 0; i < graph_proto->output_size(); ++i) {
        auto* type = graph_proto->mutable_output(i)->mutable_type();
        if (!type->has_tensor_type()) continue;
        // Clearing the declared shape forces load_model to infer it rather than copy it.
        type->mutable_tensor_type()->clear_shape();
        ::onnx::TensorProto truth;
        fs::path pb = dir / "test_data_set_0" / fmt::format("output_{}.pb", i);
        // A missing or unparsable expected file drops that output from the check instead of
        // failing the model.
        if (fs::exists(pb) && truth.ParseFromString(read_file(pb))) expected.emplace(i, std::move(truth));
    }
    std::string bytes = proto.SerializeAsString();
    // Only load_model is timed, not file reading or protobuf parsing.
    auto start = std::chrono::steady_clock::now();
    auto loaded = onnx::load_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), dir);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!loaded) {
        model.load_error = loaded.error().to_string();
        return model;
    }
    const auto& graph = loaded->graph;
    for (const auto& [i, truth] : expected) {
        // Indices follow the original output positions; any beyond the loaded graph's outputs are
        // skipped.
        if (static_cast<std::size_t>(i) >= graph.outputs().size()) continue;
        model.outputs.push_back(check_output(graph, graph.outputs()[static_cast<std::size_t>(i)], truth));
    }
    return model;
}

}  // namespace

// A model that loaded but had no checkable outputs does not count as matching.
bool ModelCheck::matches() const {
    return !load_error && !outputs.empty() &&
           std::all_of(outputs.begin(), outputs.end(), [](const auto& o) { return o.result == OutputResult::Full; });
}

std::size_t Report::outputs_full() const {
    std::size_t n = 0;
    for (const auto& m : models) {
        for (const auto& o : m.outputs) n += o.result == OutputResult::Full;
    }
    return n;
}

std::size_t Report::outputs_total() const {
    std::size_t n = 0;
    for (const auto& m : models) n += m.outputs.size();
    return n;
}

// The "#i" label is the position among checked outputs, which can differ from the graph output
// index when some outputs were skipped.
std::vector<std::string> Report::contradictions() const {
    std::vector<std::string> out;
    for (const auto& m : models) {
        for (std::size_t i = 0; i < m.outputs.size(); ++i) {
            const auto& o = m.outputs[i];
            if (o.result == OutputResult::Contradiction)
                out.push_back(fmt::format("{}: output #{} ({}): {}", m.name, i, o.op, o.detail));
        }
    }
    return out;
}

std::set<std::string> Report::matching_models() const {
    std::set<std::string> out;
    for (const auto& m : models) {
        if (m.matches()) out.insert(m.name);
    }
    return out;
}

std::map<std::string, std::pair<std::size_t, std::size_t>> Report::per_op() const {
    std::map<std::string, std::pair<std::size_t, std::size_t>> out;
    for (const auto& m : models) {
        for (const auto& o : m.outputs) {
            // operator[] starts each new op at (0, 0) before counting.
            auto& [full, total] = out[o.op];
            full += o.result == OutputResult::Full;
            ++total;
        }
    }
    return out;
}

fs::path node_test_root(const fs::path& onnx_package_dir) {
    return onnx_package_dir / "backend" / "test" / "data" / "node";
}

// Only immediate subdirectories holding model.onnx are used, and sorting makes the report order
// stable. directory_iterator throws if node_root does not exist.
Report run(const fs::path& node_root) {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(node_root)) {
        if (fs::exists(entry.path() / "model.onnx")) dirs.push_back(entry.path());
    }
    std::sort(dirs.begin(), dirs.end());
    Report report;
    for (const auto& dir : dirs) report.models.push_back(check_model(dir, report.seconds));
    return report;
}

// Text from '#' onward and trailing whitespace are removed, but leading whitespace is kept; blank
// lines are dropped and repeated names collapse.
std::set<std::string> read_list(const fs::path& path) {
    std::set<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (!line.empty()) out.insert(line);
    }
    return out;
}

std::map<std::string, std::size_t> read_reference_counts(const fs::path& path) {
    std::map<std::string, std::size_t> out;
    for (const auto& line : read_list(path)) {
        // Splitting at the last space lets the op name itself contain spaces. Lines without a
        // space are skipped, and a non-numeric count makes stoul throw.
        auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        out[line.substr(0, space)] = std::stoul(line.substr(space + 1));
    }
    return out;
}

// reference_total sums every reference op, but the table lists only ops that appear in the report,
// so reference-only ops count in the header line without getting a row.
std::string format_report(const Report& report, const std::map<std::string, std::size_t>& reference) {
    std::size_t reference_total = 0;
    for (const auto& [op, n] : reference) reference_total += n;
    std::string out = fmt::format(
        "shape conformance: {} models, {} match fully; {} of {} tensor outputs inferred fully "
        "(onnx infer_shapes: {}); {} contradictions; {:.2f} s\n",
        report.models.size(), report.matching_models().size(), report.outputs_full(), report.outputs_total(),
        reference_total, report.contradictions().size(), report.seconds);
    out += fmt::format("{:<40} {:>6} {:>6} {:>6}\n", "op", "ours", "onnx", "total");
    for (const auto& [op, counts] : report.per_op()) {
        auto ref = reference.find(op);
        std::size_t theirs = ref == reference.end() ? 0 : ref->second;
        // "  <" flags ops where our full count is below the reference count, for example 3 against
        // 5.
        out += fmt::format("{:<40} {:>6} {:>6} {:>6}{}\n", op, counts.first, theirs, counts.second,
                           counts.first < theirs ? "  <" : "");
    }
    return out;
}

}  // namespace corvane::shape::conformance
