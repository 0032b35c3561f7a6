/*
 * Turns template source into a tree of statements and expressions by recursive descent, following
 * Jinja's grammar and Python-like operator precedence. parse tokenizes the source, builds a
 * one-shot Parser over the tokens and calls parse_template. subparse walks text, print and block
 * tokens and hands each tag to parse_statement. Expressions descend through parse_tuple,
 * parse_expression, or, and, not, compare, math1, concat, math2, pow, unary, primary, postfix and
 * filters. All methods share the token vector, the cursor i_, the nesting counter depth_ and
 * stack_base_; DepthGuard with enter bounds recursion and below bounds tree height. The first
 * failure ends the parse with a syntax error carrying the current token's line.
 */
#include "text/template/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

namespace corvane::text::jinja {
namespace {

// Names a token for error messages. Structural and literal tokens are named by kind; names and
// operators are quoted by their text, so a plus sign reads as '+'.
std::string describe(const Token& t) {
    switch (t.type) {
        case TokenType::Data: return "template data";
        case TokenType::VariableBegin: return "begin of print statement";
        case TokenType::VariableEnd: return "end of print statement";
        case TokenType::BlockBegin: return "begin of statement block";
        case TokenType::BlockEnd: return "end of statement block";
        case TokenType::Eof: return "end of template";
        case TokenType::String: return "string";
        case TokenType::Integer: return "integer";
        case TokenType::Float: return "float";
        default: return fmt::format("'{}'", t.text);
    }
}

// Sets only the node's kind and line. Children, value and height keep whatever Expr initializes
// them to.
ExprPtr make(ExprType type, int line) {
    auto e = std::make_unique<Expr>();
    e->type = type;
    e->line = line;
    return e;
}

// Parsing recurses once per level of nesting (blocks, brackets, prefix operators, calls), and
// rendering and destroying the tree recurse once per level of its height. Three bounds keep
// hostile templates from exhausting a thread's stack: the recursion depth, the height of every
// expression tree (left-nested chains such as `a.b.c…` or `x + x + …` are built by loops, not
// recursion) and the stack bytes the parse has used. The byte budget holds whatever the frame
// sizes are: a level costs about 3 KiB in a release build and ten times that under
// AddressSanitizer. It leaves room on the smallest default thread stack (2 MiB; 8 MiB usually).
constexpr int kMaxNesting = 100;
// enter compares this budget against the distance between the current frame and the frame that
// parse_template recorded.
constexpr std::uintptr_t kMaxParseStackBytes = 1024 * 1024;

// Uses the GCC/Clang builtin for the current function's frame. The difference between two such
// addresses approximates the stack used between them.
std::uintptr_t frame_address() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Single-use recursive-descent parser over a token vector. The cursor never moves past the last
// token, and loops stop on Eof, so the vector is expected to end with an Eof token.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    // The base is recorded before any recursion so that every later enter measures the stack from
    // here. With no end tags, subparse consumes blocks until Eof.
    Expected<Body> parse_template() {
        stack_base_ = frame_address();
        Body body = CORVANE_TRY(subparse({}));
        if (cur().type != TokenType::Eof) return fail(fmt::format("unexpected {}", describe(cur())));
        return body;
    }

  private:
    const Token& cur() const { return t_[i_]; }
    // At the last token the lookahead returns that same token rather than indexing past the
    // vector.
    const Token& look() const { return t_[i_ + 1 < t_.size() ? i_ + 1 : i_]; }
    // Stays put on the last token, so advancing repeatedly at Eof keeps cur() valid.
    void advance() {
        if (i_ + 1 < t_.size()) ++i_;
    }
    bool at_op(std::string_view op) const { return cur().is_op(op); }
    bool at_name(std::string_view n) const { return cur().is_name(n); }
    bool skip_op(std::string_view op) {
        if (!at_op(op)) return false;
        advance();
        return true;
    }
    bool skip_name(std::string_view n) {
        if (!at_name(n)) return false;
        advance();
        return true;
    }

    // Reports the line of the token under the cursor, which may be later than the start of the
    // faulty construct.
    std::unexpected<TemplateError> fail(std::string message) const {
        return std::unexpected(TemplateError{ErrorKind::Syntax, std::move(message), cur().line});
    }
    // With wanted {"elif", "else", "endif"}, this appends: Jinja was looking for the following
    // tags: 'elif' or 'else' or 'endif'.
    std::unexpected<TemplateError> fail_eof(const std::vector<std::string>& wanted) const {
        std::string msg = "Unexpected end of template.";
        if (!wanted.empty()) {
            msg += " Jinja was looking for the following tags: ";
            for (std::size_t k = 0; k < wanted.size(); ++k) msg += (k ? " or '" : "'") + wanted[k] + "'";
            msg += ".";
        }
        return fail(msg);
    }
    Expected<void> expect_op(std::string_view op) {
        if (skip_op(op)) return {};
        if (cur().type == TokenType::Eof)
            return fail("unexpected end of template, expected '" + std::string(op) + "'.");
        return fail(fmt::format("expected token '{}', got {}", op, describe(cur())));
    }
    Expected<void> expect(TokenType type) {
        if (cur().type == type) {
            advance();
            return {};
        }
        // A throwaway token of the wanted kind exists only so that describe can name it.
        Token wanted{type, 0, {}};
        if (cur().type == TokenType::Eof) return fail("unexpected end of template, expected " + describe(wanted) + ".");
        return fail(fmt::format("expected token {}, got {}", describe(wanted), describe(cur())));
    }
    Expected<std::string> expect_name() {
        if (cur().type != TokenType::Name) return fail(fmt::format("expected token 'name', got {}", describe(cur())));
        std::string n = cur().text;
        advance();
        return n;
    }

