/*
 * Builds ShapeInferenceError values and renders them as text. Each named constructor sets the kind
 * and op, then fills only the fields that kind uses, leaving the rest at their defaults. to_string
 * and debug switch on kind to format just those fields.
 */
#include "shape/error.hpp"

#include <fmt/format.h>

namespace corvane::shape {

ShapeInferenceError ShapeInferenceError::arity(std::string op, std::string expected, std::uint64_t found) {
    // The other kinds' fields keep their defaults, so the defaulted operator== tells two errors of
    // one kind apart only by the fields set here.
    ShapeInferenceError e{Kind::Arity, std::move(op)};
    e.expected = std::move(expected);
    e.found = found;
    return e;
}

ShapeInferenceError ShapeInferenceError::invalid_rank(std::string op, std::uint64_t index, std::uint64_t rank,
                                                      std::string detail) {
    ShapeInferenceError e{Kind::InvalidRank, std::move(op)};
    e.index = index;
    e.rank = rank;
    e.detail = std::move(detail);
    return e;
}

ShapeInferenceError ShapeInferenceError::missing_attribute(std::string op, std::string attr) {
    ShapeInferenceError e{Kind::MissingAttribute, std::move(op)};
    e.attr = std::move(attr);
    return e;
}

ShapeInferenceError ShapeInferenceError::invalid(std::string op, std::string detail) {
    ShapeInferenceError e{Kind::Invalid, std::move(op)};
    e.detail = std::move(detail);
    return e;
}

// For example, arity("Add", "2", 3) renders as: op `Add`: expected 2 inputs, found 3.
std::string ShapeInferenceError::to_string() const {
    switch (kind) {
        case Kind::CycleDetected: return "graph has a cycle; cannot order nodes for shape inference";
        case Kind::Arity: return fmt::format("op `{}`: expected {} inputs, found {}", op, expected, found);
        case Kind::InvalidRank:
            return fmt::format("op `{}`: input #{} has invalid rank {} ({})", op, index, rank, detail);
        case Kind::MissingAttribute:
            return fmt::format("op `{}`: attribute `{}` is missing or has the wrong type", op, attr);
        case Kind::Invalid: return fmt::format("op `{}`: {}", op, detail);
    }
    // Reached only for a kind value outside the enumerators, and yields an empty string.
    return {};
}

std::string ShapeInferenceError::debug() const {
    switch (kind) {
        case Kind::CycleDetected: return "CycleDetected";
        // Doubled braces print literal braces, and {:?} writes the strings quoted and escaped, as
        // in op: "Add".
        case Kind::Arity: return fmt::format("Arity {{ op: {:?}, expected: {:?}, found: {} }}", op, expected, found);
        case Kind::InvalidRank:
            return fmt::format("InvalidRank {{ op: {:?}, index: {}, rank: {}, detail: {:?} }}", op, index, rank,
                               detail);
        case Kind::MissingAttribute: return fmt::format("MissingAttribute {{ op: {:?}, attr: {:?} }}", op, attr);
        case Kind::Invalid: return fmt::format("Invalid {{ op: {:?}, detail: {:?} }}", op, detail);
    }
    return {};
}

}  // namespace corvane::shape
