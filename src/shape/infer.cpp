// Symbolic shape inference. Nodes are visited in topological order; the handler registered for a
// node's (domain, operator, opset) derives its outputs' element types and shapes from its inputs',
// and for small integer tensors their values too (KnownData), so that the shape arithmetic exporters
// emit (Shape → Gather → Concat → Reshape) resolves to symbols. An operator without a handler leaves
// its outputs unknown; inference never fails a load for an operator it does not know.
//
// Subgraphs (the bodies of If, Loop and Scan) see the enclosing values by name through an
// OuterScope. Outer symbols are renumbered into the subgraph's own symbol space and mapped back by
// inner_to_outer, which is how the If merge tells that both branches produce the same outer symbol.
#include "shape/infer.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "shape/registry.hpp"

namespace corvane::shape {

using onnx::Dim;
using onnx::Graph;
using onnx::Node;
using onnx::NodeId;
using onnx::Value;
using onnx::ValueId;

void set_output_shape(InferenceContext& ctx, std::size_t index, ShapeInfo shape) {
    if (index < ctx.outputs.size()) ctx.outputs[index].shape = std::move(shape);
}

void set_output_data(InferenceContext& ctx, std::size_t index, KnownData data) {
    if (index < ctx.outputs.size()) ctx.outputs[index].data = std::move(data);
}

std::int64_t opset_version(const InferenceContext& ctx, std::string_view domain) {
    if (domain == "ai.onnx") domain = {};
    auto it = ctx.opsets.find(std::string(domain));
    return it == ctx.opsets.end() ? 1 : it->second;
}

SymDim fresh_symbol(InferenceContext& ctx) { return ctx.fresh.fresh(); }

namespace {

struct OuterScope {
    std::map<std::string, ValueInfo> entries;
    std::map<std::uint32_t, std::uint32_t> inner_to_outer;
};

// Result of the If merge for one output position.
struct BranchOutput {
    enum class Kind { Shaped, ElementTypeOnly, Unknown };
    Kind kind = Kind::Unknown;
    onnx::DataType dtype = onnx::DataType::Float32;
    std::vector<SymDim> dims;
};

using Result = std::expected<InferenceOutcome, ShapeInferenceError>;

Result infer_graph(const HandlerRegistry& registry, Graph& graph, const OpsetMap& opsets, const OuterScope& inherited);

std::vector<SymDim> to_sym(const std::vector<Dim>& dims) {
    std::vector<SymDim> out;
    out.reserve(dims.size());
    for (const auto& d : dims) out.push_back(SymDim::from_dim(d));
    return out;
}

class Level {
  public:
    Level(const HandlerRegistry& registry, Graph& graph, const OpsetMap& opsets)
        : registry_(registry), graph_(graph), opsets_(opsets) {}

    Result run(const OuterScope& inherited);

  private:
    void start_fresh_symbols();
    void build_outer_scope(const OuterScope& inherited);
    SymDim transfer_scope_dim(const SymDim& d, std::map<std::uint32_t, std::uint32_t>& outer_to_inner);
    void seed_declared();
    void seed_outer_refs();
    void publish(ValueId id);
    std::expected<void, ShapeInferenceError> infer_subgraphs(NodeId nid,
                                                             std::map<std::string, InferenceOutcome>& outcomes);
    std::expected<void, ShapeInferenceError> dispatch_node(const Node& node);
    std::expected<void, ShapeInferenceError> merge_if_branches(const Node& node,
                                                               const std::map<std::string, InferenceOutcome>& outcomes);
    std::vector<SymDim> merge_branch_dims(const Value& t, const Value& e, const InferenceOutcome& then_out,
                                          const InferenceOutcome& else_out);
    void reconcile_declared(const std::vector<std::pair<ValueId, std::vector<Dim>>>& declared);
    InferenceOutcome write_back();

