#pragma once
// Visitor built from lambdas, for std::visit over error variants.

namespace corvane::kv {

template <typename... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace corvane::kv
