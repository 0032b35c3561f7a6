#pragma once
// Failures of compiling or rendering a template, as values.
#include <expected>
#include <string>
#include <string_view>

#include "base/try.hpp"

namespace corvane::text::jinja {

enum class ErrorKind {
    Syntax,            // the template does not parse
    Undefined,         // strict use of an undefined value
    InvalidOperation,  // raise_exception and operations the values do not support
    Type,              // wrong argument types for an operator, filter or method
    Security,          // access the sandbox refuses (mutating methods, private attributes)
    Unknown,           // unknown filter, test or function
    TooManyArguments,
    MissingArgument,
    LimitExceeded,  // the rendering's operation budget or size cap ran out
};

struct TemplateError {
    ErrorKind kind;
    std::string detail;
    int line = 0;  // 1-based; 0 when unknown

    // "syntax error: unexpected end of template (in chat:3)".
    std::string to_string(std::string_view template_name = "") const;
};

template <typename T>
using Expected = std::expected<T, TemplateError>;

inline std::unexpected<TemplateError> error(ErrorKind kind, std::string detail, int line = 0) {
    return std::unexpected(TemplateError{kind, std::move(detail), line});
}

}  // namespace corvane::text::jinja
