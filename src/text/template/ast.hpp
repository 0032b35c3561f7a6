#pragma once
// Parsed form of a template: expression and statement trees.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/template/builtins.hpp"
#include "text/template/value.hpp"

namespace corvane::text::jinja {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

enum class ExprType : std::uint8_t {
    Const,    // value
    Name,     // name
    Tuple,    // children
    List,     // children
    Dict,     // children: key, value, key, value …
    Getattr,  // children[0].name
    Getitem,  // children[0][children[1]]
    Slice,    // children[0][children[1]:children[2]:children[3]] (null parts allowed)
    Call,     // children[0](children[1..], keywords)
    Filter,   // children[0] | filter(children[1..], keywords); children[0] null inside filter blocks
    Test,     // children[0] is test(children[1..], keywords); negated via Not
    Not,
    Neg,
    Pos,
    Binary,   // children[0] op children[1]
    Compare,  // children[0] ops[0] children[1] ops[1] children[2] …
    And,
    Or,
    CondExpr,  // children[1] if children[0] else children[2] (null: undefined)
    Concat,    // children joined with ~
};

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
    ExprType type;
    int line = 0;
    Value value;
    std::string name;
    std::vector<ExprPtr> children;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
    ExprPtr star_args;    // *args
    ExprPtr star_kwargs;  // **kwargs
    BinaryOp op = BinaryOp::Add;
    std::vector<CompareOp> compare_ops;
    FilterFn filter = nullptr;
    TestFn test = nullptr;
    int height = 1;  // nodes on the longest path from here down to a leaf, this one included
};

enum class StmtType : std::uint8_t {
    Text,         // text
    Output,       // expr
    If,           // branches (condition, body); else_body
    For,          // target, expr (iterable), condition, body, else_body, recursive
    Set,          // target = expr
    SetBlock,     // target; expr: filter chain applied to the captured body (may be null)
    Macro,        // name, params, body
    CallBlock,    // expr (the call), params of caller, body
    FilterBlock,  // expr: filter chain applied to the body's output
    With,         // targets = values, body
    Break,
    Continue,
};

struct MacroParam {
    std::string name;
    ExprPtr default_value;
};

struct Stmt {
    StmtType type;
    int line = 0;
    std::string text;
    ExprPtr expr;
    ExprPtr target;  // Name, Tuple of Names, or Getattr of a Name (namespace attribute)
    ExprPtr condition;
    std::vector<std::pair<ExprPtr, Body>> branches;
    std::vector<std::pair<ExprPtr, ExprPtr>> assignments;  // with-statement targets and values
    Body body;
    Body else_body;
    bool recursive = false;
    std::vector<MacroParam> params;
    bool uses_caller = false;
    bool uses_varargs = false;
    bool uses_kwargs = false;
};

}  // namespace corvane::text::jinja
