#pragma once
// A compiled Jinja template: parse once, render many times (concurrently: rendering
// shares nothing but the immutable program).
#include <memory>
#include <string>
#include <string_view>

#include "text/template/budget.hpp"
#include "text/template/error.hpp"
#include "text/template/lexer.hpp"
#include "text/template/value.hpp"

namespace corvane::text::jinja {

struct Stmt;

class Template {
  public:
    // Compiles source; a syntax error, unknown filter or unknown test fails here.
    static Expected<Template> compile(std::string_view source, const LexerOptions& options = {});

    // Renders with the given variables; the builtin globals (range, dict, namespace, cycler,
    // joiner, raise_exception) are visible unless a variable shadows them. A rendering that
    // passes `limits` fails with LimitExceeded.
    Expected<std::string> render(const DictValue& context, const RenderLimits& limits = {}) const;

  private:
    std::shared_ptr<const std::vector<std::unique_ptr<Stmt>>> body_;
};

}  // namespace corvane::text::jinja
