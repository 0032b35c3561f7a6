// Inlining of model-local functions: every call is replaced by the function body, recursively,
// with internal values renamed apart and attribute references resolved.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "onnx/internal.hpp"

namespace corvane::onnx {
namespace {

// Budgets that keep a hostile model from exhausting memory or the stack.
constexpr std::uint64_t kMaxInlinedNodes = 1'000'000;
constexpr std::size_t kMaxInlineDepth = 64;

struct FunctionKey {
    std::string domain;
    std::string name;
    std::string overload;
    auto operator<=>(const FunctionKey&) const = default;
};

using Nodes = google::protobuf::RepeatedPtrField<pb::NodeProto>;
using RenameMap = std::unordered_map<std::string, std::string>;
using Done = std::expected<void, LoadError>;

std::string function_label(const FunctionKey& key) {
    std::string_view domain = key.domain.empty() ? std::string_view("ai.onnx") : std::string_view(key.domain);
    if (key.overload.empty()) return fmt::format("{}::{}", domain, key.name);
    return fmt::format("{}::{}:{}", domain, key.name, key.overload);
}

std::string node_label(const pb::NodeProto& node) {
    if (!node.name().empty()) return node.name();
    return fmt::format("<{}::{} (unnamed)>", node.domain(), node.op_type());
}

void collect_value_names(const pb::GraphProto& graph, std::unordered_set<std::string>& used) {
    for (const auto& v : graph.input()) used.insert(v.name());
    for (const auto& v : graph.output()) used.insert(v.name());
    for (const auto& v : graph.value_info()) used.insert(v.name());
    for (const auto& t : graph.initializer()) used.insert(t.name());
    for (const auto& s : graph.sparse_initializer()) used.insert(s.values().name());
    for (const auto& node : graph.node()) {
        for (const auto& n : node.input())
            if (!n.empty()) used.insert(n);
        for (const auto& n : node.output())
            if (!n.empty()) used.insert(n);
        for (const auto& a : node.attribute()) {
            if (a.has_g()) collect_value_names(a.g(), used);
            for (const auto& g : a.graphs()) collect_value_names(g, used);
        }
    }
}

// A subgraph sees the enclosing scope's names, so the renaming applies inside it too, except for
// the names the subgraph defines itself (its inputs, initializers and node outputs), which shadow
// the outer ones.
void rename_subgraph(pb::GraphProto& graph, const RenameMap& map) {
    std::unordered_set<std::string> local;
    for (const auto& v : graph.input()) local.insert(v.name());
    for (const auto& t : graph.initializer()) local.insert(t.name());
    for (const auto& s : graph.sparse_initializer()) local.insert(s.values().name());
    for (const auto& node : graph.node()) {
        for (const auto& n : node.output())
            if (!n.empty()) local.insert(n);
    }
    RenameMap narrowed;
    for (const auto& [from, to] : map) {
        if (!local.contains(from)) narrowed.emplace(from, to);
    }
    auto rename = [&](std::string* name) {
        if (auto it = narrowed.find(*name); it != narrowed.end()) *name = it->second;
    };
    for (auto& node : *graph.mutable_node()) {
        for (auto& n : *node.mutable_input()) rename(&n);
        for (auto& n : *node.mutable_output()) rename(&n);
        for (auto& a : *node.mutable_attribute()) {
            if (a.has_g()) rename_subgraph(*a.mutable_g(), narrowed);
            for (auto& g : *a.mutable_graphs()) rename_subgraph(g, narrowed);
        }
    }
    for (auto& out : *graph.mutable_output()) rename(out.mutable_name());
}

class Inliner {
  public:
    explicit Inliner(const pb::ModelProto& model) {
        for (const auto& f : model.functions()) table_[FunctionKey{f.domain(), f.name(), f.overload()}] = &f;
        collect_value_names(model.graph(), used_);
    }

    bool identity_emitted() const { return identity_; }