    // ---- template structure -------------------------------------------------------------

    Expected<Body> subparse(const std::vector<std::string>& end_tags) {
        // Collects text, output and statement nodes until Eof, or until a block whose first name
        // is one of end_tags. In the latter case it returns with `{%` already consumed and the
        // cursor on the end tag's name; the tag and its `%}` are left for the caller.
        Body body;
        while (cur().type != TokenType::Eof) {
            const Token& tok = cur();
            if (tok.type == TokenType::Data) {
                auto s = std::make_unique<Stmt>();
                s->type = StmtType::Text;
                s->line = tok.line;
                s->text = tok.text;
                body.push_back(std::move(s));
                advance();
            } else if (tok.type == TokenType::VariableBegin) {
                advance();
                auto s = std::make_unique<Stmt>();
                s->type = StmtType::Output;
                s->line = tok.line;
                // `{{ a, b }}` prints a tuple, and `{{ a if c else b }}` is allowed here.
                s->expr = CORVANE_TRY(parse_tuple(false, true, {}, false));
                CORVANE_TRY(expect(TokenType::VariableEnd));
                body.push_back(std::move(s));
            } else if (tok.type == TokenType::BlockBegin) {
                advance();
                // The check runs after `{%` has been skipped, so callers find cur() on the tag's
                // name.
                for (const auto& e : end_tags)
                    if (at_name(e)) return body;
                // parse_statement returns with the cursor after the statement's own end tag name,
                // when it has one. The expect below then consumes that tag's `%}`.
                body.push_back(CORVANE_TRY(parse_statement(end_tags)));
                CORVANE_TRY(expect(TokenType::BlockEnd));
            } else {
                return fail(fmt::format("unexpected {}", describe(tok)));
            }
        }
        return body;
    }

    // The block's body up to one of end_tags; with drop, the end tag's name is consumed.
    Expected<Body> parse_statements(const std::vector<std::string>& end_tags, bool drop) {
        // Tolerates an optional colon before the header's `%}`, as in `{% if x: %}`.
        skip_op(":");
        CORVANE_TRY(expect(TokenType::BlockEnd));
        Body body = CORVANE_TRY(subparse(end_tags));
        // subparse otherwise stops only at one of end_tags, so reaching Eof means none was found.
        if (cur().type == TokenType::Eof) return fail_eof(end_tags);
        // With drop, the end tag's name is skipped. If and for pass false because they read
        // cur().text to learn which tag ended the body.
        if (drop) advance();
        return body;
    }

