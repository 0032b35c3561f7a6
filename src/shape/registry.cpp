#include "shape/registry.hpp"

#include <algorithm>

#include "shape/handlers.hpp"

namespace corvane::shape {
namespace {

std::string_view normalize_domain(std::string_view domain) { return domain == "ai.onnx" ? std::string_view() : domain; }

}  // namespace

HandlerRegistry HandlerRegistry::with_builtins() {
    // Built once per process; every load gets a registry that reads the same rows.
    static const HandlerRegistry builtins = [] {
        HandlerRegistry registry;
        register_builtin_handlers(registry);
        return registry;
    }();
    return builtins;
}

void HandlerRegistry::register_handler(std::string_view domain, std::string_view op_type, std::uint64_t since_version,
                                       HandlerFn handler) {
    // Copy on write: registries share the built-in table until one of them registers a handler.
    if (table_.use_count() > 1) table_ = std::make_shared<Table>(*table_);
    auto& rows = (*table_)[std::string(normalize_domain(domain))][std::string(op_type)];
    auto it = std::lower_bound(rows.begin(), rows.end(), since_version,
                               [](const auto& row, std::uint64_t v) { return row.first < v; });
    if (it != rows.end() && it->first == since_version) {
        it->second = handler;
    } else {
        rows.insert(it, {since_version, handler});
    }
}

HandlerFn HandlerRegistry::lookup(std::string_view domain, std::string_view op_type, std::uint64_t version) const {
    auto by_domain = table_->find(normalize_domain(domain));
    if (by_domain == table_->end()) return nullptr;
    auto found = by_domain->second.find(op_type);
    if (found == by_domain->second.end()) return nullptr;
    const auto& rows = found->second;
    // ONNX's versioning: an operator's definition is the one with the highest since_version not above
    // the model's opset; none when the model's opset predates every registered one.
    auto it = std::upper_bound(rows.begin(), rows.end(), version,
                               [](std::uint64_t v, const auto& row) { return v < row.first; });
    if (it == rows.begin()) return nullptr;
    return std::prev(it)->second;
}

std::size_t HandlerRegistry::key_count() const {
    std::size_t n = 0;
    for (const auto& [domain, ops] : *table_) n += ops.size();
    return n;
}

void register_builtin_handlers(HandlerRegistry& registry) {
    register_custom_op_handlers(registry);
    register_elementwise_handlers(registry);
    register_linalg_handlers(registry);
    register_norm_handlers(registry);
    register_movement_handlers(registry);
    register_data_handlers(registry);
    register_selection_handlers(registry);
}

}  // namespace corvane::shape