    // Refuses up front a graph whose expansion would exceed the node budget, so that a model of
    // nested calls fails without first building a million nodes. Recursive models are left to the
    // expansion, which names the call chain.
    Done check_budget(const pb::GraphProto& graph) {
        auto total = graph_size(graph);
        if (total && *total > kMaxInlinedNodes) return budget_error();
        return {};
    }

    std::expected<pb::GraphProto, LoadError> inline_graph(const pb::GraphProto& graph) {
        pb::GraphProto out;
        // Copy every field but the nodes, without copying the nodes first.
        out.set_name(graph.name());
        out.set_doc_string(graph.doc_string());
        *out.mutable_input() = graph.input();
        *out.mutable_output() = graph.output();
        *out.mutable_initializer() = graph.initializer();
        *out.mutable_sparse_initializer() = graph.sparse_initializer();
        *out.mutable_value_info() = graph.value_info();
        *out.mutable_quantization_annotation() = graph.quantization_annotation();
        *out.mutable_metadata_props() = graph.metadata_props();
        for (const auto& node : graph.node()) {
            CORVANE_TRY(inline_call(node, *out.mutable_node()));
        }
        return out;
    }

  private:
    static std::unexpected<LoadError> budget_error() {
        return std::unexpected(LoadError::graph_build(
            fmt::format("function inlining would produce more than {} nodes", kMaxInlinedNodes)));
    }

    Done count_node() {
        if (++emitted_ > kMaxInlinedNodes) return budget_error();
        return {};
    }

    // Node count after expansion, saturating above the budget; nothing for a recursive call.
    std::optional<std::uint64_t> graph_size(const pb::GraphProto& graph) {
        std::uint64_t total = 0;
        for (const auto& node : graph.node()) {
            auto n = node_size(node);
            if (!n) return std::nullopt;
            total = std::min(total + *n, kMaxInlinedNodes + 1);
        }
        return total;
    }

    std::optional<std::uint64_t> node_size(const pb::NodeProto& node) {
        FunctionKey key{node.domain(), node.op_type(), node.overload()};
        auto callee = table_.find(key);
        if (callee == table_.end()) {
            std::uint64_t total = 1;
            for (const auto& a : node.attribute()) {
                for (const auto* g : subgraphs_of(a)) {
                    auto n = graph_size(*g);
                    if (!n) return std::nullopt;
                    total = std::min(total + *n, kMaxInlinedNodes + 1);
                }
            }
            return total;
        }
        if (auto known = sizes_.find(key); known != sizes_.end()) return known->second;
        if (std::find(sizing_.begin(), sizing_.end(), key) != sizing_.end()) return std::nullopt;
        sizing_.push_back(key);
        // A function output may be one of its inputs; such an output becomes an Identity node, at most one
        // per output.
        std::uint64_t total = static_cast<std::uint64_t>(callee->second->output_size());  // pass-through nodes
        for (const auto& body : callee->second->node()) {
            auto n = node_size(body);
            if (!n) {
                sizing_.pop_back();
                return std::nullopt;
            }
            total = std::min(total + *n, kMaxInlinedNodes + 1);
        }
        sizing_.pop_back();
        sizes_.emplace(key, total);
        return total;
    }

    static std::vector<const pb::GraphProto*> subgraphs_of(const pb::AttributeProto& a) {
        std::vector<const pb::GraphProto*> out;
        if (a.has_g()) out.push_back(&a.g());
        for (const auto& g : a.graphs()) out.push_back(&g);
        return out;
    }

    // Body-internal names get the call's number as a prefix; a clash with any name already in the
    // model (a hostile model may use "__fn0_x" itself) adds a counter.
    std::string generate_name(std::uint64_t k, const std::string& name) {
        std::string candidate = fmt::format("__fn{}_{}", k, name);
        for (std::uint64_t j = 1; used_.contains(candidate); ++j) candidate = fmt::format("__fn{}_{}__{}", k, name, j);
        used_.insert(candidate);
        return candidate;
    }

