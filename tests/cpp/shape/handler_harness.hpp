/*
 * Builds a one-node graph from a Call, runs the built-in handler that a shared registry returns
 * for the call's domain, op type and opset, and hands back the handler's result together with the
 * output infos it filled. Input slot i gets value id i and output i gets id 100 + i. Fresh symbols
 * start at kFresh, so a test can name them with f(n) while its own symbols use small ids through
 * s(id). The small constructors build typed, untyped and known-data inputs, and the attr helpers
 * build the attribute pairs that run copies onto the node.
 */
#pragma once
// Runs one built-in handler on hand-made input infos: a node with the given attributes, inputs
// (nullopt for an absent optional input) and output count, under one default-domain opset.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shape/infer.hpp"
#include "shape/registry.hpp"

namespace corvane::shape::test {

using onnx::DataType;
using Dims = std::vector<SymDim>;

inline SymDim c(std::int64_t v) { return SymDim::constant(v); }
inline SymDim s(std::uint32_t id) { return SymDim::symbol(id); }
// The first fresh symbol a handler hands out in this harness.
inline constexpr std::uint32_t kFresh = 1000;
// f(0), f(1), … are the symbols kFresh, kFresh + 1, …; tests compare outputs against them in the
// order a handler is expected to draw them.
inline SymDim f(std::uint32_t n = 0) { return SymDim::symbol(kFresh + n); }

inline ValueInfo typed(DataType t, Dims dims) { return ValueInfo{ShapeInfo{t, std::move(dims)}, std::nullopt}; }
inline ValueInfo untyped() { return ValueInfo{}; }
// A typed 1-D Int64 input with known values.
inline ValueInfo ints(std::vector<std::int64_t> values) {
    Dims v;
    for (auto x : values) v.push_back(c(x));
    auto n = static_cast<std::int64_t>(values.size());
    // The shape is [n] and the known data repeats the same n values as constant dims, so folding
    // handlers can read them; an empty list gives shape [0].
    return ValueInfo{ShapeInfo{DataType::Int64, {c(n)}}, known_data_vector(DataType::Int64, std::move(v))};
}
inline ValueInfo dims_data(Dims values) {
    auto n = static_cast<std::int64_t>(values.size());
    return ValueInfo{ShapeInfo{DataType::Int64, {c(n)}}, known_data_vector(DataType::Int64, std::move(values))};
}
inline ValueInfo scalar_int(SymDim v) {
    return ValueInfo{ShapeInfo{DataType::Int64, {}}, known_data_scalar(DataType::Int64, std::move(v))};
}
// With scalar set, both the known-data shape and the dims stay empty, giving a rank-0 value;
// otherwise both are [values.size()].
inline ValueInfo floats(DataType t, std::vector<double> values, bool scalar = false) {
    KnownData k;
    k.dtype = t;
    if (!scalar) k.shape = {values.size()};
    k.floats = std::move(values);
    Dims d;
    if (!scalar) d.push_back(c(static_cast<std::int64_t>(k.floats->size())));
    return ValueInfo{ShapeInfo{t, d}, std::move(k)};
}

inline std::pair<std::string, onnx::Attribute> attr(std::string name, std::int64_t v) { return {std::move(name), {v}}; }
inline std::pair<std::string, onnx::Attribute> attr(std::string name, std::vector<std::int64_t> v) {
    return {std::move(name), {std::move(v)}};
}
inline std::pair<std::string, onnx::Attribute> attr_s(std::string name, const char* v) {
    return {std::move(name), {std::string(v)}};
}
inline std::pair<std::string, onnx::Attribute> attr_tensor(std::string name, onnx::TensorData t) {
    return {std::move(name), {std::move(t)}};
}

struct Run {
    HandlerResult result;
    std::vector<ValueInfo> outputs;

    // The optional is dereferenced unchecked, so call this only after has(i) is true; at() throws
    // for an index past the output count.
    const ShapeInfo& shape(std::size_t i = 0) const { return *outputs.at(i).shape; }
    bool has(std::size_t i = 0) const { return outputs.at(i).shape.has_value(); }
    const Dims& dims(std::size_t i = 0) const { return shape(i).dims; }
    // Returns "(success)" when the result holds, so an EXPECT_EQ against an error text fails with
    // a readable message instead of reading an absent error.
    std::string error() const { return result ? std::string("(success)") : result.error().to_string(); }
};

struct Call {
    std::string op;
    std::vector<std::optional<ValueInfo>> inputs;
    std::vector<std::pair<std::string, onnx::Attribute>> attrs = {};
    std::size_t outputs = 1;
    std::int64_t opset = 17;
    std::string domain = "";
};

inline Run run(const Call& call) {
    // Built once and shared by every run call in the test binary.
    static const HandlerRegistry registry = HandlerRegistry::with_builtins();
    onnx::Node node;
    node.op_type = call.op;
    node.domain = call.domain;
    std::vector<ValueInfo> infos;
    for (std::size_t i = 0; i < call.inputs.size(); ++i) {
        // An absent input still takes an index, so later inputs keep their positions; its slot
        // holds nullopt and its info is an empty ValueInfo.
        node.inputs.push_back(call.inputs[i] ? std::optional(onnx::ValueId{static_cast<std::uint32_t>(i)})
                                             : std::nullopt);
        infos.push_back(call.inputs[i].value_or(ValueInfo{}));
    }
    for (std::size_t i = 0; i < call.outputs; ++i)
        node.outputs.push_back(onnx::ValueId{static_cast<std::uint32_t>(100 + i)});
    for (const auto& [k, v] : call.attrs) node.attributes.emplace(k, v);
    // opsets.at(call.domain) below throws for any domain not listed here, so only these three
    // domains can be tested.
    OpsetMap opsets{{"", call.opset}, {"com.microsoft", 1}, {"pkg.zelm", 1}};
    FreshSymbols fresh;
    fresh.next = kFresh;
    HandlerFn fn = registry.lookup(call.domain, call.op, static_cast<std::uint64_t>(opsets.at(call.domain)));
    EXPECT_NE(fn, nullptr) << call.op << " has no handler";
    InferenceContext ctx{std::move(infos), std::vector<ValueInfo>(call.outputs), node, opsets, fresh};
    // Without a handler the Run carries a default-constructed result and the untouched outputs;
    // EXPECT_NE above has already recorded the failure.
    if (fn == nullptr) return Run{{}, ctx.outputs};
    HandlerResult r = fn(ctx);
    return Run{r, std::move(ctx.outputs)};
}

// Known integer values of output i.
inline Dims values(const Run& r, std::size_t i = 0) {
    const auto& d = r.outputs.at(i).data;
    // An output without known data gives empty Dims, so tests check .empty() to mean nothing was
    // folded.
    return d ? d->values : Dims{};
}

}  // namespace corvane::shape::test
