#include "grammar/grammar_limits.hpp"

#include <array>
#include <string>

#include <llguidance.h>

namespace corvane::grammar {

namespace {

struct LimitText {
    std::string_view marker;  // what the library's message holds when the limit was reached
    std::string_view name;    // the limit's field name in the library
    std::uint64_t value;
};

// The library's wording, as of the version the build pins.
constexpr std::array<LimitText, 4> limit_texts{{
    {"Current row has", "max_items_in_row", kMaxItemsInRow},
    {"Too many items (limit", "step_max_items", kStepMaxItems},
    {"too many expressions constructed", "step_lexer_fuel", kStepLexerFuel},
    {"too many states:", "max_lexer_states", kMaxLexerStates},
}};

// The message without the library's marker of a shortened report.
std::string_view trimmed(std::string_view message) {
    for (std::string_view tail : {"<non-verbose/>", "\n", " "})
        while (message.ends_with(tail)) message.remove_suffix(tail.size());
    return message;
}

}  // namespace

void apply_parser_limits(LlgConstraintInit& init) {
    init.limits.max_items_in_row = kMaxItemsInRow;
    init.limits.step_max_items = kStepMaxItems;
    init.limits.step_lexer_fuel = kStepLexerFuel;
    init.limits.max_lexer_states = kMaxLexerStates;
    // Errors without the parser state and grammar: they reach clients and logs.
    init.limits.verbose_errors = false;
}

Error library_failure(std::string_view step, std::string_view message) {
    message = trimmed(message);
    for (const auto& limit : limit_texts) {
        if (message.find(limit.marker) == std::string_view::npos) continue;
        return Error(fmt::format("{}: the grammar library's limit {} ({}) was reached: {}", kGrammarTooComplex,
                                 limit.name, limit.value, message));
    }
    return no_token_allowed(fmt::format("{}: {}", step, message));
}

Error no_token_allowed(std::string_view why) {
    return Error(fmt::format("output constraint allows no token: {}", why));
}

bool is_grammar_limit_failure(std::string_view text) {
    return text.find(fmt::format("{}: the grammar library's limit", kGrammarTooComplex)) != std::string_view::npos;
}

}  // namespace corvane::grammar