    // ONNX's rule for a body attribute that refers to one of the function's (ref_attr_name): the
    // call's attribute of that name, else the function's default (attribute_proto); a declared
    // attribute with neither is an error, and an undeclared reference drops the attribute.
    std::expected<std::optional<pb::AttributeProto>, LoadError> resolve_attribute(const pb::AttributeProto& attr,
                                                                                  const pb::NodeProto& call,
                                                                                  const pb::FunctionProto& function,
                                                                                  const FunctionKey& key) {
        if (attr.ref_attr_name().empty()) return attr;
        auto substitute = [&](const pb::AttributeProto& source) {
            pb::AttributeProto out = source;
            out.set_name(attr.name());
            out.clear_ref_attr_name();
            return out;
        };
        for (const auto& a : call.attribute()) {
            if (a.name() == attr.ref_attr_name()) return substitute(a);
        }
        for (const auto& a : function.attribute_proto()) {
            if (a.name() == attr.ref_attr_name()) return substitute(a);
        }
        for (const auto& name : function.attribute()) {
            if (name == attr.ref_attr_name()) {
                return std::unexpected(LoadError::missing_required_function_attribute(
                    function_label(key), node_label(call), attr.ref_attr_name()));
            }
        }
        return std::optional<pb::AttributeProto>();
    }

    Done resolve_graph_attributes(pb::GraphProto& graph, const pb::NodeProto& call, const pb::FunctionProto& function,
                                  const FunctionKey& key) {
        for (auto& node : *graph.mutable_node()) {
            CORVANE_TRY(resolve_node_attributes(node, call, function, key));
        }
        return {};
    }

    Done resolve_node_attributes(pb::NodeProto& node, const pb::NodeProto& call, const pb::FunctionProto& function,
                                 const FunctionKey& key) {
        google::protobuf::RepeatedPtrField<pb::AttributeProto> kept;
        for (const auto& attr : node.attribute()) {
            auto resolved = CORVANE_TRY(resolve_attribute(attr, call, function, key));
            if (resolved) *kept.Add() = std::move(*resolved);
        }
        for (auto& attr : kept) {
            if (attr.has_g()) {
                CORVANE_TRY(resolve_graph_attributes(*attr.mutable_g(), call, function, key));
            }
            for (auto& g : *attr.mutable_graphs()) {
                CORVANE_TRY(resolve_graph_attributes(g, call, function, key));
            }
        }
        node.mutable_attribute()->Swap(&kept);
        return {};
    }

    Done inline_call(const pb::NodeProto& node, Nodes& out) {
        const pb::FunctionProto* function = nullptr;
        FunctionKey key{node.domain(), node.op_type(), node.overload()};
        if (!table_.empty()) {
            if (auto it = table_.find(key); it != table_.end()) function = it->second;
        }
        if (function == nullptr) return copy_plain(node, out);
        CORVANE_TRY(check_call(node, *function, key));
        const std::uint64_t k = counter_++;
        std::vector<std::pair<std::string, std::string>> pass_through;
        const RenameMap rename = bind_names(node, *function, k, pass_through);

        stack_.push_back(key);
        Nodes expansion;
        CORVANE_TRY(copy_body(node, *function, key, k, rename, expansion));
        for (std::size_t j = 0; j < pass_through.size(); ++j) {
            identity_ = true;
            pb::NodeProto* alias = expansion.Add();
            alias->set_op_type("Identity");
            alias->add_input(pass_through[j].first);
            alias->add_output(pass_through[j].second);
            alias->set_name(fmt::format("__fn{}_alias{}", k, j));
        }
        // The expansion may itself call functions: inlined again with this call on the stack, which is how
        // recursion is found.
        Nodes expanded;
        for (const auto& n : expansion) {
            CORVANE_TRY(inline_call(n, expanded));
        }
        stack_.pop_back();
        for (auto& n : expanded) *out.Add() = std::move(n);
        return {};
    }

