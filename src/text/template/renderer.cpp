/*
 * Executes parsed template statements and evaluates their expressions, appending output to a
 * string. Renderer keeps a current scope_. with_child_scope swaps it for a child scope during with
 * blocks, loop iterations, loop filters and macro calls, and restores it afterwards. lookup falls
 * back from that scope chain to context_ and then globals_. Every statement, expression node and
 * loop iteration charges the operation budget, and nested calls are counted against kMaxDepth.
 * Macro and LoopObject are template-visible objects that hold their defining scope weakly and call
 * back into call_macro and recurse_loop.
 */
#include "text/template/renderer.hpp"

#include <optional>

#include <fmt/format.h>

#include "text/template/args.hpp"
#include "text/template/budget.hpp"
#include "text/template/builtins.hpp"
#include "text/template/operations.hpp"

namespace corvane::text::jinja {
namespace {

// Nested calls (macros, recursive loops) allowed; the reference gives up at about the same depth.
constexpr int kMaxDepth = 250;

// Removes and returns the first keyword with this name, or nullopt if there is none. The keywords
// left over are what call_macro later reports as unexpected or gathers into kwargs.
std::optional<Value> take_keyword(CallArgs& args, std::string_view name) {
    for (auto it = args.keyword.begin(); it != args.keyword.end(); ++it) {
        if (it->first == name) {
            Value v = std::move(it->second);
            args.keyword.erase(it);
            return v;
        }
    }
    return std::nullopt;
}

// Attaches the line of the failing node to an error that has none yet.
template <typename T>
Expected<T> at_line(Expected<T> r, int line) {
    if (!r && r.error().line == 0) r.error().line = line;
    return r;
}

// The object behind {% macro %} and behind the caller of a {% call %} block. It stores a reference
// to the defining statement, not a copy, so that statement must outlive the object.
class Macro final : public Object {
  public:
    Macro(const Stmt& def, ScopeRef closure, std::string name)
        : def_(def), closure_(std::move(closure)), name_(std::move(name)) {}
    std::string_view type_name() const override { return "Macro"; }
    void append_repr(std::string& out) const override {
        fmt::format_to(std::back_inserter(out), "<Macro '{}'>", name_);
    }
    bool callable() const override { return true; }
    Expected<Value> call(Renderer& r, CallArgs args) override {
        // caller is handled apart from the other arguments and handed to call_macro separately.
        Value caller = args.take("caller");
        if (!caller.is_undefined() && !def_.uses_caller)
            return error(ErrorKind::TooManyArguments,
                         fmt::format("macro '{}' was invoked with a caller but does not use it", name_));
        // The defining scope is held weakly (it usually holds the macro); a macro that outlived
        // it sees only the template's variables.
        ScopeRef closure = closure_.lock();
        if (!closure) closure = std::make_shared<Scope>();
        return r.call_macro(def_, closure, std::move(args), caller);
    }
    Value get_attr(std::string_view name) const override {
        // Exposes the macro's name as the .name attribute.
        if (name == "name") return Value(name_);
        return Object::get_attr(name);
    }