    const HandlerRegistry& registry_;
    Graph& graph_;
    const OpsetMap& opsets_;
    std::map<ValueId, ShapeInfo> shapes_;
    std::map<ValueId, KnownData> data_;
    FreshSymbols fresh_;
    OuterScope outer_;
    std::optional<OuterScope> sub_scope_;
    std::vector<ValueId> pending_;
};

// Fresh symbols start above i32's range and above every symbol the graph already holds, so a symbol
// made here never collides with a declared one (dim_param) or one made by an earlier pass.
void Level::start_fresh_symbols() {
    std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
    if (!graph_.symbols.empty()) largest = std::max<std::uint64_t>(largest, graph_.symbols.rbegin()->first);
    for (ValueId id : graph_.value_ids()) {
        for (const Dim& d : graph_.value(id).dims) {
            if (!d.is_known()) largest = std::max<std::uint64_t>(largest, d.symbol_id());
        }
    }
    fresh_.next =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(largest + 1, std::numeric_limits<std::uint32_t>::max()));
}

SymDim Level::transfer_scope_dim(const SymDim& d, std::map<std::uint32_t, std::uint32_t>& outer_to_inner) {
    if (d.is_constant()) return d;
    if (auto s = d.as_symbol()) {
        auto it = outer_to_inner.find(*s);
        if (it == outer_to_inner.end()) {
            auto inner = fresh_.fresh_id();
            if (!inner) return SymDim::unknown();
            it = outer_to_inner.emplace(*s, *inner).first;
            outer_.inner_to_outer[*inner] = *s;
        }
        return SymDim::symbol(it->second);
    }
    return fresh_.fresh();
}

// Names this graph defines (node outputs, inputs, initializers) shadow the enclosing ones.
void Level::build_outer_scope(const OuterScope& inherited) {
    std::unordered_set<std::string> local;
    for (ValueId id : graph_.value_ids()) {
        const Value& v = graph_.value(id);
        if (v.name && (v.producer || v.is_graph_input || graph_.initializers.contains(id))) local.insert(*v.name);
    }
    std::map<std::uint32_t, std::uint32_t> outer_to_inner;
    for (const auto& [name, info] : inherited.entries) {
        if (local.contains(name)) continue;
        ValueInfo moved;
        if (info.shape) {
            ShapeInfo s{info.shape->dtype, {}};
            for (const auto& d : info.shape->dims) s.dims.push_back(transfer_scope_dim(d, outer_to_inner));
            moved.shape = std::move(s);
        }
        if (info.data) {
            KnownData k = *info.data;
            for (auto& v : k.values) v = transfer_scope_dim(v, outer_to_inner);
            moved.data = std::move(k);
        }
        outer_.entries.emplace(name, std::move(moved));
    }
}

void Level::seed_declared() {
    for (ValueId id : graph_.value_ids()) {
        if (!graph_.has_known_dtype(id) || !graph_.has_known_shape(id)) continue;
        const Value& v = graph_.value(id);
        shapes_[id] = ShapeInfo{v.dtype, to_sym(v.dims)};
    }
    for (const auto& [id, init] : graph_.initializers) {
        const auto* t = std::get_if<onnx::TensorData>(&init);
        if (t == nullptr) continue;
        if (auto k = known_data_from_tensor(t->dtype, t->dims, t->bytes)) data_[id] = std::move(*k);
    }
}

void Level::seed_outer_refs() {
    for (ValueId id : graph_.value_ids()) {
        const Value& v = graph_.value(id);
        if (!v.name || v.producer || v.is_graph_input || graph_.initializers.contains(id)) continue;
        auto it = outer_.entries.find(*v.name);
        if (it == outer_.entries.end()) continue;
        if (it->second.shape) shapes_[id] = *it->second.shape;
        if (it->second.data) data_[id] = *it->second.data;
    }
}

void Level::publish(ValueId id) {
    const Value* v = graph_.try_value(id);
    if (v == nullptr || !v->name) return;
    auto normalize = [&](const SymDim& d) {
        auto dim = to_graph_dim(fresh_, d);
        return dim ? SymDim::from_dim(*dim) : SymDim::unknown();
    };
    ValueInfo info;
    if (auto s = shapes_.find(id); s != shapes_.end()) {
        ShapeInfo shape{s->second.dtype, {}};
        for (const auto& d : s->second.dims) shape.dims.push_back(normalize(d));
        info.shape = std::move(shape);
        if (auto k = data_.find(id); k != data_.end()) {
            KnownData data = k->second;
            for (auto& d : data.values) d = normalize(d);
            info.data = std::move(data);
        }
    }
    sub_scope_->entries.insert_or_assign(*v->name, std::move(info));
}

// The scope handed to subgraphs is built on first need, then extended with the outputs of the nodes
// visited since (pending_): a body sees exactly the values computed before its own node.
std::expected<void, ShapeInferenceError> Level::infer_subgraphs(NodeId nid,
                                                                std::map<std::string, InferenceOutcome>& outcomes) {
    auto first = graph_.subgraphs.lower_bound(onnx::SubgraphKey(nid, std::string()));
    if (first == graph_.subgraphs.end() || first->first.first != nid) return {};
    if (!sub_scope_) {
        sub_scope_ = outer_;
        for (ValueId id : graph_.inputs()) publish(id);
        for (const auto& [id, init] : graph_.initializers) publish(id);
    }
    for (ValueId id : pending_) publish(id);
    pending_.clear();
    const Node& node = graph_.node(nid);
    bool is_if = node.op_type == "If" && node.domain.empty();
    for (auto it = first; it != graph_.subgraphs.end() && it->first.first == nid; ++it) {
        auto outcome = infer_graph(registry_, *it->second, opsets_, *sub_scope_);
        // A branch that cannot be inferred may be one the model never takes: the If's outputs
        // stay unknown instead of failing the load.
        if (!outcome && is_if) continue;
        auto inferred = CORVANE_TRY(std::move(outcome));
        outcomes.emplace(it->first.second, std::move(inferred));
    }
    return {};
}

std::expected<void, ShapeInferenceError> Level::dispatch_node(const Node& node) {
    auto version_it = opsets_.find(node.domain);
    // A domain the model does not import counts as opset 1, the oldest definition.
    std::int64_t version = version_it == opsets_.end() ? 1 : version_it->second;
    HandlerFn handler = registry_.lookup(node.domain, node.op_type, static_cast<std::uint64_t>(version));
    if (handler == nullptr) return {};
    InferenceContext ctx{{}, std::vector<ValueInfo>(node.outputs.size()), node, opsets_, fresh_};
    ctx.inputs.reserve(node.inputs.size());
    for (const auto& in : node.inputs) {
        ValueInfo info;
        if (in) {
            if (auto s = shapes_.find(*in); s != shapes_.end()) info.shape = s->second;
            if (auto k = data_.find(*in); k != data_.end()) info.data = k->second;
        }
        ctx.inputs.push_back(std::move(info));
    }
    CORVANE_TRY(handler(ctx));
    for (std::size_t i = 0; i < std::min(ctx.outputs.size(), node.outputs.size()); ++i) {
        ValueId out = node.outputs[i];
        if (ctx.outputs[i].shape) shapes_[out] = std::move(*ctx.outputs[i].shape);
        // Values are kept for small tensors only: shape arithmetic needs a handful, and a large constant
        // would cost memory at every node it flows through.
        if (ctx.outputs[i].data && ctx.outputs[i].data->values.size() <= kMaxKnownElements) {
            data_[out] = std::move(*ctx.outputs[i].data);
        }
    }
    return {};
}

// The If output takes a dimension both branches agree on: an equal constant, or two inner symbols
// that stand for the same outer one. Anything else is a fresh symbol: the rank is all that is known.
std::vector<SymDim> Level::merge_branch_dims(const Value& t, const Value& e, const InferenceOutcome& then_out,
                                             const InferenceOutcome& else_out) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::vector<SymDim> dims;
    for (std::size_t i = 0; i < t.dims.size(); ++i) {
        const Dim& a = t.dims[i];
        const Dim& b = e.dims[i];
        if (a.is_known() && b.is_known() && a.value == b.value && a.value < kLimit) {
            dims.push_back(SymDim::constant(static_cast<std::int64_t>(a.value)));
            continue;
        }
        if (!a.is_known() && !b.is_known()) {
            auto ta = then_out.inner_to_outer.find(a.symbol_id());
            auto eb = else_out.inner_to_outer.find(b.symbol_id());
            if (ta != then_out.inner_to_outer.end() && eb != else_out.inner_to_outer.end() &&
                ta->second == eb->second) {
                dims.push_back(SymDim::symbol(ta->second));
                continue;
            }
        }
        dims.push_back(fresh_.fresh());
    }
    return dims;
}