    // Dispatches on the tag name. outer_end only enriches the unknown-tag message. The guard
    // counts each nested statement toward kMaxNesting.
    Expected<StmtPtr> parse_statement(const std::vector<std::string>& outer_end) {
        DepthGuard guard(depth_);
        CORVANE_TRY(enter(guard));
        if (cur().type != TokenType::Name) return fail("tag name expected");
        std::string tag = cur().text;
        auto s = std::make_unique<Stmt>();
        s->line = cur().line;
        advance();
        if (tag == "if") {
            s->type = StmtType::If;
            while (true) {
                ExprPtr cond = CORVANE_TRY(parse_tuple(false, false, {}, false));
                // The body stops at elif, else or endif. parse_statements has already failed on
                // Eof, so `end` below is always one of these three names.
                Body body = CORVANE_TRY(parse_statements({"elif", "else", "endif"}, false));
                s->branches.emplace_back(std::move(cond), std::move(body));
                std::string end = cur().text;
                advance();
                // After elif, the cursor sits on the next condition, so the loop appends another
                // branch. Each branch holds a condition and its body.
                if (end == "elif") continue;
                if (end == "else") s->else_body = CORVANE_TRY(parse_statements({"endif"}, true));
                break;
            }
        } else if (tag == "for") {
            s->type = StmtType::For;
            // The target is parsed in simplified mode, so only primaries separated by commas are
            // accepted. `in` is listed as an end name, so `for a, b in pairs` stops before `in`.
            s->target = CORVANE_TRY(parse_assign_target(true, {"in"}, false));
            if (!skip_name("in")) return fail(fmt::format("expected token 'in', got {}", describe(cur())));
            // Conditional expressions are off, so a trailing `if` is left for the loop filter
            // below. `recursive` also ends the iterable.
            s->expr = CORVANE_TRY(parse_tuple(false, false, {"recursive"}, false));
            // Handles the loop filter, as in `for x in xs if x > 0`.
            if (skip_name("if")) s->condition = CORVANE_TRY(parse_expression(true));
            s->recursive = skip_name("recursive");
            s->body = CORVANE_TRY(parse_statements({"endfor", "else"}, false));
            // Which tag ended the body is read before advance consumes its name.
            bool has_else = cur().text == "else";
            advance();
            if (has_else) s->else_body = CORVANE_TRY(parse_statements({"endfor"}, true));
        } else if (tag == "set") {
            // A namespace target such as `ns.count` is allowed only here. After the target, `=`
            // selects a plain set; anything else is a block set such as `{% set x | upper %}…{%
            // endset %}`.
            s->target = CORVANE_TRY(parse_assign_target(true, {}, true));
            if (skip_op("=")) {
                s->type = StmtType::Set;
                s->expr = CORVANE_TRY(parse_tuple(false, true, {}, false));
            } else {
                s->type = StmtType::SetBlock;
                // With no `|` following, parse_filter returns null, so a block set without filters
                // has a null expr. Otherwise the innermost filter gets a null child.
                s->expr = CORVANE_TRY(parse_filter(nullptr, false));
                s->body = CORVANE_TRY(parse_statements({"endset"}, true));
            }
        } else if (tag == "macro") {
            s->type = StmtType::Macro;
            // The macro's name is stored in text.
            s->text = CORVANE_TRY(expect_name());
            CORVANE_TRY(parse_signature(*s));
            s->body = CORVANE_TRY(parse_statements({"endmacro"}, true));
            // Runs after the body is complete, because it scans the whole body.
            scan_macro_names(*s);
        } else if (tag == "call") {
            s->type = StmtType::CallBlock;
            // An optional caller signature comes before the call, as in `{% call(item) list(items)
            // %}`.
            if (at_op("(")) CORVANE_TRY(parse_signature(*s));
            s->expr = CORVANE_TRY(parse_expression(true));
            // `{% call m %}` fails here, because m alone is a Name and not a Call node.
            if (s->expr->type != ExprType::Call) return fail("expected call");
            s->body = CORVANE_TRY(parse_statements({"endcall"}, true));
            scan_macro_names(*s);
        } else if (tag == "filter") {
            s->type = StmtType::FilterBlock;
            // start_inline lets the first filter appear without `|`, as in `{% filter upper|trim
            // %}`.
            s->expr = CORVANE_TRY(parse_filter(nullptr, true));
            s->body = CORVANE_TRY(parse_statements({"endfilter"}, true));
        } else if (tag == "with") {
            s->type = StmtType::With;
            // Pairs are separated by commas and end at `%}`. Each value is an expression with
            // conditionals allowed.
            while (cur().type != TokenType::BlockEnd) {
                if (!s->assignments.empty()) CORVANE_TRY(expect_op(","));
                ExprPtr target = CORVANE_TRY(parse_assign_target(true, {}, false));
                CORVANE_TRY(expect_op("="));
                s->assignments.emplace_back(std::move(target), CORVANE_TRY(parse_expression(true)));
            }
            s->body = CORVANE_TRY(parse_statements({"endwith"}, true));
        } else if (tag == "print") {
            s->type = StmtType::Output;
            s->expr = CORVANE_TRY(parse_tuple(false, true, {}, false));
        } else if (tag == "break" || tag == "continue") {
            s->type = tag == "break" ? StmtType::Break : StmtType::Continue;
        } else {
            // Steps back onto the tag name so that the error carries that token's line.
            --i_;
            std::string msg = fmt::format("Encountered unknown tag '{}'.", tag);
            if (!outer_end.empty()) {
                msg += " Jinja was looking for the following tags: ";
                for (std::size_t k = 0; k < outer_end.size(); ++k) msg += (k ? " or '" : "'") + outer_end[k] + "'";
                msg += ".";
            }
            return fail(msg);
        }
        return s;
    }

    // `(a, b=default, …)` of a macro or a call block's caller.
    Expected<void> parse_signature(Stmt& s) {
        // Follows Python's rule: once a parameter has a default, every later one needs one, so
        // `(a=1, b)` fails. A trailing comma before `)` is accepted.
        CORVANE_TRY(expect_op("("));
        while (!at_op(")")) {
            if (!s.params.empty()) CORVANE_TRY(expect_op(","));
            MacroParam p;
            p.name = CORVANE_TRY(expect_name());
            if (skip_op("=")) {
                p.default_value = CORVANE_TRY(parse_expression(true));
            } else {
                for (const auto& q : s.params)
                    if (q.default_value) return fail("non-default argument follows default argument");
            }
            s.params.push_back(std::move(p));
        }
        return expect_op(")");
    }

