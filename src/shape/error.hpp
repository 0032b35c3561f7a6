#pragma once
// The error of shape inference: a variant with named fields and a fixed message.
#include <cstdint>
#include <string>

namespace corvane::shape {

struct ShapeInferenceError {
    enum class Kind : std::uint8_t { CycleDetected, Arity, InvalidRank, MissingAttribute, Invalid };
    Kind kind = Kind::Invalid;
    std::string op;
    std::string expected;     // Arity
    std::uint64_t found = 0;  // Arity
    std::uint64_t index = 0;  // InvalidRank
    std::uint64_t rank = 0;   // InvalidRank
    std::string detail;       // InvalidRank, Invalid
    std::string attr;         // MissingAttribute

    static ShapeInferenceError cycle() { return {Kind::CycleDetected}; }
    static ShapeInferenceError arity(std::string op, std::string expected, std::uint64_t found);
    static ShapeInferenceError invalid_rank(std::string op, std::uint64_t index, std::uint64_t rank,
                                            std::string detail);
    static ShapeInferenceError missing_attribute(std::string op, std::string attr);
    static ShapeInferenceError invalid(std::string op, std::string detail);

    std::string to_string() const;  // the display message
    std::string debug() const;      // variant name with its fields
    bool operator==(const ShapeInferenceError&) const = default;
};

}  // namespace corvane::shape
