#include "shape/handlers/common.hpp"

namespace corvane::shape::handlers {

std::optional<std::vector<std::int64_t>> known_ints(const KnownData* data) {
    if (data == nullptr) return std::nullopt;
    std::vector<std::int64_t> out;
    out.reserve(data->values.size());
    for (const auto& v : data->values) {
        auto c = v.as_constant();
        if (!c) return std::nullopt;
        out.push_back(*c);
    }
    return out;
}

std::optional<std::int64_t> int_attr(const onnx::Node& node, std::string_view name) {
    const auto* a = node.attribute(name);
    if (a == nullptr) return std::nullopt;
    if (const auto* v = a->get<std::int64_t>()) return *v;
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> ints_attr(const onnx::Node& node, std::string_view name) {
    const auto* a = node.attribute(name);
    if (a == nullptr) return std::nullopt;
    if (const auto* v = a->get<std::vector<std::int64_t>>()) return *v;
    return std::nullopt;
}

std::optional<std::string_view> str_attr(const onnx::Node& node, std::string_view name) {
    const auto* a = node.attribute(name);
    return a == nullptr ? std::nullopt : a->as_str();
}

bool flag_attr(const onnx::Node& node, std::string_view name) { return int_attr(node, name).value_or(0) != 0; }

// ONNX's axis rule: valid in [-rank, rank), a negative axis counting from the end. In 128 bits, so
// that an extreme attribute value cannot overflow the addition.
std::optional<std::int64_t> normalize_axis(std::int64_t axis, std::int64_t rank) {
    Int128 a = axis;
    if (a < 0) a += rank;
    if (a < 0 || a >= rank) return std::nullopt;
    return static_cast<std::int64_t>(a);
}

// Extents are computed in 128 bits from i64 operands; a result that does not fit back into a
// non-negative i64 is no extent a tensor can have.
std::optional<std::int64_t> fit_extent(Int128 v) {
    if (v < 0 || v > kMaxExtent) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::string to_string(Int128 v) {
    if (v == 0) return "0";
    bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string s;
    while (u != 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return neg ? "-" + s : s;
}

HandlerResult require_1d_input(const InferenceContext& ctx, std::size_t k, std::string_view op) {
    if (!lists_input(ctx, k)) return {};
    const ShapeInfo* s = typed(ctx, k);
    if (s != nullptr && s->dims.size() != 1)
        return fail_rank(std::string(op), k, s->dims.size(), "input must be a 1-D tensor");
    return {};
}

HandlerResult infer_unary(InferenceContext& ctx) {
    if (const ShapeInfo* x = typed(ctx, 0)) set_output_shape(ctx, 0, *x);
    return {};
}

}  // namespace corvane::shape::handlers