    // Whether a macro body refers to caller, varargs or kwargs.
    static void scan_expr(const Expr* e, Stmt& m) {
        // Flags are only ever set with |=, so one mention anywhere in the tree sets them. The walk
        // covers children, keyword values and both star arguments.
        if (!e) return;
        if (e->type == ExprType::Name) {
            m.uses_caller |= e->name == "caller";
            m.uses_varargs |= e->name == "varargs";
            m.uses_kwargs |= e->name == "kwargs";
        }
        for (const auto& c : e->children) scan_expr(c.get(), m);
        for (const auto& [k, v] : e->keywords) scan_expr(v.get(), m);
        scan_expr(e->star_args.get(), m);
        scan_expr(e->star_kwargs.get(), m);
    }
    // Recurses into every statement's bodies, branches, assignments and parameter defaults,
    // including those of macros nested inside this one.
    static void scan_body(const Body& body, Stmt& m) {
        for (const auto& s : body) {
            scan_expr(s->expr.get(), m);
            scan_expr(s->condition.get(), m);
            for (const auto& [c, b] : s->branches) {
                scan_expr(c.get(), m);
                scan_body(b, m);
            }
            for (const auto& [t, v] : s->assignments) scan_expr(v.get(), m);
            for (const auto& p : s->params) scan_expr(p.default_value.get(), m);
            scan_body(s->body, m);
            scan_body(s->else_body, m);
        }
    }
    // A parameter named caller, varargs or kwargs shadows the implicit one, so its flag is
    // cleared. For example, `{% macro m(caller) %}` whose body uses caller ends with uses_caller
    // false.
    static void scan_macro_names(Stmt& m) {
        scan_body(m.body, m);
        for (const auto& p : m.params) {
            if (p.name == "caller") m.uses_caller = false;
            if (p.name == "varargs") m.uses_varargs = false;
            if (p.name == "kwargs") m.uses_kwargs = false;
        }
    }

    Expected<ExprPtr> parse_assign_target(bool with_tuple, const std::vector<std::string>& extra_end,
                                          bool with_namespace) {
        // The namespace form is exactly one level, `name.attr`, built as a Getattr over a Name.
        // Both advances skip the name and the dot.
        if (with_namespace && cur().type == TokenType::Name && look().is_op(".")) {
            auto base = make(ExprType::Name, cur().line);
            base->name = cur().text;
            advance();
            advance();
            auto attr = make(ExprType::Getattr, base->line);
            attr->name = CORVANE_TRY(expect_name());
            attr->children.push_back(CORVANE_TRY(below(*attr, std::move(base))));
            return attr;
        }
        // Without tuples, the target is a single primary.
        ExprPtr target =
            with_tuple ? CORVANE_TRY(parse_tuple(true, true, extra_end, false)) : CORVANE_TRY(parse_primary());
        auto assignable = [](const Expr& e) {
            return e.type == ExprType::Name && e.name != "true" && e.name != "false" && e.name != "none";
        };
        // A target is accepted only if it is a name, or a tuple whose every element is a name.
        // Nested tuples, attributes and subscripts are rejected. The words true, false and none
        // already became Const in parse_primary, which gives the 'const' message.
        bool ok = assignable(*target);
        if (target->type == ExprType::Tuple) {
            ok = true;
            for (const auto& c : target->children) ok = ok && assignable(*c);
        }
        if (!ok)
            return fail("can't assign to " + std::string(target->type == ExprType::Const ? "'const'" : "expression"));
        return target;
    }

    // ---- expressions --------------------------------------------------------------------

    bool is_tuple_end(const std::vector<std::string>& extra_end) const {
        // A tuple ends at `}}`, `%}`, `)`, or one of the extra end names such as `in`. This check
        // also lets a trailing comma like `a, b,` close the tuple.
        if (cur().type == TokenType::VariableEnd || cur().type == TokenType::BlockEnd || at_op(")")) return true;
        for (const auto& e : extra_end)
            if (at_name(e)) return true;
        return false;
    }

    // Parses comma-separated expressions. Without any comma, the single expression is returned
    // unwrapped, so `(1)` is just 1 while `(1,)` is a one-element Tuple. An empty list is an empty
    // Tuple only inside explicit parentheses, as in `()`; anywhere else it is an error.
    Expected<ExprPtr> parse_tuple(bool simplified, bool with_condexpr, const std::vector<std::string>& extra_end,
                                  bool explicit_parentheses) {
        int line = cur().line;
        std::vector<ExprPtr> items;
        bool is_tuple = false;
        while (true) {
            // Every item after the first must be preceded by a comma.
            if (!items.empty()) CORVANE_TRY(expect_op(","));
            if (is_tuple_end(extra_end)) break;
            items.push_back(simplified ? CORVANE_TRY(parse_primary()) : CORVANE_TRY(parse_expression(with_condexpr)));
            if (at_op(",")) {
                is_tuple = true;
            } else {
                break;
            }
        }
        if (!is_tuple) {
            if (!items.empty()) return std::move(items.front());
            if (!explicit_parentheses) return fail(fmt::format("Expected an expression, got {}", describe(cur())));
        }
        auto t = make(ExprType::Tuple, line);
        for (auto& item : items) t->children.push_back(CORVANE_TRY(below(*t, std::move(item))));
        return t;
    }

