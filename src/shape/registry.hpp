#pragma once
// The operator table of shape inference: (domain, op_type) to handlers by since-version.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shape/infer.hpp"

namespace corvane::shape {

class HandlerRegistry {
  public:
    // A registry with every built-in handler.
    static HandlerRegistry with_builtins();
    // A registry without handlers.
    HandlerRegistry() = default;

    // Adds one row; the same (domain, op_type, since_version) registered again replaces the handler.
    void register_handler(std::string_view domain, std::string_view op_type, std::uint64_t since_version,
                          HandlerFn handler);
    // The handler for a node of that domain and op_type under the model's version of the domain.
    HandlerFn lookup(std::string_view domain, std::string_view op_type, std::uint64_t version) const;

    std::size_t key_count() const;

  private:
    using Rows = std::vector<std::pair<std::uint64_t, HandlerFn>>;  // sorted by since_version
    using Table = std::map<std::string, std::map<std::string, Rows, std::less<>>, std::less<>>;  // domain, op_type
    // Registries built with the built-in handlers share one table; a registration copies it first.
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// Registers the built-in handler families into `registry`.
void register_builtin_handlers(HandlerRegistry& registry);

}  // namespace corvane::shape