  private:
    const Stmt& def_;
    std::weak_ptr<Scope> closure_;
    std::string name_;
};

// The template's `loop` variable. exec_for makes one per run of a loop and updates index before
// each iteration, while items_ is the list after filtering.
class LoopObject final : public Object {
  public:
    LoopObject(ListRef items, const Stmt& def, ScopeRef scope, int depth)
        : items_(std::move(items)), def_(def), scope_(std::move(scope)), depth_(depth) {}
    std::string_view type_name() const override { return "LoopContext"; }
    void append_repr(std::string& out) const override {
        fmt::format_to(std::back_inserter(out), "<LoopContext {}/{}>", index + 1, items_->items.size());
    }
    // Only a loop marked recursive can be called as loop(...).
    bool callable() const override { return def_.recursive; }
    Expected<Value> call(Renderer& r, CallArgs args) override {
        if (!def_.recursive)
            return error(ErrorKind::Type, "The loop must have the 'recursive' marker to be called recursively.");
        if (args.positional.size() != 1) return error(ErrorKind::Type, "loop() takes exactly one argument");
        ScopeRef scope = scope_.lock();
        // The weak scope may already be gone, for example if the loop object is called after the
        // loop's scope was destroyed.
        if (!scope) return error(ErrorKind::InvalidOperation, "the loop has ended");
        // Renders the same loop body over the new iterable one level deeper and returns the text
        // as a value.
        return r.recurse_loop(def_, scope, args.positional[0], depth_ + 1);
    }
    Value get_attr(std::string_view name) const override {
        // With 3 items at index 0, index is 1, revindex is 3, revindex0 is 2, first is true and
        // last is false.
        auto n = static_cast<std::int64_t>(items_->items.size());
        if (name == "index") return Value(index + 1);
        if (name == "index0") return Value(index);
        if (name == "revindex") return Value(n - index);
        if (name == "revindex0") return Value(n - index - 1);
        if (name == "first") return Value(index == 0);
        if (name == "last") return Value(index == n - 1);
        if (name == "length") return Value(n);
        if (name == "depth") return Value(static_cast<std::int64_t>(depth_));
        // A top-level loop has depth 1, so depth0 counts from 0.
        if (name == "depth0") return Value(static_cast<std::int64_t>(depth_ - 1));
        if (name == "previtem")
            return index > 0 ? items_->items[index - 1] : Value::undefined("there is no previous item");
        if (name == "nextitem")
            return index + 1 < n ? items_->items[index + 1] : Value::undefined("there is no next item");
        // A new Cycle is made on each access and holds the current index. For example,
        // loop.cycle('odd', 'even') at index 2 picks 2 % 2 = 0, which is 'odd'.
        if (name == "cycle") return Value(ObjectRef(std::make_shared<Cycle>(index)));
        // Each access makes a new Changed object, but all of them share last_changed_, so the
        // remembered values last for the whole loop.
        if (name == "changed") return Value(ObjectRef(std::make_shared<Changed>(last_changed_)));
        return Object::get_attr(name);
    }
    std::int64_t index = 0;

  private:
    // loop.changed(*values): true when the values differ from the previous call's.
    class Changed final : public Object {
      public:
        explicit Changed(std::shared_ptr<Value> last) : last_(std::move(last)) {}
        std::string_view type_name() const override { return "method"; }
        bool callable() const override { return true; }
        Expected<Value> call(Renderer&, CallArgs args) override {
            Value current = Value::list(std::move(args.positional));
            // All arguments are compared together as one list. While last_ is still undefined, the
            // call returns true.
            if (!last_->is_undefined() && values_equal(*last_, current)) return Value(false);
            *last_ = std::move(current);
            return Value(true);
        }

      private:
        std::shared_ptr<Value> last_;
    };

    class Cycle final : public Object {
      public:
        explicit Cycle(std::int64_t index) : index_(index) {}
        std::string_view type_name() const override { return "method"; }
        bool callable() const override { return true; }
        Expected<Value> call(Renderer&, CallArgs args) override {
            if (args.positional.empty()) return error(ErrorKind::Type, "no items for cycling given");
            // The modulo wraps the index around the given items. The empty check above keeps the
            // divisor nonzero.
            return args.positional[static_cast<std::size_t>(index_) % args.positional.size()];
        }

      private:
        std::int64_t index_;
    };

    ListRef items_;
    const Stmt& def_;
    std::weak_ptr<Scope> scope_;
    int depth_;
    std::shared_ptr<Value> last_changed_ = std::make_shared<Value>();
};

}  // namespace

// Walks from this scope out through its parents. Within a scope the entries are scanned newest
// first, so an entry appended directly with emplace_back, such as `loop`, hides an older entry
// with the same name.
const Value* Scope::find(std::string_view name) const {
    for (const Scope* s = this; s; s = s->parent.get())
        for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it)
            if (it->first == name) return &it->second;
    return nullptr;
}

// Overwrites only in this scope and never in a parent. An assignment inside a with block or a loop
// iteration therefore shadows the outer variable and disappears with the child scope.
void Scope::set(std::string_view name, Value value) {
    for (auto& [k, v] : vars) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    vars.emplace_back(name, std::move(value));
}

// The Flow result is dropped; only errors are reported to the caller.
Expected<void> Renderer::render(const Body& body, std::string& out) {
    CORVANE_TRY(exec_body(body, out));
    return {};
}

