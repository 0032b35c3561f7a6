// A loadable module linked like the Python extension: the grammar library must link into a shared
// object and keep its symbols to itself.
#include <cstdint>

#include "grammar/grammar_constraint.hpp"

extern "C" __attribute__((visibility("default"))) int corvane_grammar_probe() {
    using namespace corvane::grammar;
    TokenTextTable texts = {std::string("a"), std::string("b"), std::string()};
    auto constraint = GrammarConstraint::from_decoded_vocab(GrammarKind::Regex, "a+", texts, 2u);
    if (!constraint) return -1;
    const std::uint32_t ids[] = {0};
    const auto step = (*constraint)->advance(ids);
    if (step.kind != GrammarConstraint::StepKind::Allowed) return -2;
    return static_cast<int>(step.allowed[0]);  // bits of "a" and end-of-sequence
}
