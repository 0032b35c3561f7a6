/*
 * Implements graph_difference by rendering values, dims and types as text and comparing the two
 * graphs section by section. It returns a short label for the first mismatch, or an empty string.
 * The order is inputs, outputs, named values, nodes in node_ids order (header, arity, operand
 * texts, attributes), then initializers by value name. Value ids are never compared directly, only
 * the text they render to, so two graphs with different numbering can still agree. Graph
 * attributes recurse through graph_difference, and the weight stores are only used to read
 * external initializer bytes.
 */
#include "graph_compare.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::onnx::test {
namespace {

// A known dim prints its number. A symbolic dim prints its symbol's name, or "?" when the symbol
// is missing or unnamed.
std::string dim_text(const Graph& g, const Dim& d) {
    if (d.is_known()) return std::to_string(d.value);
    auto it = g.symbols.find(d.symbol_id());
    return it != g.symbols.end() && it->second.name ? *it->second.name : std::string("?");
}

// For example, dims 2, a symbol named batch and an unnamed symbol render as [2,batch,?].
std::string dims_text(const Graph& g, const std::vector<Dim>& dims) {
    std::vector<std::string> parts;
    for (const Dim& d : dims) parts.push_back(dim_text(g, d));
    return fmt::format("[{}]", fmt::join(parts, ","));
}

// Renders name:dtype:dims, where a trailing "?" marks an unknown dtype or shape. For example, a
// value b with a known dtype but unknown shape [2] ends in ":[2]?". An absent optional operand
// renders as <absent>.
std::string value_text(const Graph& g, std::optional<ValueId> id) {
    if (!id) return "<absent>";
    const Value& v = g.value(*id);
    return fmt::format("{}:{}{}:{}{}", v.name.value_or(""), name(v.dtype), g.has_known_dtype(*id) ? "" : "?",
                       dims_text(g, v.dims), g.has_known_shape(*id) ? "" : "?");
}

// Recurses into the inner type. It prints "-" when there is none and the kind as its integer
// value.
std::string type_text(const Graph& g, const TypeDesc& t) {
    std::string inner = t.inner ? type_text(g, *t.inner) : "-";
    return fmt::format("{}:{}:{}:{}", static_cast<int>(t.kind), name(t.elem_type), dims_text(g, t.dims), inner);
}

// One comparable form for inline and external initializers.
struct TensorView {
    std::vector<std::uint64_t> dims;
    DataType dtype;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> strings;
    bool operator==(const TensorView&) const = default;
};

// Inline data is copied as is, and external data is read through the store. With no store, or when
// no bytes come back, the bytes stay empty, so two external initializers with equal dims and dtype
// then compare equal. External initializers never carry strings.
TensorView view(const Initializer& init, const WeightStore* store) {
    if (const auto* t = std::get_if<TensorData>(&init)) return {t->dims, t->dtype, t->bytes, t->strings};
    const auto& e = std::get<ExternalData>(init);
    auto bytes = store != nullptr ? store->initializer_bytes(init) : std::nullopt;
    return {e.dims,
            e.dtype,
            bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{},
            {}};
}

bool same_tensor(const TensorData& a, const TensorData& b) {
    return a.dims == b.dims && a.dtype == b.dtype && a.bytes == b.bytes && a.strings == b.strings;
}

// Prefers the subgraph registered under (node, key) in g.subgraphs, and falls back to the graph
// held in the attribute.
const Graph& held_graph(const Graph& g, NodeId node, const std::string& key, const GraphPtr& held) {
    auto it = g.subgraphs.find({node, key});
    return it != g.subgraphs.end() ? *it->second : *held;
}

std::string attribute_difference(const Graph& a, const Node& na, const Attribute& x, const Graph& b, const Node& nb,
                                 const Attribute& y, const std::string& attr) {
    if (x.kind() != y.kind()) return "kind";
    if (const auto* t = x.get<TensorData>()) return same_tensor(*t, *y.get<TensorData>()) ? "" : "tensor";
    if (const auto* ts = x.get<std::vector<TensorData>>()) {
        const auto& us = *y.get<std::vector<TensorData>>();
        if (ts->size() != us.size()) return "tensor count";
        for (std::size_t i = 0; i < ts->size(); ++i) {
            if (!same_tensor((*ts)[i], us[i])) return "tensors";
        }
        return "";
    }
    if (const auto* g = x.get<GraphPtr>()) {
        return graph_difference(held_graph(a, na.id, attr, *g), nullptr, held_graph(b, nb.id, attr, *y.get<GraphPtr>()),
                                nullptr);
    }
    if (const auto* gs = x.get<std::vector<GraphPtr>>()) {
        const auto& hs = *y.get<std::vector<GraphPtr>>();
        if (gs->size() != hs.size()) return "graph count";
        for (std::size_t i = 0; i < gs->size(); ++i) {
            // List elements are looked up under the key "name[i]", matching how the graph keys
            // them.
            auto key = fmt::format("{}[{}]", attr, i);
            auto d = graph_difference(held_graph(a, na.id, key, (*gs)[i]), nullptr, held_graph(b, nb.id, key, hs[i]),
                                      nullptr);
            if (!d.empty()) return d;
        }
        return "";
    }
    if (const auto* t = x.get<TypeDesc>()) return type_text(a, *t) == type_text(b, *y.get<TypeDesc>()) ? "" : "type";
    if (const auto* ts = x.get<std::vector<TypeDesc>>()) {
        const auto& us = *y.get<std::vector<TypeDesc>>();
        if (ts->size() != us.size()) return "type count";
        for (std::size_t i = 0; i < ts->size(); ++i) {
            if (type_text(a, (*ts)[i]) != type_text(b, us[i])) return "types";
        }
        return "";
    }
    if (const auto* s = x.get<SparseTensorData>()) {
        const auto& u = *y.get<SparseTensorData>();
        return same_tensor(s->values, u.values) && same_tensor(s->indices, u.indices) && s->dims == u.dims ? ""
                                                                                                           : "sparse";
    }
    if (const auto* f = x.get<float>()) {
        float g = *y.get<float>();
        // NaN only differs from itself, so two NaNs count as equal here.
        return (*f == g || (*f != *f && g != g)) ? "" : "float";
    }
    if (const auto* i = x.get<std::int64_t>()) return *i == *y.get<std::int64_t>() ? "" : "int";
    if (const auto* t = x.get<std::string>()) return *t == *y.get<std::string>() ? "" : "string";
    if (const auto* is = x.get<std::vector<std::int64_t>>())
        return *is == *y.get<std::vector<std::int64_t>>() ? "" : "ints";
    if (const auto* ss = x.get<std::vector<std::string>>())
        return *ss == *y.get<std::vector<std::string>>() ? "" : "strings";
    if (const auto* fs = x.get<std::vector<float>>()) {
        const auto& gs = *y.get<std::vector<float>>();
        if (fs->size() != gs.size()) return "float count";
        for (std::size_t i = 0; i < fs->size(); ++i) {
            if (!((*fs)[i] == gs[i] || ((*fs)[i] != (*fs)[i] && gs[i] != gs[i]))) return "floats";
        }
        return "";
    }
    // The last remaining kind is a list of sparse tensors, compared with ==.
    const auto& ss = *x.get<std::vector<SparseTensorData>>();
    const auto& us = *y.get<std::vector<SparseTensorData>>();
    return ss == us ? "" : "sparse tensors";
}

std::string list_text(const Graph& g, const std::vector<ValueId>& ids) {
    std::vector<std::string> parts;
    for (ValueId id : ids) parts.push_back(value_text(g, id));
    return fmt::format("{}", fmt::join(parts, " "));
}

// Only values with a non-empty name, keyed by that name, so renumbered ids do not matter. Unnamed
// values are skipped.
std::map<std::string, std::string> named_values(const Graph& g) {
    std::map<std::string, std::string> out;
    for (ValueId id : g.value_ids()) {
        if (const auto& n = g.value(id).name; n && !n->empty()) out[*n] = value_text(g, id);
    }
    return out;
}

}  // namespace

