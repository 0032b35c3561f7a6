/*
 * Compiles template source into a shared, immutable statement tree and renders it. compile parses
 * once and wraps the body in a shared pointer to const, so every copy of a Template reuses that
 * tree. Each render call builds its own budget, renderer and output string. Errors from parsing or
 * rendering pass through unchanged as the Expected result.
 */
#include "text/template/template.hpp"

#include <fmt/format.h>

#include "text/template/budget.hpp"
#include "text/template/parser.hpp"
#include "text/template/renderer.hpp"

namespace corvane::text::jinja {

std::string TemplateError::to_string(std::string_view template_name) const {
    std::string_view kind_text;
    switch (kind) {
        case ErrorKind::Syntax: kind_text = "syntax error"; break;
        case ErrorKind::Undefined: kind_text = "undefined value"; break;
        case ErrorKind::InvalidOperation: kind_text = "invalid operation"; break;
        case ErrorKind::Type: kind_text = "invalid operation"; break;
        case ErrorKind::Security: kind_text = "security error"; break;
        case ErrorKind::Unknown: kind_text = "unknown function"; break;
        case ErrorKind::TooManyArguments: kind_text = "too many arguments"; break;
        case ErrorKind::MissingArgument: kind_text = "missing argument"; break;
        case ErrorKind::LimitExceeded: kind_text = "limit exceeded"; break;
    }
    std::string out = fmt::format("{}: {}", kind_text, detail);
    // The location suffix appears only for a positive line, and an unnamed template shows as
    // <string>, giving for example "undefined value: x (in <string>:3)".
    if (line > 0)
        fmt::format_to(std::back_inserter(out), " (in {}:{})", template_name.empty() ? "<string>" : template_name,
                       line);
    return out;
}

Expected<Template> Template::compile(std::string_view source, const LexerOptions& options) {
    Body body = CORVANE_TRY(parse(source, options));
    Template t;
    t.body_ = std::make_shared<const Body>(std::move(body));
    return t;
}

Expected<std::string> Template::render(const DictValue& context, const RenderLimits& limits) const {
    // The budget and the BudgetScope holding it live only for this call, so the limits count a
    // single rendering.
    RenderBudget budget{limits.max_operations, limits.max_output_bytes, limits};
    BudgetScope scope(budget);
    Renderer renderer(context, builtin_globals());
    std::string out;
    CORVANE_TRY(renderer.render(*body_, out));
    return out;
}

}  // namespace corvane::text::jinja
