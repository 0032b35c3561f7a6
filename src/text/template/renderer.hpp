#pragma once
// Tree-walking evaluation of a parsed template against a context.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/template/ast.hpp"

namespace corvane::text::jinja {

struct Scope {
    std::shared_ptr<Scope> parent;
    std::vector<std::pair<std::string_view, Value>> vars;

    const Value* find(std::string_view name) const;
    void set(std::string_view name, Value value);
};
using ScopeRef = std::shared_ptr<Scope>;

class Renderer {
  public:
    Renderer(const DictValue& context, const DictValue& globals) : context_(context), globals_(globals) {}

    Expected<void> render(const Body& body, std::string& out);

    // Calls a callable value (macro, builtin function, method).
    Expected<Value> call(const Value& callee, CallArgs args);
    // Runs a macro body with parameters bound; used by Macro::call.
    Expected<Value> call_macro(const Stmt& def, const ScopeRef& closure, CallArgs args, const Value& caller);
    // Runs one pass of a recursive loop over a new iterable; used by the loop object.
    Expected<Value> recurse_loop(const Stmt& loop, const ScopeRef& scope, const Value& iterable, int depth);

  private:
    enum class Flow { Normal, Break, Continue };

    Expected<Flow> exec_body(const Body& body, std::string& out);
    Expected<Flow> exec(const Stmt& s, std::string& out);
    Expected<void> exec_for(const Stmt& s, const Value& iterable, int depth, std::string& out);
    Expected<void> assign(const Expr& target, Value value);
    Expected<Value> eval(const Expr& e);
    Expected<Value> eval_call(const Expr& e);
    Expected<Value> eval_compare(const Expr& e);
    Expected<CallArgs> eval_args(const Expr& e, std::size_t first);
    Expected<Value> apply_filters(const Expr& chain, Value input);
    Expected<Value> lookup(std::string_view name) const;
    Expected<std::string> capture(const Body& body);

    const DictValue& context_;
    const DictValue& globals_;
    ScopeRef scope_ = std::make_shared<Scope>();
    int depth_ = 0;
};

}  // namespace corvane::text::jinja
