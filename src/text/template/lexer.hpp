#pragma once
// Splits template source into text and tag tokens, applying whitespace control
// (`{%-`, `-%}`, `+`), trim_blocks, lstrip_blocks, comments and raw blocks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/template/error.hpp"

namespace corvane::text::jinja {

enum class TokenType : std::uint8_t {
    Data,
    VariableBegin,
    VariableEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,
    Integer,
    Float,
    Operator,
    Eof,
};

struct Token {
    TokenType type;
    int line;
    std::string text;  // data, name, operator, or the decoded string literal
    std::int64_t integer = 0;
    double number = 0.0;

    bool is_op(std::string_view op) const { return type == TokenType::Operator && text == op; }
    bool is_name(std::string_view name) const { return type == TokenType::Name && text == name; }
};

struct LexerOptions {
    bool trim_blocks = true;
    bool lstrip_blocks = true;
    bool keep_trailing_newline = false;
};

Expected<std::vector<Token>> tokenize(std::string_view source, const LexerOptions& options);

}  // namespace corvane::text::jinja
