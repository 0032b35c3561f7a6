// A symbolic dimension is a polynomial over symbol ids with integer coefficients: terms_ maps a
// sorted list of ids (a monomial; the empty list is the constant term) to its coefficient, and
// zero terms are erased, so two equal expressions compare equal. Any overflow turns the result
// into unknown rather than a wrong number.
#include "shape/sym_dim.hpp"

#include <algorithm>
#include <limits>

namespace corvane::shape {

SymDim SymDim::constant(std::int64_t c) {
    SymDim d;
    if (c != 0) d.terms_[{}] = c;
    return d;
}

SymDim SymDim::symbol(std::uint32_t id) {
    SymDim d;
    d.terms_[{id}] = 1;
    return d;
}

SymDim SymDim::unknown() {
    SymDim d;
    d.unknown_ = true;
    return d;
}

SymDim SymDim::from_dim(const onnx::Dim& d) {
    if (d.is_known()) return constant(static_cast<std::int64_t>(d.value));
    return symbol(d.symbol_id());
}

std::optional<std::int64_t> SymDim::as_constant() const {
    if (unknown_) return std::nullopt;
    if (terms_.empty()) return 0;
    if (terms_.size() == 1 && terms_.begin()->first.empty()) return terms_.begin()->second;
    return std::nullopt;
}

std::optional<std::uint32_t> SymDim::as_symbol() const {
    if (unknown_ || terms_.size() != 1) return std::nullopt;
    const auto& [key, coef] = *terms_.begin();
    if (key.size() != 1 || coef != 1) return std::nullopt;
    return key[0];
}

SymDim SymDim::combine(const SymDim& b, int sign) const {
    if (unknown_ || b.unknown_) return unknown();
    SymDim r = *this;
    for (const auto& [key, coef] : b.terms_) {
        std::int64_t& slot = r.terms_[key];
        std::int64_t out = 0;
        bool overflow = sign > 0 ? __builtin_add_overflow(slot, coef, &out) : __builtin_sub_overflow(slot, coef, &out);
        if (overflow) return unknown();
        slot = out;
    }
    std::erase_if(r.terms_, [](const auto& t) { return t.second == 0; });
    return r;
}

SymDim SymDim::add(const SymDim& b) const { return combine(b, 1); }
SymDim SymDim::sub(const SymDim& b) const { return combine(b, -1); }

SymDim SymDim::mul(const SymDim& b) const {
    if (unknown_ || b.unknown_) return unknown();
    SymDim r;
    for (const auto& [ka, ca] : terms_) {
        for (const auto& [kb, cb] : b.terms_) {
            Key key = ka;
            key.insert(key.end(), kb.begin(), kb.end());
            std::sort(key.begin(), key.end());
            std::int64_t prod = 0;
            if (__builtin_mul_overflow(ca, cb, &prod)) return unknown();
            std::int64_t& slot = r.terms_[key];
            if (__builtin_add_overflow(slot, prod, &slot)) return unknown();
        }
    }
    std::erase_if(r.terms_, [](const auto& t) { return t.second == 0; });
    return r;
}

SymDim SymDim::product(const std::vector<SymDim>& dims) {
    SymDim r = constant(1);
    for (const auto& d : dims) r = r.mul(d);
    return r;
}

// Only division by a single term (c·s1·s2…) that divides every term exactly; anything else
// (a sum, a remainder) has no polynomial answer and gives nothing.
std::optional<SymDim> SymDim::div_exact(const SymDim& b) const {
    if (unknown_ || b.unknown_) return std::nullopt;
    if (terms_.empty()) return SymDim();
    if (b.terms_.size() != 1) return std::nullopt;
    const auto& [kb, d] = *b.terms_.begin();
    SymDim r;
    for (const auto& [k, m] : terms_) {
        if (m == std::numeric_limits<std::int64_t>::min() && d == -1) return std::nullopt;
        if (m % d != 0) return std::nullopt;
        std::int64_t q = m / d;
        Key key = k;
        for (std::uint32_t id : kb) {
            auto it = std::find(key.begin(), key.end(), id);
            if (it == key.end()) return std::nullopt;
            key.erase(it);
        }
        r.terms_[key] += q;  // distinct keys of a divided by one key stay distinct
    }
    std::erase_if(r.terms_, [](const auto& t) { return t.second == 0; });
    return r;
}

std::optional<std::uint32_t> FreshSymbols::fresh_id() {
    if (exhausted) return std::nullopt;
    std::uint32_t id = next;
    handed_out.push_back(id);
    if (next == std::numeric_limits<std::uint32_t>::max()) {
        exhausted = true;
    } else {
        ++next;
    }
    return id;
}

SymDim FreshSymbols::fresh() {
    auto id = fresh_id();
    return id ? SymDim::symbol(*id) : SymDim::unknown();
}

// The graph stores a dimension as a constant or one symbol. A compound expression gets a symbol of
// its own, memoised so that equal expressions share it (a·b in two places stays one symbol); a
// negative constant is not a valid extent and becomes a fresh symbol.
std::optional<onnx::Dim> to_graph_dim(FreshSymbols& fresh, const SymDim& d) {
    auto new_symbol = [&]() -> std::optional<onnx::Dim> {
        auto id = fresh.fresh_id();
        if (!id) return std::nullopt;
        return onnx::Dim::symbol(*id);
    };
    if (d.is_unknown()) return new_symbol();
    if (auto c = d.as_constant()) {
        if (*c >= 0) return onnx::Dim::known(static_cast<std::uint64_t>(*c));
        return new_symbol();
    }
    if (auto s = d.as_symbol()) return onnx::Dim::symbol(*s);
    if (auto it = fresh.memo.find(d); it != fresh.memo.end()) return onnx::Dim::symbol(it->second);
    auto dim = new_symbol();
    if (dim) fresh.memo.emplace(d, dim->symbol_id());
    return dim;
}

// ONNX's multidirectional broadcasting: a 1 yields the other side. A constant beside a symbol wins
// (the symbol must equal it for the model to run). Two plain symbols give the lower id, so the
// choice is stable; two different constants (a model that cannot run) or compound expressions give
// a fresh symbol.
SymDim broadcast_dim(FreshSymbols& fresh, const SymDim& a, const SymDim& b) {
    auto ca = a.as_constant();
    auto cb = b.as_constant();
    if (ca == 1) return b;
    if (cb == 1 || a == b) return a;
    if (ca && !cb) return a;
    if (cb && !ca) return b;
    if (ca && cb) return fresh.fresh();
    auto sa = a.as_symbol();
    auto sb = b.as_symbol();
    if (sa && sb) return *sa <= *sb ? a : b;
    return fresh.fresh();
}

std::vector<SymDim> broadcast_shapes(FreshSymbols& fresh, const std::vector<SymDim>& a, const std::vector<SymDim>& b) {
    std::size_t n = std::max(a.size(), b.size());
    std::vector<SymDim> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pa = n - a.size(), pb = n - b.size();
        SymDim da = i < pa ? SymDim::constant(1) : a[i - pa];
        SymDim db = i < pb ? SymDim::constant(1) : b[i - pb];
        out.push_back(broadcast_dim(fresh, da, db));
    }
    return out;
}

std::vector<SymDim> non_unit_dims(const std::vector<SymDim>& dims) {
    std::vector<SymDim> out;
    for (const auto& d : dims) {
        if (d.as_constant() != 1) out.push_back(d);
    }
    return out;
}

}  // namespace corvane::shape