    // Refuses a call that recurses, passes more inputs or takes more outputs than the function
    // declares, or nests too deep.
    Done check_call(const pb::NodeProto& node, const pb::FunctionProto& function, const FunctionKey& key) const {
        if (std::find(stack_.begin(), stack_.end(), key) != stack_.end()) {
            std::string chain;
            for (const auto& k : stack_) chain += function_label(k) + " -> ";
            chain += function_label(key);
            return std::unexpected(LoadError::recursive_function(function_label(key), chain));
        }
        // A call may pass fewer inputs and take fewer outputs than the function declares (trailing optional
        // ones); never more.
        if (node.input_size() > function.input_size()) {
            return std::unexpected(LoadError::function_arity_mismatch(function_label(key), node_label(node), "input",
                                                                      function.input_size(), node.input_size()));
        }
        if (node.output_size() > function.output_size()) {
            return std::unexpected(LoadError::function_arity_mismatch(function_label(key), node_label(node), "output",
                                                                      function.output_size(), node.output_size()));
        }
        if (stack_.size() >= kMaxInlineDepth) {
            return std::unexpected(LoadError::graph_build(
                fmt::format("function calls nest deeper than {} levels at {}", kMaxInlineDepth, function_label(key))));
        }
        return {};
    }

    // The names of the k-th expansion: formal inputs and outputs become the call's, every other
    // name of the body a fresh one. Outputs passed straight through from an input go to
    // `pass_through` as (caller's input, caller's output).
    RenameMap bind_names(const pb::NodeProto& node, const pb::FunctionProto& function, std::uint64_t k,
                         std::vector<std::pair<std::string, std::string>>& pass_through) {
        std::unordered_set<std::string> body_outputs;
        for (const auto& b : function.node()) {
            for (const auto& n : b.output())
                if (!n.empty()) body_outputs.insert(n);
        }
        RenameMap rename;
        for (int i = 0; i < function.input_size(); ++i) {
            const std::string& formal = function.input(i);
            if (formal.empty()) continue;
            // A formal input the call leaves out becomes "", ONNX's name for a missing optional input.
            rename.insert_or_assign(formal, i < node.input_size() ? node.input(i) : std::string());
        }
        for (int i = 0; i < function.output_size(); ++i) {
            const std::string& formal = function.output(i);
            if (formal.empty()) continue;
            std::string actual = i < node.output_size() ? node.output(i) : std::string();
            // A formal output that no body node writes is a formal input passed straight through: the
            // caller's output name then needs an Identity from the caller's input, since one value cannot
            // carry two names.
            if (body_outputs.contains(formal)) {
                rename.insert_or_assign(formal, actual);
            } else if (auto bound = rename.find(formal); bound != rename.end()) {
                if (!actual.empty() && actual != bound->second) pass_through.emplace_back(bound->second, actual);
            } else {
                rename.emplace(formal, actual);
            }
        }
        for (const auto& b : function.node()) {
            for (const auto* names : {&b.input(), &b.output()}) {
                for (const auto& n : *names) {
                    if (!n.empty() && !rename.contains(n)) rename.emplace(n, generate_name(k, n));
                }
            }
        }
        return rename;
    }

    // The function's body for the k-th expansion: nodes named for it, attributes resolved from the
    // call, values renamed (in subgraphs too).
    Done copy_body(const pb::NodeProto& node, const pb::FunctionProto& function, const FunctionKey& key,
                   std::uint64_t k, const RenameMap& rename, Nodes& expansion) {
        for (int i = 0; i < function.node_size(); ++i) {
            CORVANE_TRY(count_node());
            pb::NodeProto* copy = expansion.Add();
            *copy = function.node(i);
            const std::string& body_name = function.node(i).name();
            copy->set_name(body_name.empty() ? fmt::format("__fn{}_n{}", k, i)
                                             : fmt::format("__fn{}_{}", k, body_name));
            CORVANE_TRY(resolve_node_attributes(*copy, node, function, key));
            for (auto& n : *copy->mutable_input()) {
                if (auto it = rename.find(n); it != rename.end()) n = it->second;
            }
            for (auto& n : *copy->mutable_output()) {
                if (auto it = rename.find(n); it != rename.end()) n = it->second;
            }
            for (auto& a : *copy->mutable_attribute()) {
                if (a.has_g()) rename_subgraph(*a.mutable_g(), rename);
                for (auto& g : *a.mutable_graphs()) rename_subgraph(g, rename);
            }
        }
        return {};
    }

