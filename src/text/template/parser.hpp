/*
 * Declares the function that parses template source, using the given lexer options, into a Body of
 * statements.
 */
#pragma once
#include <string_view>

#include "text/template/ast.hpp"
#include "text/template/lexer.hpp"

namespace corvane::text::jinja {

Expected<Body> parse(std::string_view source, const LexerOptions& options);

}  // namespace corvane::text::jinja