// Checks run cheapest and most telling first, so the label points at the earliest section that
// differs.
std::string graph_difference(const Graph& a, const WeightStore* wa, const Graph& b, const WeightStore* wb) {
    if (auto x = list_text(a, a.inputs()), y = list_text(b, b.inputs()); x != y) return "inputs: " + x + " | " + y;
    if (auto x = list_text(a, a.outputs()), y = list_text(b, b.outputs()); x != y) return "outputs: " + x + " | " + y;
    auto va = named_values(a), vb = named_values(b);
    for (const auto& [n, t] : va) {
        auto it = vb.find(n);
        if (it == vb.end()) return "value missing: " + t;
        if (it->second != t) return "value: " + t + " | " + it->second;
    }
    // Every name in a was found in b, so a size mismatch can only mean b has extra named values.
    if (va.size() != vb.size()) return "extra values";
    auto na = a.node_ids(), nb = b.node_ids();
    if (na.size() != nb.size()) return fmt::format("node count {} | {}", na.size(), nb.size());
    for (std::size_t i = 0; i < na.size(); ++i) {
        const Node& x = a.node(na[i]);
        const Node& y = b.node(nb[i]);
        auto where = fmt::format("node {} ({}): ", i, x.op_type);
        if (x.op_type != y.op_type || x.domain != y.domain || x.name != y.name || x.doc_string != y.doc_string) {
            return where + "header";
        }
        if (x.inputs.size() != y.inputs.size() || x.outputs.size() != y.outputs.size()) return where + "arity";
        for (std::size_t k = 0; k < x.inputs.size(); ++k) {
            if (value_text(a, x.inputs[k]) != value_text(b, y.inputs[k])) {
                return where + "input " + value_text(a, x.inputs[k]) + " | " + value_text(b, y.inputs[k]);
            }
        }
        for (std::size_t k = 0; k < x.outputs.size(); ++k) {
            if (value_text(a, x.outputs[k]) != value_text(b, y.outputs[k])) {
                return where + "output " + value_text(a, x.outputs[k]) + " | " + value_text(b, y.outputs[k]);
            }
        }
        if (x.attributes.size() != y.attributes.size()) return where + "attribute count";
        // Attributes are walked side by side, so both nodes must list the same names in the same
        // order.
        for (auto ix = x.attributes.begin(), iy = y.attributes.begin(); ix != x.attributes.end(); ++ix, ++iy) {
            if (ix->first != iy->first) return where + "attribute names";
            auto d = attribute_difference(a, x, ix->second, b, y, iy->second, ix->first);
            if (!d.empty()) return where + "attribute " + ix->first + ": " + d;
        }
    }
    // Keyed by value name. Unnamed initializers all share the key "", and emplace keeps the first
    // of them.
    std::map<std::string, TensorView> ia, ib;
    for (const auto& [id, init] : a.initializers) ia.emplace(a.value(id).name.value_or(""), view(init, wa));
    for (const auto& [id, init] : b.initializers) ib.emplace(b.value(id).name.value_or(""), view(init, wb));
    if (ia != ib) return "initializers";
    return "";
}

}  // namespace corvane::onnx::test