// Stops at the first Break or Continue and passes it up to the enclosing loop. Each failing
// statement's line is attached to its error.
Expected<Renderer::Flow> Renderer::exec_body(const Body& body, std::string& out) {
    for (const auto& s : body) {
        Flow f = CORVANE_TRY(at_line(exec(*s, out), s->line));
        if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
}

// Renders into a fresh string and discards the Flow.
Expected<std::string> Renderer::capture(const Body& body) {
    std::string out;
    CORVANE_TRY(exec_body(body, out));
    return out;
}

namespace {
// Runs f with scope replaced by a fresh child scope, restoring it afterwards.
template <typename F>
auto with_child_scope(ScopeRef& scope, ScopeRef parent, F&& f) {
    // The parent need not be the current scope: exec_for passes the loop's outer scope and
    // call_macro passes the closure. Since errors come back as values, the saved scope is restored
    // on failure too.
    auto child = std::make_shared<Scope>();
    child->parent = std::move(parent);
    ScopeRef saved = std::exchange(scope, std::move(child));
    auto result = f();
    scope = std::move(saved);
    return result;
}
}  // namespace

Expected<Renderer::Flow> Renderer::exec(const Stmt& s, std::string& out) {
    // Every statement costs budget before it runs.
    CORVANE_TRY(charge());
    switch (s.type) {
        case StmtType::Text:
            out += s.text;
            // The output length is checked after each append.
            CORVANE_TRY(check_length(out.size()));
            return Flow::Normal;
        case StmtType::Output: {
            Value v = CORVANE_TRY(eval(*s.expr));
            v.append_str(out);
            CORVANE_TRY(check_length(out.size()));
            return Flow::Normal;
        }
        case StmtType::If:
            for (const auto& [cond, body] : s.branches) {
                // Only the first truthy branch runs. Its Flow is returned, so a break inside an if
                // still reaches the loop.
                if (CORVANE_TRY(eval(*cond)).truthy()) return exec_body(body, out);
            }
            return exec_body(s.else_body, out);
        case StmtType::For: {
            Value iterable = CORVANE_TRY(eval(*s.expr));
            // A top-level loop starts at depth 1. Break and Continue are consumed inside exec_for,
            // so the statement itself always ends Normal.
            CORVANE_TRY(exec_for(s, iterable, 1, out));
            return Flow::Normal;
        }
        case StmtType::Set: CORVANE_TRY(assign(*s.target, CORVANE_TRY(eval(*s.expr)))); return Flow::Normal;
        case StmtType::SetBlock: {
            Value v(CORVANE_TRY(capture(s.body)));
            // s.expr, when present, is the filter chain applied to the captured text.
            if (s.expr) v = CORVANE_TRY(apply_filters(*s.expr, std::move(v)));
            CORVANE_TRY(assign(*s.target, std::move(v)));
            return Flow::Normal;
        }
        case StmtType::Macro:
            // The current scope holds the macro strongly, while the macro holds the scope weakly,
            // so the two do not keep each other alive.
            scope_->set(s.text, Value(ObjectRef(std::make_shared<Macro>(s, scope_, s.text))));
            return Flow::Normal;
        case StmtType::CallBlock: {
            const Expr& call = *s.expr;
            Value callee = CORVANE_TRY(eval(*call.children[0]));
            CallArgs args = CORVANE_TRY(eval_args(call, 1));
            // The call block statement itself becomes the caller macro, so calling caller(...)
            // binds the block's own params and renders its body. It is appended after the
            // evaluated keywords.
            args.keyword.emplace_back("caller", Value(ObjectRef(std::make_shared<Macro>(s, scope_, "caller"))));
            Value v = CORVANE_TRY(this->call(callee, std::move(args)));
            v.append_str(out);
            return Flow::Normal;
        }
        case StmtType::FilterBlock: {
            Value v = CORVANE_TRY(apply_filters(*s.expr, Value(CORVANE_TRY(capture(s.body)))));
            v.append_str(out);
            return Flow::Normal;
        }
        case StmtType::With:
            // The child scope starts from the current scope, and each value is assigned before the
            // next is evaluated. For example, {% with a = 1, b = a + 1 %} gives b = 2.
            return with_child_scope(scope_, scope_, [&]() -> Expected<Flow> {
                for (const auto& [target, value] : s.assignments)
                    CORVANE_TRY(assign(*target, CORVANE_TRY(eval(*value))));
                return exec_body(s.body, out);
            });
        case StmtType::Break: return Flow::Break;
        case StmtType::Continue: return Flow::Continue;
    }
    return Flow::Normal;
}

// Turns the iterable into a list, filters it by the condition, and runs the else body if nothing
// is left. Otherwise it runs the body once per item, each time in a fresh child scope holding
// `loop` and the target.
Expected<void> Renderer::exec_for(const Stmt& s, const Value& iterable, int depth, std::string& out) {
    ListRef items = CORVANE_TRY(iterate(iterable));
    if (s.condition) {
        auto kept = std::make_shared<ListValue>();
        for (const auto& item : items->items) {
            // The target is bound in a throwaway child scope, so testing the condition leaves no
            // variable behind.
            bool keep = CORVANE_TRY(with_child_scope(scope_, scope_, [&]() -> Expected<bool> {
                CORVANE_TRY(assign(*s.target, item));
                return CORVANE_TRY(eval(*s.condition)).truthy();
            }));
            if (keep) kept->items.push_back(item);
        }
        items = std::move(kept);
    }
    if (items->items.empty()) {
        // The else body also gets its own child scope.
        return with_child_scope(scope_, scope_, [&]() -> Expected<void> {
            CORVANE_TRY(exec_body(s.else_body, out));
            return {};
        });
    }
    // Each iteration's scope hangs off the same outer scope rather than off the previous
    // iteration's scope.
    ScopeRef outer = scope_;
    auto loop = std::make_shared<LoopObject>(items, s, outer, depth);
    Value loop_value{ObjectRef(loop)};
    Expected<void> result;
    for (std::size_t i = 0; i < items->items.size(); ++i) {
        // Each iteration is charged on top of its statements, so even a loop with an empty body
        // uses budget.
        if (auto spent = charge(); !spent) {
            result = std::unexpected(std::move(spent.error()));
            break;
        }
        loop->index = static_cast<std::int64_t>(i);
        auto flow = with_child_scope(scope_, outer, [&]() -> Expected<Flow> {
            // `loop` is placed first, then the target is assigned into the same child scope.
            scope_->vars.emplace_back("loop", loop_value);
            CORVANE_TRY(assign(*s.target, items->items[i]));
            return exec_body(s.body, out);
        });
        if (!flow) {
            result = std::unexpected(std::move(flow.error()));
            break;
        }
        // Continue needs no handling because the next iteration simply starts. An error is stored
        // and the loop stops, so result carries it out.
        if (*flow == Flow::Break) break;
    }
    return result;
}

Expected<Value> Renderer::recurse_loop(const Stmt& loop, const ScopeRef& scope, const Value& iterable, int depth) {
    std::string out;
    // The recursion runs in the loop's original outer scope, not the scope of the iteration that
    // called loop(). scope_ is restored before the error check, so it is correct on failure as
    // well.
    ScopeRef saved = std::exchange(scope_, scope);
    auto r = exec_for(loop, iterable, depth, out);
    scope_ = std::move(saved);
    CORVANE_TRY(std::move(r));
    return Value(std::move(out));
}

// A name binds in the current scope. A tuple must match the value's length exactly; for example,
// a, b = [1, 2, 3] fails with "too many values to unpack (expected 2)". An attribute target needs
// a plain name whose object accepts set_attr.
Expected<void> Renderer::assign(const Expr& target, Value value) {
    switch (target.type) {
        case ExprType::Name: scope_->set(target.name, std::move(value)); return {};
        case ExprType::Tuple: {
            ListRef items = CORVANE_TRY(iterate(value));
            if (items->items.size() != target.children.size()) {
                if (items->items.size() > target.children.size())
                    return error(ErrorKind::InvalidOperation,
                                 fmt::format("too many values to unpack (expected {})", target.children.size()));
                return error(ErrorKind::InvalidOperation,
                             fmt::format("not enough values to unpack (expected {}, got {})", target.children.size(),
                                         items->items.size()));
            }
            for (std::size_t i = 0; i < items->items.size(); ++i)
                CORVANE_TRY(assign(*target.children[i], items->items[i]));
            return {};
        }
        case ExprType::Getattr: {
            Value ns = CORVANE_TRY(lookup(target.children[0]->name));
            if (!ns.is_object() || !ns.object()->set_attr(target.name, std::move(value)))
                return error(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object");
            return {};
        }
        default: return error(ErrorKind::Syntax, "can't assign to expression");
    }
}

// A missing name yields an undefined value, not an error. The error appears only when the value is
// used, for example by call or attribute access.
Expected<Value> Renderer::lookup(std::string_view name) const {
    if (const Value* v = scope_->find(name)) return *v;
    if (const Value* v = context_.find(name)) return *v;
    if (const Value* v = globals_.find(name)) return *v;
    return Value::undefined(fmt::format("'{}' is undefined", name));
}

// Children before `first` are not arguments; they are the callee or the filter input. Requires
// children.size() >= first. The order is explicit positionals, then *args, then explicit keywords,
// then ** entries, whose keys are converted with to_str.
Expected<CallArgs> Renderer::eval_args(const Expr& e, std::size_t first) {
    CallArgs args;
    args.positional.reserve(e.children.size() - first);
    for (std::size_t i = first; i < e.children.size(); ++i)
        args.positional.push_back(CORVANE_TRY(eval(*e.children[i])));
    if (e.star_args) {
        Value extra = CORVANE_TRY(eval(*e.star_args));
        ListRef items = CORVANE_TRY(iterate(extra));
        args.positional.insert(args.positional.end(), items->items.begin(), items->items.end());
    }
    for (const auto& [k, v] : e.keywords) args.keyword.emplace_back(k, CORVANE_TRY(eval(*v)));
    if (e.star_kwargs) {
        Value extra = CORVANE_TRY(eval(*e.star_kwargs));
        if (!extra.is_dict()) return error(ErrorKind::Type, "argument after ** must be a mapping");
        for (const auto& [k, v] : extra.dict().entries) args.keyword.emplace_back(k.to_str(), v);
    }
    return args;
}

Expected<Value> Renderer::call(const Value& callee, CallArgs args) {
    // An undefined callee reports its own undefined message.
    if (callee.is_undefined()) return undefined_error(callee);
    if (!callee.is_object() || !callee.object()->callable())
        return error(ErrorKind::Type, fmt::format("'{}' object is not callable", callee.type_name()));
    // depth_ counts the calls still in progress and is decremented on both paths. For example, the
    // 251st nested call fails.
    if (++depth_ > kMaxDepth) {
        --depth_;
        // A limit of the renderer, like the operation budget: the template's fault, not the server's.
        return error(ErrorKind::LimitExceeded,
                     fmt::format("recursion limit exceeded: the template nested more than {} calls", kMaxDepth));
    }
    auto r = callee.object()->call(*this, std::move(args));
    --depth_;
    return r;
}

Expected<Value> Renderer::call_macro(const Stmt& def, const ScopeRef& closure, CallArgs args, const Value& caller) {
    // The new scope's parent is the macro's defining scope, not the caller's scope.
    return with_child_scope(scope_, closure, [&]() -> Expected<Value> {
        const auto& params = def.params;
        std::size_t npos = args.positional.size();
        std::vector<Value> extra;
        for (std::size_t i = 0; i < params.size(); ++i) {
            Value v;
            bool have = i < npos;
            if (have) {
                v = std::move(args.positional[i]);
            } else if (auto kw = take_keyword(args, params[i].name)) {
                v = std::move(*kw);
                have = true;
            }
            if (!have) {
                // Defaults are evaluated in the macro's new scope after the earlier parameters are
                // set. For example, for m(a, b = a * 2), calling m(3) gives b = 6.
                if (params[i].default_value)
                    v = CORVANE_TRY(eval(*params[i].default_value));
                else
                    v = Value::undefined(fmt::format("parameter '{}' was not provided", params[i].name));
            }
            scope_->set(params[i].name, std::move(v));
        }
        for (std::size_t i = params.size(); i < npos; ++i) extra.push_back(std::move(args.positional[i]));
        // The name used in error messages; a call block's macro is called "caller".
        std::string_view name = def.type == StmtType::Macro ? std::string_view(def.text) : "caller";
        if (!extra.empty() && !def.uses_varargs)
            return error(ErrorKind::TooManyArguments,
                         fmt::format("macro '{}' takes not more than {} argument(s)", name, params.size()));
        // varargs is a tuple, since true is the tuple flag, as in the List/Tuple case of eval.
        if (def.uses_varargs) scope_->set("varargs", Value::list(std::move(extra), true));
        if (!args.keyword.empty() && !def.uses_kwargs)
            return error(ErrorKind::TooManyArguments,
                         fmt::format("macro '{}' takes no keyword argument '{}'", name, args.keyword.front().first));
        if (def.uses_kwargs) {
            DictValue kw;
            for (auto& [k, v] : args.keyword) kw.set(Value(k), std::move(v));
            scope_->set("kwargs", Value::dict(std::move(kw)));
        }
        if (def.uses_caller)
            scope_->set("caller", caller.is_undefined() ? Value::undefined("No caller defined") : caller);
        // The rendered body becomes the macro's string result.
        return Value(CORVANE_TRY(capture(def.body)));
    });
}

Expected<Value> Renderer::apply_filters(const Expr& chain, Value input) {
    // The innermost filter of a block's chain has no input expression: it takes `input`.
    const Expr* inner = chain.children[0].get();
    // A nested Filter child is applied first, so the outermost filter node runs last on the
    // chained result.
    Value v = !inner                            ? std::move(input)
              : inner->type == ExprType::Filter ? CORVANE_TRY(apply_filters(*inner, std::move(input)))
                                                : CORVANE_TRY(eval(*inner));
    CallArgs args = CORVANE_TRY(eval_args(chain, 1));
    return at_line(chain.filter(*this, std::move(v), args), chain.line);
}

Expected<Value> Renderer::eval_call(const Expr& e) {
    const Expr& target = *e.children[0];
    if (target.type == ExprType::Getattr) {
        // `s.strip()`, `d.get(k)`: call the method without materialising a bound method.
        Value self = CORVANE_TRY(eval(*target.children[0]));
        if (self.is_undefined()) return undefined_error(self);
        // Built-in methods are called directly on self. Otherwise the attribute is fetched and
        // called like any other value.
        if (has_method(self, target.name)) {
            CallArgs args = CORVANE_TRY(eval_args(e, 1));
            return call_method(self, target.name, args);
        }
        Value callee = get_attribute(self, target.name);
        CallArgs args = CORVANE_TRY(eval_args(e, 1));
        return call(callee, std::move(args));
    }
    Value callee = CORVANE_TRY(eval(target));
    CallArgs args = CORVANE_TRY(eval_args(e, 1));
    return call(callee, std::move(args));
}

// A chain `a < b < c` compares neighbours left to right and stops at the first false one; each
// operand is evaluated once, and those after a false comparison not at all (as in Python).
Expected<Value> Renderer::eval_compare(const Expr& e) {
    Value left = CORVANE_TRY(eval(*e.children[0]));
    for (std::size_t i = 0; i < e.compare_ops.size(); ++i) {
        Value right = CORVANE_TRY(eval(*e.children[i + 1]));
        bool r = false;
        switch (e.compare_ops[i]) {
            case CompareOp::Eq: r = values_equal(left, right); break;
            case CompareOp::Ne: r = !values_equal(left, right); break;
            case CompareOp::Lt: r = CORVANE_TRY(less_than(left, right)); break;
            case CompareOp::Gt: r = CORVANE_TRY(less_than(right, left)); break;
            case CompareOp::Le: r = CORVANE_TRY(less_equal(left, right)); break;
            case CompareOp::Ge: r = CORVANE_TRY(less_equal(right, left)); break;
            // contains takes the container first, so the operands are swapped relative to `left in
            // right`.
            case CompareOp::In: r = CORVANE_TRY(contains(right, left)); break;
            case CompareOp::NotIn: r = !CORVANE_TRY(contains(right, left)); break;
        }
        if (!r) return Value(false);
        // The right operand becomes the left side of the next comparison, which is why each
        // operand is evaluated only once.
        left = std::move(right);
    }
    return Value(true);
}

Expected<Value> Renderer::eval(const Expr& e) {
    // Every expression node costs budget.
    CORVANE_TRY(charge());
    switch (e.type) {
        case ExprType::Const: return e.value;
        case ExprType::Name: return lookup(e.name);
        case ExprType::Tuple:
        case ExprType::List: {
            std::vector<Value> items;
            items.reserve(e.children.size());
            for (const auto& c : e.children) items.push_back(CORVANE_TRY(eval(*c)));
            return Value::list(std::move(items), e.type == ExprType::Tuple);
        }
        case ExprType::Dict: {
            DictValue d;
            // Children alternate between key and value, and each key is evaluated before its
            // value. A trailing unpaired child is skipped by the i + 1 bound.
            for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
                Value k = CORVANE_TRY(eval(*e.children[i]));
                d.set(std::move(k), CORVANE_TRY(eval(*e.children[i + 1])));
            }
            return Value::dict(std::move(d));
        }
        case ExprType::Getattr: {
            Value obj = CORVANE_TRY(eval(*e.children[0]));
            if (obj.is_undefined()) return undefined_error(obj);
            return get_attribute(obj, e.name);
        }
        case ExprType::Getitem: {
            Value obj = CORVANE_TRY(eval(*e.children[0]));
            if (obj.is_undefined()) return undefined_error(obj);
            return get_item(obj, CORVANE_TRY(eval(*e.children[1])));
        }
        case ExprType::Slice: {
            Value obj = CORVANE_TRY(eval(*e.children[0]));
            // Parts that are left out keep the default Value.
            Value parts[3];
            for (int i = 0; i < 3; ++i)
                if (e.children[i + 1]) parts[i] = CORVANE_TRY(eval(*e.children[i + 1]));
            return slice(obj, parts[0], parts[1], parts[2]);
        }
        case ExprType::Call: return at_line(eval_call(e), e.line);
        case ExprType::Filter: return apply_filters(e, Value());
        case ExprType::Test: {
            Value v = CORVANE_TRY(eval(*e.children[0]));
            CallArgs args = CORVANE_TRY(eval_args(e, 1));
            return Value(CORVANE_TRY(at_line(e.test(*this, v, args), e.line)));
        }
        case ExprType::Not: return Value(!CORVANE_TRY(eval(*e.children[0])).truthy());
        case ExprType::Neg:
        case ExprType::Pos: {
            Value v = CORVANE_TRY(eval(*e.children[0]));
            if (v.is_undefined()) return undefined_error(v);
            if (v.is_float()) return Value(e.type == ExprType::Neg ? -v.as_float() : v.as_float());
            // A bool is negated as an integer, so -true gives -1.
            if (v.is_int() || v.is_bool()) return Value(e.type == ExprType::Neg ? -v.int_value() : v.int_value());
            return error(ErrorKind::Type, fmt::format("bad operand type for unary {}: '{}'",
                                                      e.type == ExprType::Neg ? "-" : "+", v.type_name()));
        }
        case ExprType::Binary: {
            Value a = CORVANE_TRY(eval(*e.children[0]));
            Value b = CORVANE_TRY(eval(*e.children[1]));
            return at_line(binary_op(e.op, a, b), e.line);
        }
        case ExprType::Compare: return eval_compare(e);
        case ExprType::And: {
            Value a = CORVANE_TRY(eval(*e.children[0]));
            // And and Or return the operand itself, not a bool. For example, 0 and x gives 0, and
            // '' or 'a' gives 'a'.
            if (!a.truthy()) return a;
            return eval(*e.children[1]);
        }
        case ExprType::Or: {
            Value a = CORVANE_TRY(eval(*e.children[0]));
            if (a.truthy()) return a;
            return eval(*e.children[1]);
        }
        case ExprType::CondExpr:
            if (CORVANE_TRY(eval(*e.children[0])).truthy()) return eval(*e.children[1]);
            if (e.children[2]) return eval(*e.children[2]);
            // A false condition with no else yields an undefined value whose message names the
            // line.
            return Value::undefined(fmt::format(
                "the inline if-expression on line {} evaluated to false and no else section was defined.", e.line));
        case ExprType::Concat: {
            std::string out;
            for (const auto& c : e.children) {
                // Every operand is converted to text, and the length is checked after each one.
                CORVANE_TRY(eval(*c)).append_str(out);
                CORVANE_TRY(check_length(out.size()));
            }
            CORVANE_TRY(check_size(out.size()));
            return Value(std::move(out));
        }
    }
    // Reached only for an expression type not handled above.
    return Value();
}

}  // namespace corvane::text::jinja