    Done copy_plain(const pb::NodeProto& node, Nodes& out) {
        CORVANE_TRY(count_node());
        pb::NodeProto* copy = out.Add();
        *copy = node;
        for (auto& a : *copy->mutable_attribute()) {
            if (a.has_g()) {
                auto g = CORVANE_TRY(inline_graph(a.g()));
                *a.mutable_g() = std::move(g);
            }
            for (auto& sub : *a.mutable_graphs()) {
                auto g = CORVANE_TRY(inline_graph(sub));
                sub = std::move(g);
            }
        }
        return {};
    }

    std::map<FunctionKey, const pb::FunctionProto*> table_;
    std::unordered_set<std::string> used_;
    std::uint64_t counter_ = 0;
    std::uint64_t emitted_ = 0;
    std::vector<FunctionKey> stack_;
    bool identity_ = false;
    std::map<FunctionKey, std::uint64_t> sizes_;  // expanded size of each function
    std::vector<FunctionKey> sizing_;             // functions being sized, to stop at recursion
};

// The inlined nodes bring their functions' opset imports into the model. A model imports a domain
// once, so a domain imported at two versions (by the model and by a function) keeps the higher.
google::protobuf::RepeatedPtrField<pb::OperatorSetIdProto> merge_opset_import(const pb::ModelProto& model) {
    std::optional<std::string> default_spelling;
    for (const auto& o : model.opset_import()) {
        if (o.domain().empty() || o.domain() == "ai.onnx") {
            default_spelling = o.domain();
            break;
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> merged;  // first-occurrence order
    auto feed = [&](const pb::OperatorSetIdProto& o) {
        std::string domain = o.domain() == "ai.onnx" ? std::string() : o.domain();
        for (auto& [d, v] : merged) {
            if (d == domain) {
                v = std::max(v, o.version());
                return;
            }
        }
        merged.emplace_back(domain, o.version());
    };
    for (const auto& o : model.opset_import()) feed(o);
    for (const auto& f : model.functions()) {
        for (const auto& o : f.opset_import()) feed(o);
    }
    google::protobuf::RepeatedPtrField<pb::OperatorSetIdProto> out;
    for (const auto& [domain, version] : merged) {
        auto* o = out.Add();
        o->set_domain(domain.empty() ? default_spelling.value_or(std::string()) : domain);
        o->set_version(version);
    }
    return out;
}

}  // namespace

std::expected<std::optional<pb::ModelProto>, LoadError> inline_functions(const pb::ModelProto& model) {
    if (model.functions_size() == 0) return std::optional<pb::ModelProto>();
    if (!model.has_graph()) return std::unexpected(LoadError::graph_build("ModelProto has no graph"));
    Inliner inliner(model);
    CORVANE_TRY(inliner.check_budget(model.graph()));
    auto graph = CORVANE_TRY(inliner.inline_graph(model.graph()));

    pb::ModelProto out;
    out.set_ir_version(model.ir_version());
    out.set_producer_name(model.producer_name());
    out.set_producer_version(model.producer_version());
    out.set_domain(model.domain());
    out.set_model_version(model.model_version());
    out.set_doc_string(model.doc_string());
    *out.mutable_metadata_props() = model.metadata_props();
    *out.mutable_training_info() = model.training_info();
    *out.mutable_configuration() = model.configuration();
    *out.mutable_graph() = std::move(graph);
    *out.mutable_opset_import() = merge_opset_import(model);
    if (inliner.identity_emitted()) {
        bool has_default = false;
        for (const auto& o : out.opset_import())
            has_default = has_default || o.domain().empty() || o.domain() == "ai.onnx";
        if (!has_default) {
            auto* o = out.add_opset_import();
            o->set_domain("");
            // The pass-through Identity nodes need the default domain; Identity has existed since opset 1,
            // 17 is simply a version every current runtime supports.
            o->set_version(17);
        }
    }
    return std::optional<pb::ModelProto>(std::move(out));
}

}  // namespace corvane::onnx