    // Bounds the recursion of deeply nested expressions and blocks.
    struct DepthGuard {
        // Increments the counter on entry and decrements it on destruction, so depth_ counts live
        // guarded frames even when an error returns early.
        explicit DepthGuard(int& d) : depth(++d) {}
        ~DepthGuard() { --depth; }
        int& depth;
    };
    // Takes the guard only so that callers must create one first. The distance is taken in
    // absolute value, so it works whichever way the stack grows.
    Expected<void> enter(DepthGuard&) const {
        const std::uintptr_t here = frame_address();
        const std::uintptr_t used = stack_base_ > here ? stack_base_ - here : here - stack_base_;
        if (depth_ > kMaxNesting || used > kMaxParseStackBytes) return fail("template nested too deeply");
        return {};
    }

    // Hands a finished subtree to `parent`, keeping the parent's height current; fails once the
    // parent grows taller than the nesting limit.
    Expected<ExprPtr> below(Expr& parent, ExprPtr child) const {
        // The parent's height becomes at least the child's height plus one. Null children, such as
        // absent slice parts or a missing else, leave it unchanged. A loop-built chain like `x + x
        // + …` gains one height per operator and fails here even though it never recurses.
        if (child) parent.height = std::max(parent.height, child->height + 1);
        if (parent.height > kMaxNesting) return fail("template nested too deeply");
        return child;
    }

    // Builds a conditional `a if c else b` as a CondExpr with children condition, value and else;
    // the else child is null when omitted. The else part recurses, so conditionals nest to the
    // right. Another `if` after a conditional wraps the whole conditional again.
    Expected<ExprPtr> parse_expression(bool with_condexpr) {
        DepthGuard guard(depth_);
        CORVANE_TRY(enter(guard));
        // Without conditional expressions, a trailing `if` stays for the caller, such as a for
        // loop's filter.
        if (!with_condexpr) return parse_or();
        ExprPtr expr = CORVANE_TRY(parse_or());
        while (skip_name("if")) {
            auto c = make(ExprType::CondExpr, expr->line);
            // The condition is parsed with parse_or, so it cannot itself be a conditional unless
            // parenthesised.
            c->children.push_back(CORVANE_TRY(below(*c, CORVANE_TRY(parse_or()))));
            c->children.push_back(CORVANE_TRY(below(*c, std::move(expr))));
            c->children.push_back(
                CORVANE_TRY(below(*c, skip_name("else") ? CORVANE_TRY(parse_expression(true)) : nullptr)));
            expr = std::move(c);
        }
        return expr;
    }

