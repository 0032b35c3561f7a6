#pragma once
// The grammar library's parser limits as the engine sets them, the request-side caps that keep a
// JSON schema inside them, and the failures that say a request's grammar reached one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

struct LlgConstraintInit;

namespace corvane::grammar {

// Earley items open at one position of the output. A JSON object schema with n optional properties
// opens about 4n items where a key may start: the library's default of 2000 stopped an object of
// 500 properties right after its opening brace. 10000 leaves room for an object at the request cap
// below, or two of them as alternatives at one place; the cost of a row is linear in its items.
inline constexpr std::size_t kMaxItemsInRow = 10000;
// The library's defaults, set explicitly so that the failures can name them.
inline constexpr std::size_t kStepMaxItems = 50000;
inline constexpr std::uint64_t kStepLexerFuel = 200000;
inline constexpr std::size_t kMaxLexerStates = 250000;

// Request caps on a schema compiled into a grammar. Compiling an object costs time quadratic in its
// properties (about 70 ms for 1000, 1.4 s for 4000) and every mask at its keys grows likewise.
inline constexpr std::size_t kMaxObjectProperties = 1000;
inline constexpr std::size_t kMaxSchemaProperties = 5000;

// Sets the limits above (and short error messages) on a constraint's initialisation.
void apply_parser_limits(LlgConstraintInit& init);

// What every failure caused by a reached limit begins with.
inline constexpr std::string_view kGrammarTooComplex = "output grammar too complex";

// The failure for a message of the grammar library at `step`: a reached limit gives
// "output grammar too complex: the grammar library's limit {name} ({value}) was reached: {message}",
// anything else "output constraint allows no token: {step}: {message}".
Error library_failure(std::string_view step, std::string_view message);
// "output constraint allows no token: {why}"
Error no_token_allowed(std::string_view why);

// Whether an error text (or a text that wraps one) says that a request's grammar reached a limit.
bool is_grammar_limit_failure(std::string_view text);

}  // namespace corvane::grammar
