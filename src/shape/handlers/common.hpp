#pragma once
// Helpers shared by the operator handlers: typed inputs, known integer operands, attributes,
// axis normalisation, and the handler declarations that the registration functions need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shape/infer.hpp"

namespace corvane::shape::handlers {

using Dims = std::vector<SymDim>;
using Int128 = __int128;

inline constexpr std::int64_t kMaxExtent = INT64_MAX;

// The input's ShapeInfo when the slot exists and is typed.
inline const ShapeInfo* typed(const InferenceContext& ctx, std::size_t i) {
    return i < ctx.inputs.size() && ctx.inputs[i].shape ? &*ctx.inputs[i].shape : nullptr;
}
inline const KnownData* known(const InferenceContext& ctx, std::size_t i) {
    return i < ctx.inputs.size() && ctx.inputs[i].data ? &*ctx.inputs[i].data : nullptr;
}
// The node lists input i: the slot exists and is not an absent optional input.
inline bool lists_input(const InferenceContext& ctx, std::size_t i) {
    return i < ctx.node.inputs.size() && ctx.node.inputs[i].has_value();
}
inline std::size_t input_slots(const InferenceContext& ctx) { return ctx.node.inputs.size(); }
inline std::size_t output_slots(const InferenceContext& ctx) { return ctx.node.outputs.size(); }

// Known data read as integers: every value a known constant.
std::optional<std::vector<std::int64_t>> known_ints(const KnownData* data);
inline std::optional<std::vector<std::int64_t>> known_ints(const InferenceContext& ctx, std::size_t i) {
    return known_ints(known(ctx, i));
}

std::optional<std::int64_t> int_attr(const onnx::Node& node, std::string_view name);
std::optional<std::vector<std::int64_t>> ints_attr(const onnx::Node& node, std::string_view name);
// A String attribute as UTF-8 text; nothing when absent or of another kind.
std::optional<std::string_view> str_attr(const onnx::Node& node, std::string_view name);
// Flag: an integer attribute with a non-zero value.
bool flag_attr(const onnx::Node& node, std::string_view name);

// A negative axis counts from the end; nothing when the result lies outside [0, rank).
std::optional<std::int64_t> normalize_axis(std::int64_t axis, std::int64_t rank);

// Extents of 128-bit arithmetic as a constant dim, or nothing outside 0..=i64::MAX.
std::optional<std::int64_t> fit_extent(Int128 v);
std::string to_string(Int128 v);

inline ShapeInfo shape_of(onnx::DataType dtype, Dims dims) { return ShapeInfo{dtype, std::move(dims)}; }
inline HandlerResult fail(std::string op, std::string detail) {
    return std::unexpected(ShapeInferenceError::invalid(std::move(op), std::move(detail)));
}
inline HandlerResult fail_rank(std::string op, std::uint64_t index, std::uint64_t rank, std::string detail) {
    return std::unexpected(ShapeInferenceError::invalid_rank(std::move(op), index, rank, std::move(detail)));
}

// InvalidRank "input must be a 1-D tensor" when the node lists input k and it is typed with rank other than 1.
HandlerResult require_1d_input(const InferenceContext& ctx, std::size_t k, std::string_view op);

// Output 0 takes input 0's dims and element type.
HandlerResult infer_unary(InferenceContext& ctx);

// Handlers of other files named by the registration functions.
HandlerResult infer_concat(InferenceContext& ctx);
HandlerResult infer_slice(InferenceContext& ctx);
HandlerResult infer_split(InferenceContext& ctx);
HandlerResult infer_gather(InferenceContext& ctx);
HandlerResult infer_gather_elements(InferenceContext& ctx);
HandlerResult infer_gather_nd(InferenceContext& ctx);
HandlerResult infer_scatter_elements(InferenceContext& ctx);
HandlerResult infer_scatter_nd(InferenceContext& ctx);
HandlerResult infer_trilu(InferenceContext& ctx);
HandlerResult infer_resize_v10(InferenceContext& ctx);
HandlerResult infer_resize(InferenceContext& ctx);
HandlerResult infer_depth_to_space(InferenceContext& ctx);
HandlerResult infer_space_to_depth(InferenceContext& ctx);
HandlerResult infer_conv(InferenceContext& ctx);
HandlerResult infer_pool(InferenceContext& ctx);
HandlerResult infer_global_pool(InferenceContext& ctx);
HandlerResult infer_pad(InferenceContext& ctx);
HandlerResult infer_tile(InferenceContext& ctx);
HandlerResult infer_range(InferenceContext& ctx);
HandlerResult infer_cumsum(InferenceContext& ctx);

}  // namespace corvane::shape::handlers
