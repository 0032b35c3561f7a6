#pragma once
// Symbolic dimensions: exact integer polynomials over symbol ids, with broadcasting and
// conversion to and from graph dimensions.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "onnx_ir/graph.hpp"

namespace corvane::shape {

class SymDim {
  public:
    using Key = std::vector<std::uint32_t>;  // sorted symbol ids; the empty key is the constant term
    using Terms = std::map<Key, std::int64_t>;

    SymDim() = default;  // the constant 0
    static SymDim constant(std::int64_t c);
    static SymDim symbol(std::uint32_t id);
    static SymDim unknown();
    // A graph dimension read as a SymDim (extents of 2^63 or more read as negative constants).
    static SymDim from_dim(const onnx::Dim& d);

    bool is_unknown() const { return unknown_; }
    std::optional<std::int64_t> as_constant() const;
    bool is_constant() const { return as_constant().has_value(); }
    // The id of a single symbol with coefficient 1.
    std::optional<std::uint32_t> as_symbol() const;
    const Terms& terms() const { return terms_; }

    SymDim add(const SymDim& b) const;
    SymDim sub(const SymDim& b) const;
    SymDim mul(const SymDim& b) const;
    static SymDim product(const std::vector<SymDim>& dims);
    std::optional<SymDim> div_exact(const SymDim& b) const;

    bool operator==(const SymDim&) const = default;
    auto operator<=>(const SymDim& o) const {
        if (unknown_ != o.unknown_) return unknown_ <=> o.unknown_;
        return terms_ <=> o.terms_;
    }

  private:
    SymDim combine(const SymDim& b, int sign) const;
    bool unknown_ = false;
    Terms terms_;
};

// Fresh symbol ids of one graph level, with the memo that gives equal polynomials one symbol.
// Once the id 2^32 - 1 has been handed out the allocator is exhausted: it hands out nothing
// more, so no two dimensions ever share an id by accident.
struct FreshSymbols {
    std::vector<std::uint32_t> handed_out;
    std::uint32_t next = 0;
    bool exhausted = false;
    std::map<SymDim, std::uint32_t> memo;

    std::optional<std::uint32_t> fresh_id();
    // A new symbol, or Unknown once exhausted.
    SymDim fresh();
};

// A graph dimension; nothing when a new symbol is needed and the allocator is exhausted.
std::optional<onnx::Dim> to_graph_dim(FreshSymbols& fresh, const SymDim& d);
SymDim broadcast_dim(FreshSymbols& fresh, const SymDim& a, const SymDim& b);
std::vector<SymDim> broadcast_shapes(FreshSymbols& fresh, const std::vector<SymDim>& a, const std::vector<SymDim>& b);
std::vector<SymDim> non_unit_dims(const std::vector<SymDim>& dims);

}  // namespace corvane::shape