std::expected<void, ShapeInferenceError> Level::merge_if_branches(
    const Node& node, const std::map<std::string, InferenceOutcome>& outcomes) {
    auto then_g = graph_.subgraphs.find({node.id, "then_branch"});
    auto else_g = graph_.subgraphs.find({node.id, "else_branch"});
    auto then_o = outcomes.find("then_branch");
    auto else_o = outcomes.find("else_branch");
    if (then_g == graph_.subgraphs.end() || else_g == graph_.subgraphs.end() || then_o == outcomes.end() ||
        else_o == outcomes.end()) {
        return {};
    }
    const Graph& tg = *then_g->second;
    const Graph& eg = *else_g->second;
    std::set<ValueId> then_written(then_o->second.written.begin(), then_o->second.written.end());
    std::set<ValueId> else_written(else_o->second.written.begin(), else_o->second.written.end());
    std::size_t k = std::min({node.outputs.size(), tg.outputs().size(), eg.outputs().size()});
    std::vector<BranchOutput> records(node.outputs.size());
    for (std::size_t i = 0; i < k; ++i) {
        ValueId t = tg.outputs()[i];
        ValueId e = eg.outputs()[i];
        const Value* tv = tg.try_value(t);
        const Value* ev = eg.try_value(e);
        if (!then_written.contains(t) || !else_written.contains(e) || tv == nullptr || ev == nullptr) continue;
        // ONNX's If requires both branches to produce the same element type; their shapes may differ.
        if (tv->dtype != ev->dtype) {
            return std::unexpected(
                ShapeInferenceError::invalid("If", fmt::format("branch output element types differ: {} != {}",
                                                               onnx::name(tv->dtype), onnx::name(ev->dtype))));
        }
        BranchOutput& r = records[i];
        r.dtype = tv->dtype;
        if (tv->dims.size() == ev->dims.size()) {
            r.kind = BranchOutput::Kind::Shaped;
            r.dims = merge_branch_dims(*tv, *ev, then_o->second, else_o->second);
        } else {
            r.kind = BranchOutput::Kind::ElementTypeOnly;
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        ValueId out = node.outputs[i];
        switch (records[i].kind) {
            case BranchOutput::Kind::Shaped:
                shapes_[out] = ShapeInfo{records[i].dtype, std::move(records[i].dims)};
                break;
            case BranchOutput::Kind::ElementTypeOnly:
                shapes_.erase(out);
                data_.erase(out);
                if (graph_.try_value(out) != nullptr) {
                    graph_.value_mut(out).dtype = records[i].dtype;
                    graph_.mark_dtype_known(out);
                    graph_.mark_shape_unknown(out);
                }
                break;
            case BranchOutput::Kind::Unknown: break;
        }
    }
    return {};
}

// A graph output declared with a constant dimension keeps it where inference only found a symbol:
// the declaration is the author's statement, inference is what could be derived.
void Level::reconcile_declared(const std::vector<std::pair<ValueId, std::vector<Dim>>>& declared) {
    for (const auto& [id, dims] : declared) {
        auto it = shapes_.find(id);
        if (it == shapes_.end() || it->second.dims.size() != dims.size()) continue;
        for (std::size_t i = 0; i < dims.size(); ++i) {
            SymDim want = SymDim::from_dim(dims[i]);
            if (want.is_constant() && !it->second.dims[i].is_constant()) it->second.dims[i] = want;
        }
    }
}

InferenceOutcome Level::write_back() {
    InferenceOutcome outcome;
    for (const auto& [id, info] : shapes_) {
        if (graph_.try_value(id) == nullptr) continue;
        std::vector<Dim> dims;
        dims.reserve(info.dims.size());
        bool complete = true;
        for (const auto& d : info.dims) {
            auto dim = to_graph_dim(fresh_, d);
            if (!dim) {
                complete = false;
                break;
            }
            dims.push_back(*dim);
        }
        Value& v = graph_.value_mut(id);
        v.dtype = info.dtype;
        graph_.mark_dtype_known(id);
        if (!complete) {
            // No symbol id is left for a dimension: the element type is known, the shape is not.
            v.dims.clear();
            graph_.mark_shape_unknown(id);
            continue;
        }
        v.dims = std::move(dims);
        // Inferred now: readers can tell a real rank-0 shape from one nobody knows.
        graph_.mark_shape_known(id);
        outcome.written.push_back(id);
    }
    for (std::uint32_t id : fresh_.handed_out) graph_.register_symbol(id);
    outcome.inner_to_outer = outer_.inner_to_outer;
    return outcome;
}

Result Level::run(const OuterScope& inherited) {
    start_fresh_symbols();
    build_outer_scope(inherited);
    auto order = graph_.topological_order();
    if (!order) return std::unexpected(ShapeInferenceError::cycle());
    seed_declared();
    seed_outer_refs();
    std::vector<std::pair<ValueId, std::vector<Dim>>> declared;
    for (ValueId id : graph_.outputs()) {
        if (const Value* v = graph_.try_value(id)) declared.emplace_back(id, v->dims);
    }
    // Position of the last node that holds subgraphs: outputs are recorded for scopes until then.
    std::size_t last_with_subgraphs = 0;
    bool any_subgraphs = false;
    for (std::size_t i = 0; i < order->size(); ++i) {
        auto it = graph_.subgraphs.lower_bound(onnx::SubgraphKey((*order)[i], std::string()));
        if (it != graph_.subgraphs.end() && it->first.first == (*order)[i]) {
            last_with_subgraphs = i;
            any_subgraphs = true;
        }
    }
    for (std::size_t i = 0; i < order->size(); ++i) {
        NodeId nid = (*order)[i];
        std::map<std::string, InferenceOutcome> outcomes;
        CORVANE_TRY(infer_subgraphs(nid, outcomes));
        const Node& node = graph_.node(nid);
        CORVANE_TRY(node.op_type == "If" && node.domain.empty() ? merge_if_branches(node, outcomes)
                                                                : dispatch_node(node));
        if (any_subgraphs && i < last_with_subgraphs) {
            pending_.insert(pending_.end(), node.outputs.begin(), node.outputs.end());
        }
    }
    reconcile_declared(declared);
    return write_back();
}

Result infer_graph(const HandlerRegistry& registry, Graph& graph, const OpsetMap& opsets, const OuterScope& inherited) {
    Level level(registry, graph, opsets);
    return level.run(inherited);
}

}  // namespace

std::expected<InferenceOutcome, ShapeInferenceError> infer_shapes(const HandlerRegistry& registry, Graph& graph,
                                                                  const OpsetMap& opsets) {
    return infer_graph(registry, graph, opsets, OuterScope{});
}

}  // namespace corvane::shape