    // Left-associative: `a or b or c` becomes Or(Or(a, b), c).
    Expected<ExprPtr> parse_or() {
        ExprPtr left = CORVANE_TRY(parse_and());
        while (skip_name("or")) {
            auto e = make(ExprType::Or, left->line);
            e->children.push_back(CORVANE_TRY(below(*e, std::move(left))));
            e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_and()))));
            left = std::move(e);
        }
        return left;
    }

    // Left-associative like or, and it binds tighter than or because each or operand is parsed
    // here.
    Expected<ExprPtr> parse_and() {
        ExprPtr left = CORVANE_TRY(parse_not());
        while (skip_name("and")) {
            auto e = make(ExprType::And, left->line);
            e->children.push_back(CORVANE_TRY(below(*e, std::move(left))));
            e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_not()))));
            left = std::move(e);
        }
        return left;
    }

    // Each prefix `not` recurses once and is counted by a guard, so a long run of `not` hits the
    // nesting limit.
    Expected<ExprPtr> parse_not() {
        if (at_name("not")) {
            DepthGuard guard(depth_);
            CORVANE_TRY(enter(guard));
            auto e = make(ExprType::Not, cur().line);
            advance();
            e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_not()))));
            return e;
        }
        return parse_compare();
    }

    // Chained comparisons share one node: `a < b <= c` becomes Compare with children [a, b, c] and
    // ops [Lt, Le]. A lone operand is returned without a Compare node.
    Expected<ExprPtr> parse_compare() {
        ExprPtr first = CORVANE_TRY(parse_math1());
        ExprPtr cmp;
        while (true) {
            CompareOp op;
            if (at_op("=="))
                op = CompareOp::Eq;
            else if (at_op("!="))
                op = CompareOp::Ne;
            else if (at_op("<"))
                op = CompareOp::Lt;
            else if (at_op("<="))
                op = CompareOp::Le;
            else if (at_op(">"))
                op = CompareOp::Gt;
            else if (at_op(">="))
                op = CompareOp::Ge;
            else if (at_name("in"))
                op = CompareOp::In;
            else if (at_name("not") && look().is_name("in")) {
                op = CompareOp::NotIn;
                // `not in` spans two tokens: this advance skips `not`, and the shared advance
                // below skips `in`.
                advance();
            } else
                break;
            advance();
            if (!cmp) {
                cmp = make(ExprType::Compare, first->line);
                cmp->children.push_back(CORVANE_TRY(below(*cmp, std::move(first))));
            }
            cmp->compare_ops.push_back(op);
            cmp->children.push_back(CORVANE_TRY(below(*cmp, CORVANE_TRY(parse_math1()))));
        }
        return cmp ? std::move(cmp) : std::move(first);
    }

    // Shared builder for the arithmetic operators. The node takes the line of its left operand.
    Expected<ExprPtr> binary(ExprPtr left, BinaryOp op, ExprPtr right) {
        auto e = make(ExprType::Binary, left->line);
        e->op = op;
        e->children.push_back(CORVANE_TRY(below(*e, std::move(left))));
        e->children.push_back(CORVANE_TRY(below(*e, std::move(right))));
        return e;
    }

    // Plus and minus bind more loosely than `~`, which binds more loosely than `*`. So `a + b ~ c
    // * d` parses as a + (b ~ (c * d)).
    Expected<ExprPtr> parse_math1() {
        ExprPtr left = CORVANE_TRY(parse_concat());
        while (at_op("+") || at_op("-")) {
            BinaryOp op = at_op("+") ? BinaryOp::Add : BinaryOp::Sub;
            advance();
            left = CORVANE_TRY(binary(std::move(left), op, CORVANE_TRY(parse_concat())));
        }
        return left;
    }

    // Concatenation is n-ary: `a ~ b ~ c` is one Concat node with three children.
    Expected<ExprPtr> parse_concat() {
        ExprPtr first = CORVANE_TRY(parse_math2());
        if (!at_op("~")) return first;
        auto e = make(ExprType::Concat, first->line);
        e->children.push_back(CORVANE_TRY(below(*e, std::move(first))));
        while (skip_op("~")) e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_math2()))));
        return e;
    }

    Expected<ExprPtr> parse_math2() {
        ExprPtr left = CORVANE_TRY(parse_pow());
        while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
            BinaryOp op = at_op("*")    ? BinaryOp::Mul
                          : at_op("/")  ? BinaryOp::Div
                          : at_op("//") ? BinaryOp::FloorDiv
                                        : BinaryOp::Mod;
            advance();
            left = CORVANE_TRY(binary(std::move(left), op, CORVANE_TRY(parse_pow())));
        }
        return left;
    }

    // The loop makes `**` left-associative, so `2 ** 3 ** 2` is (2 ** 3) ** 2, giving 64. Operands
    // come from parse_unary, so `-2 ** 2` is (-2) ** 2.
    Expected<ExprPtr> parse_pow() {
        ExprPtr left = CORVANE_TRY(parse_unary(true));
        while (skip_op("**"))
            left = CORVANE_TRY(binary(std::move(left), BinaryOp::Pow, CORVANE_TRY(parse_unary(true))));
        return left;
    }

    // A prefix sign recurses with with_filter false, so filters and postfixes apply to the signed
    // result. For example, `-x|abs` filters -x, and `-a.b` negates a.b.
    Expected<ExprPtr> parse_unary(bool with_filter) {
        ExprPtr node;
        if (at_op("-") || at_op("+")) {
            DepthGuard guard(depth_);
            CORVANE_TRY(enter(guard));
            node = make(at_op("-") ? ExprType::Neg : ExprType::Pos, cur().line);
            advance();
            node->children.push_back(CORVANE_TRY(below(*node, CORVANE_TRY(parse_unary(false)))));
        } else {
            node = CORVANE_TRY(parse_primary());
        }
        node = CORVANE_TRY(parse_postfix(std::move(node)));
        if (with_filter) node = CORVANE_TRY(parse_filter_expr(std::move(node)));
        return node;
    }

    // True, false and none are accepted both in lowercase and capitalized; any other name becomes
    // a Name node.
    Expected<ExprPtr> parse_primary() {
        const Token& tok = cur();
        int line = tok.line;
        switch (tok.type) {
            case TokenType::Name: {
                auto e = make(ExprType::Const, line);
                const std::string& n = tok.text;
                if (n == "true" || n == "True")
                    e->value = Value(true);
                else if (n == "false" || n == "False")
                    e->value = Value(false);
                else if (n == "none" || n == "None")
                    e->value = Value::none();
                else {
                    e->type = ExprType::Name;
                    e->name = n;
                }
                advance();
                return e;
            }
            case TokenType::String: {
                std::string s;
                // Adjacent string literals join into one constant, so `"a" "b"` gives "ab".
                while (cur().type == TokenType::String) {
                    s += cur().text;
                    advance();
                }
                auto e = make(ExprType::Const, line);
                e->value = Value(std::move(s));
                return e;
            }
            case TokenType::Integer:
            case TokenType::Float: {
                auto e = make(ExprType::Const, line);
                e->value = tok.type == TokenType::Integer ? Value(tok.integer) : Value(tok.number);
                advance();
                return e;
            }
            case TokenType::Operator:
                if (tok.text == "(") {
                    advance();
                    // Parentheses allow an empty tuple and conditionals inside.
                    ExprPtr e = CORVANE_TRY(parse_tuple(false, true, {}, true));
                    CORVANE_TRY(expect_op(")"));
                    return e;
                }
                if (tok.text == "[" || tok.text == "{") return parse_collection(tok.text == "{");
                break;
            default: break;
        }
        if (tok.type == TokenType::Eof) return fail("unexpected end of template");
        return fail(fmt::format("unexpected {}", describe(tok)));
    }

    // A list's children are its items, and a dict's children alternate key and value. For example,
    // `{'a': 1, 'b': 2}` gives [a, 1, b, 2]. A trailing comma is accepted before the closing
    // bracket.
    Expected<ExprPtr> parse_collection(bool dict) {
        auto e = make(dict ? ExprType::Dict : ExprType::List, cur().line);
        advance();
        std::string_view close = dict ? "}" : "]";
        while (!at_op(close)) {
            if (!e->children.empty()) CORVANE_TRY(expect_op(","));
            if (at_op(close)) break;
            e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_expression(true)))));
            if (dict) {
                CORVANE_TRY(expect_op(":"));
                e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_expression(true)))));
            }
        }
        CORVANE_TRY(expect_op(close));
        return e;
    }

    // Attribute access, subscripts and calls repeat in any order, as in `a.b[0](x).c`.
    Expected<ExprPtr> parse_postfix(ExprPtr node) {
        while (true) {
            if (at_op(".") || at_op("[")) {
                node = CORVANE_TRY(parse_subscript(std::move(node)));
            } else if (at_op("(")) {
                node = CORVANE_TRY(parse_call(std::move(node)));
            } else {
                return node;
            }
        }
    }

    // Filters and tests chain left to right. A `(` after them calls the chain's result.
    Expected<ExprPtr> parse_filter_expr(ExprPtr node) {
        while (true) {
            if (at_op("|")) {
                node = CORVANE_TRY(parse_filter(std::move(node), false));
            } else if (at_name("is")) {
                node = CORVANE_TRY(parse_test(std::move(node)));
            } else if (at_op("(")) {
                node = CORVANE_TRY(parse_call(std::move(node)));
            } else {
                return node;
            }
        }
    }

    // `.name` becomes a Getattr; `.0` becomes a Getitem with an integer key. Brackets take one or
    // more subscripts.
    Expected<ExprPtr> parse_subscript(ExprPtr node) {
        int line = cur().line;
        if (skip_op(".")) {
            if (cur().type == TokenType::Name) {
                auto e = make(ExprType::Getattr, line);
                e->name = cur().text;
                e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
                advance();
                return e;
            }
            if (cur().type != TokenType::Integer) return fail("expected name or number");
            auto key = make(ExprType::Const, line);
            key->value = Value(cur().integer);
            advance();
            auto e = make(ExprType::Getitem, line);
            e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
            e->children.push_back(CORVANE_TRY(below(*e, std::move(key))));
            return e;
        }
        CORVANE_TRY(expect_op("["));
        std::vector<ExprPtr> args;
        while (!at_op("]")) {
            if (!args.empty()) CORVANE_TRY(expect_op(","));
            args.push_back(CORVANE_TRY(parse_subscribed()));
        }
        CORVANE_TRY(expect_op("]"));
        // A lone slice becomes the node itself, with the object inserted first: children [object,
        // start, stop, step].
        if (args.size() == 1 && args[0]->type == ExprType::Slice) {
            auto& slice = *args[0];
            slice.children.insert(slice.children.begin(), CORVANE_TRY(below(slice, std::move(node))));
            return std::move(args[0]);
        }
        auto e = make(ExprType::Getitem, line);
        e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
        if (args.size() == 1) {
            e->children.push_back(CORVANE_TRY(below(*e, std::move(args[0]))));
        } else {
            auto t = make(ExprType::Tuple, line);
            for (auto& arg : args) t->children.push_back(CORVANE_TRY(below(*t, std::move(arg))));
            e->children.push_back(CORVANE_TRY(below(*e, std::move(t))));
        }
        return e;
    }

    // One subscript: an expression or a slice `start:stop:step` (children without the object yet).
    Expected<ExprPtr> parse_subscribed() {
        // A slice always has three child slots, each null when omitted. For example, `x[1:]` gives
        // [1, null, null], and `x[::2]` gives [null, null, 2].
        int line = cur().line;
        ExprPtr start;
        if (!skip_op(":")) {
            start = CORVANE_TRY(parse_expression(true));
            if (!skip_op(":")) return start;
        }
        auto slice = make(ExprType::Slice, line);
        slice->children.push_back(CORVANE_TRY(below(*slice, std::move(start))));
        if (at_op(":") || at_op("]") || at_op(","))
            slice->children.push_back(nullptr);
        else
            slice->children.push_back(CORVANE_TRY(below(*slice, CORVANE_TRY(parse_expression(true)))));
        if (skip_op(":") && !at_op("]") && !at_op(","))
            slice->children.push_back(CORVANE_TRY(below(*slice, CORVANE_TRY(parse_expression(true)))));
        else
            slice->children.push_back(nullptr);
        return slice;
    }

    // Positional arguments must come before any keyword or star argument; a keyword after `**` is
    // rejected. A trailing comma before `)` is accepted.
    Expected<void> parse_call_args(Expr& e) {
        CORVANE_TRY(expect_op("("));
        bool require_comma = false;
        while (!at_op(")")) {
            if (require_comma) {
                CORVANE_TRY(expect_op(","));
                if (at_op(")")) break;
            }
            if (skip_op("*")) {
                e.star_args = CORVANE_TRY(below(e, CORVANE_TRY(parse_expression(true))));
            } else if (skip_op("**")) {
                e.star_kwargs = CORVANE_TRY(below(e, CORVANE_TRY(parse_expression(true))));
            } else if (cur().type == TokenType::Name && look().is_op("=")) {
                if (e.star_kwargs) return fail("invalid syntax for function call expression");
                std::string key = cur().text;
                advance();
                advance();
                e.keywords.emplace_back(std::move(key), CORVANE_TRY(below(e, CORVANE_TRY(parse_expression(true)))));
            } else {
                if (e.star_args || e.star_kwargs || !e.keywords.empty())
                    return fail("invalid syntax for function call expression");
                e.children.push_back(CORVANE_TRY(below(e, CORVANE_TRY(parse_expression(true)))));
            }
            require_comma = true;
        }
        return expect_op(")");
    }

    // The callee is child 0, and positional arguments follow it.
    Expected<ExprPtr> parse_call(ExprPtr node) {
        auto e = make(ExprType::Call, cur().line);
        e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
        CORVANE_TRY(parse_call_args(*e));
        return e;
    }

    // Joins `a.b.c` into one string, so filters and tests can have dotted names.
    Expected<std::string> dotted_name() {
        std::string name = CORVANE_TRY(expect_name());
        while (skip_op(".")) name += "." + CORVANE_TRY(expect_name());
        return name;
    }

    // Each filter wraps the previous node as its child 0, with its arguments after it. For
    // example, `x|a|b(1)` gives Filter b with children [Filter a [x], 1]. Filters are resolved
    // here, so an unknown name is a syntax error before any rendering.
    Expected<ExprPtr> parse_filter(ExprPtr node, bool start_inline) {
        while (at_op("|") || start_inline) {
            if (!start_inline) advance();
            start_inline = false;
            auto e = make(ExprType::Filter, cur().line);
            e->name = CORVANE_TRY(dotted_name());
            e->filter = find_filter(e->name);
            if (!e->filter) return fail(fmt::format("No filter named '{}'.", e->name));
            e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
            if (at_op("(")) CORVANE_TRY(parse_call_args(*e));
            node = std::move(e);
        }
        return node;
    }

    Expected<ExprPtr> parse_test(ExprPtr node) {
        int line = cur().line;
        advance();  // is
        // `is not` wraps the finished test in a Not node below.
        bool negated = skip_name("not");
        auto e = make(ExprType::Test, line);
        e->name = CORVANE_TRY(dotted_name());
        e->test = find_test(e->name);
        if (!e->test) return fail(fmt::format("No test named '{}'.", e->name));
        e->children.push_back(CORVANE_TRY(below(*e, std::move(node))));
        const Token& t = cur();
        if (at_op("(")) {
            CORVANE_TRY(parse_call_args(*e));
        } else if ((t.type == TokenType::Name || t.type == TokenType::String || t.type == TokenType::Integer ||
                    t.type == TokenType::Float || at_op("[") || at_op("{")) &&
                   !at_name("else") && !at_name("or") && !at_name("and")) {
            // Rejects `x is number is odd`, where a second `is` follows the test name.
            if (at_name("is")) return fail("You cannot chain multiple tests with is");
            e->children.push_back(CORVANE_TRY(below(*e, CORVANE_TRY(parse_postfix(CORVANE_TRY(parse_primary()))))));
        }
        if (!negated) return e;
        auto n = make(ExprType::Not, line);
        n->children.push_back(CORVANE_TRY(below(*n, std::move(e))));
        return n;
    }

    // The token stream, which must end with Eof.
    std::vector<Token> t_;
    // The cursor, always a valid index because advance stops at the last token.
    std::size_t i_ = 0;
    // The number of live DepthGuards.
    int depth_ = 0;
    // The frame address recorded at parse_template, which enter measures from.
    std::uintptr_t stack_base_ = 0;
};

}  // namespace

// Tokenizer errors are returned before any parsing starts.
Expected<Body> parse(std::string_view source, const LexerOptions& options) {
    auto tokens = CORVANE_TRY(tokenize(source, options));
    return Parser(std::move(tokens)).parse_template();
}

}  // namespace corvane::text::jinja
