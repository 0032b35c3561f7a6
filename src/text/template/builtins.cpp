// Tests, global functions and attribute/item access.
#include "text/template/builtins.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "text/template/args.hpp"
#include "text/template/ast.hpp"
#include "text/template/operations.hpp"
#include "text/template/unicode.hpp"

namespace corvane::text::jinja {
namespace {

// Returned by get_attribute for a str, dict or list method name; it holds its receiver and the
// name and forwards each call, arguments included, to call_method.
class BoundMethod final : public Object {
  public:
    BoundMethod(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
    std::string_view type_name() const override { return "builtin_function_or_method"; }
    void append_repr(std::string& out) const override {
        fmt::format_to(std::back_inserter(out), "<built-in method {} of {} object>", name_, self_.type_name());
    }
    bool callable() const override { return true; }
    Expected<Value> call(Renderer&, CallArgs args) override { return call_method(self_, name_, args); }

  private:
    Value self_;
    std::string name_;
};

// Object made by namespace(). An attribute read looks up the dict, and a miss yields an undefined
// value carrying the message. A write adds or replaces an entry and always reports success.
class Namespace final : public Object {
  public:
    explicit Namespace(DictValue attrs) : attrs_(std::move(attrs)) {}
    std::string_view type_name() const override { return "Namespace"; }
    void append_repr(std::string& out) const override {
        out += "<Namespace ";
        Value::dict(attrs_).append_repr(out);
        out += ">";
    }
    Value get_attr(std::string_view name) const override {
        if (const Value* v = attrs_.find(name)) return *v;
        return Value::undefined(fmt::format("'Namespace object' has no attribute '{}'", name));
    }
    bool set_attr(std::string_view name, Value value) override {
        attrs_.set(Value(name), std::move(value));
        return true;
    }

  private:
    DictValue attrs_;
};

// cycler(*items): .next(), .current, .reset().
class Cycler final : public Object, public std::enable_shared_from_this<Cycler> {
  public:
    explicit Cycler(std::vector<Value> items) : items_(std::move(items)) {}
    std::string_view type_name() const override { return "Cycler"; }
    Value get_attr(std::string_view name) const override {
        // pos_ stays below items_.size() because next wraps it; with no items this returns an
        // undefined value instead of indexing.
        if (name == "current") return items_.empty() ? Value::undefined("empty cycler") : items_[pos_];
        if (name == "next" || name == "reset")
            return Value(
                ObjectRef(std::make_shared<Step>(std::const_pointer_cast<Cycler>(shared_from_this()), name == "next")));
        return Object::get_attr(name);
    }

  private:
    class Step final : public Object {
      public:
        Step(std::shared_ptr<Cycler> owner, bool next) : owner_(std::move(owner)), next_(next) {}
        std::string_view type_name() const override { return "method"; }
        bool callable() const override { return true; }
        Expected<Value> call(Renderer&, CallArgs) override {
            // reset puts the position back to the first item and returns none.
            if (!next_) {
                owner_->pos_ = 0;
                return Value::none();
            }
            // next on an empty cycler fails with Python's modulo-by-zero message instead of
            // dividing by a zero size.
            if (owner_->items_.empty()) return error(ErrorKind::InvalidOperation, "integer division or modulo by zero");
            Value v = owner_->items_[owner_->pos_];
            // Returns the current item, then advances with wrap-around: with three items the
            // positions go 0, 1, 2, 0.
            owner_->pos_ = (owner_->pos_ + 1) % owner_->items_.size();
            return v;
        }

      private:
        std::shared_ptr<Cycler> owner_;
        bool next_;
    };

    std::vector<Value> items_;
    std::size_t pos_ = 0;
};

// joiner(sep=", "): returns "" on the first call and sep afterwards.
class Joiner final : public Object {
  public:
    explicit Joiner(Value sep) : sep_(std::move(sep)) {}
    std::string_view type_name() const override { return "Joiner"; }
    bool callable() const override { return true; }
    // The state lives in the joiner object, so calling one joiner in a loop gives "" once and the
    // separator on every later call. Call arguments are ignored.
    Expected<Value> call(Renderer&, CallArgs) override {
        if (!used_) {
            used_ = true;
            return Value("");
        }
        return sep_;
    }

  private:
    Value sep_;
    bool used_ = false;
};

using GlobalFn = Expected<Value> (*)(CallArgs& args);

class Function final : public Object {
  public:
    Function(std::string_view name, GlobalFn fn) : name_(name), fn_(fn) {}
    std::string_view type_name() const override { return "function"; }
    void append_repr(std::string& out) const override {
        fmt::format_to(std::back_inserter(out), "<function {}>", name_);
    }
    bool callable() const override { return true; }
    Expected<Value> call(Renderer&, CallArgs args) override { return fn_(args); }

  private:
    // A view: the names given in globals_table are string literals, which outlive these function
    // objects.
    std::string_view name_;
    GlobalFn fn_;
};

// Builds range() eagerly as a list. One argument is the stop; two are start and stop; three add
// the step. Bools count as the integers 0 and 1. For example, range(5, 0, -2) yields 5, 3, 1.
Expected<Value> fn_range(CallArgs& args) {
    if (!args.keyword.empty()) return error(ErrorKind::TooManyArguments, "range() takes no keyword arguments");
    auto& p = args.positional;
    if (p.empty() || p.size() > 3)
        return error(ErrorKind::Type, fmt::format("range expected at most 3 arguments, got {}", p.size()));
    std::int64_t v[3] = {0, 0, 1};
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!p[i].is_int() && !p[i].is_bool())
            return error(ErrorKind::Type,
                         fmt::format("'{}' object cannot be interpreted as an integer", p[i].type_name()));
    }
    if (p.size() == 1) {
        v[1] = p[0].int_value();
    } else {
        v[0] = p[0].int_value();
        v[1] = p[1].int_value();
        if (p.size() == 3) v[2] = p[2].int_value();
    }
    if (v[2] == 0) return error(ErrorKind::InvalidOperation, "range() arg 3 must not be zero");
    std::vector<Value> items;
    // The loop condition flips with the step's sign so negative steps count down; a start already
    // past the stop gives an empty list.
    for (std::int64_t i = v[0]; v[2] > 0 ? i < v[1] : i > v[1]; i += v[2]) {
        // The size is checked before each append, so range(100000) succeeds and range(100001)
        // fails when it reaches the 100001st item.
        if (items.size() >= 100000)
            return error(ErrorKind::Security,
                         "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
        items.emplace_back(i);
    }
    return Value::list(std::move(items));
}

// dict() copies a dict argument or builds a dict from an iterable of two-item elements. Keywords
// are applied afterwards, so they are set last. An undefined argument returns its own error.
Expected<Value> fn_dict(CallArgs& args) {
    DictValue d;
    if (args.positional.size() > 1) return error(ErrorKind::Type, "dict expected at most 1 argument");
    if (!args.positional.empty()) {
        const Value& src = args.positional[0];
        if (src.is_undefined()) return undefined_error(src);
        if (src.is_dict()) {
            d = src.dict();
        } else {
            ListRef pairs = CORVANE_TRY(iterate(src));
            for (const auto& p : pairs->items) {
                ListRef kv = CORVANE_TRY(iterate(p));
                // Each element must iterate to exactly two items, so dict([[1, 2], [3]]) fails on
                // the second element.
                if (kv->items.size() != 2)
                    return error(ErrorKind::InvalidOperation, "dictionary update sequence element has wrong length");
                d.set(kv->items[0], kv->items[1]);
            }
        }
    }
    for (auto& [k, v] : args.keyword) d.set(Value(k), std::move(v));
    return Value::dict(std::move(d));
}

Expected<Value> fn_namespace(CallArgs& args) {
    // Uses dict()'s argument rules, so namespace(a=1) and namespace({'a': 1}) start with the same
    // attributes.
    Value base = CORVANE_TRY(fn_dict(args));
    return Value(ObjectRef(std::make_shared<Namespace>(base.dict())));
}

// Takes the message by position or under any keyword name, exactly one in total. On success it
// still returns an error whose text is the message's string form.
Expected<Value> fn_raise_exception(CallArgs& args) {
    std::size_t given = args.positional.size() + args.keyword.size();
    if (given == 0)
        return error(ErrorKind::MissingArgument, "raise_exception() takes exactly one argument, the message");
    if (given > 1)
        return error(ErrorKind::TooManyArguments, "raise_exception() takes exactly one argument, the message");
    const Value& msg = args.positional.empty() ? args.keyword.front().second : args.positional.front();
    return error(ErrorKind::InvalidOperation, msg.to_str());
}

Expected<Value> fn_cycler(CallArgs& args) {
    // Accepts any number of positional items and no keywords; the items give the cycle order.
    CORVANE_TRY(ArgReader(args, "cycler").done_with_rest());
    return Value(ObjectRef(std::make_shared<Cycler>(std::move(args.positional))));
}

Expected<Value> fn_joiner(CallArgs& args) {
    ArgReader a(args, "joiner");
    // sep defaults to ", " and may be passed by position or as sep=.
    Value sep = a.get_or(0, "sep", Value(", "));
    CORVANE_TRY(a.done());
    return Value(ObjectRef(std::make_shared<Joiner>(std::move(sep))));
}

// Built once on first use and shared by every rendering. Entries are appended directly, not
// through set(), which relies on the six names being distinct.
const DictValue& globals_table() {
    static const DictValue table = [] {
        DictValue d;
        auto add = [&](std::string_view name, GlobalFn fn) {
            d.entries.emplace_back(Value(name), Value(ObjectRef(std::make_shared<Function>(name, fn))));
        };
        add("range", fn_range);
        add("dict", fn_dict);
        add("namespace", fn_namespace);
        add("raise_exception", fn_raise_exception);
        add("cycler", fn_cycler);
        add("joiner", fn_joiner);
        return d;
    }();
    return table;
}

// ---- tests -----------------------------------------------------------------------------------

Expected<bool> need_none(CallArgs& args, std::string_view name) {
    // For tests that take no parameters: with no get() call made, done() rejects any positional or
    // keyword argument.
    ArgReader a(args, name);
    CORVANE_TRY(a.done());
    return true;
}

// Defines a parameterless test from a predicate on the value; #fn puts the function's own name,
// such as test_defined, into the argument error.
#define SIMPLE_TEST(fn, expr)                                      \
    Expected<bool> fn(Renderer&, const Value& v, CallArgs& args) { \
        CORVANE_TRY(need_none(args, #fn));                         \
        return (expr);                                             \
    }

// In these tests an undefined value counts as a sequence, as iterable and as callable, and escaped
// is always false.
SIMPLE_TEST(test_defined, !v.is_undefined())
SIMPLE_TEST(test_undefined, v.is_undefined())
SIMPLE_TEST(test_none, v.is_none())
SIMPLE_TEST(test_boolean, v.is_bool())
SIMPLE_TEST(test_true, v.is_bool() && v.as_bool())
SIMPLE_TEST(test_false, v.is_bool() && !v.as_bool())
SIMPLE_TEST(test_integer, v.is_int())
SIMPLE_TEST(test_float, v.is_float())
SIMPLE_TEST(test_number, v.is_number())
SIMPLE_TEST(test_string, v.is_string())
SIMPLE_TEST(test_mapping, v.is_dict())
SIMPLE_TEST(test_sequence, v.is_string() || (v.is_list() && v.list().indexable()) || v.is_dict() || v.is_undefined())
SIMPLE_TEST(test_iterable, v.is_string() || v.is_list() || v.is_dict() || v.is_undefined())
SIMPLE_TEST(test_callable, v.is_undefined() || (v.is_object() && v.object()->callable()))
SIMPLE_TEST(test_escaped, (static_cast<void>(v), false))

Expected<bool> string_predicate(const Value& v, std::string_view method) {
    // Runs the str method on the value's string form, so testing 42 for lower runs '42'.islower().
    CallArgs none;
    return CORVANE_TRY(call_method(Value(v.to_str()), method, none)).truthy();
}
Expected<bool> test_lower(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "lower"));
    return string_predicate(v, "islower");
}
Expected<bool> test_upper(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "upper"));
    return string_predicate(v, "isupper");
}

Expected<bool> parity(const Value& v, int want) {
    // Gives Python-style modulo, since fmod can be negative. For -3.0, fmod gives -1, adding 2
    // gives 1, and fmod again gives 1 (odd). For 2.5 the result is 0.5, which matches neither
    // parity.
    if (v.is_float()) return std::fmod(std::fmod(v.as_float(), 2.0) + 2.0, 2.0) == want;
    if (!v.is_int() && !v.is_bool())
        return error(ErrorKind::Type, fmt::format("unsupported operand type(s) for %: '{}' and 'int'", v.type_name()));
    // The same normalisation for integers: -3 % 2 is -1 in C++, and (-1 + 2) % 2 gives 1.
    return ((v.int_value() % 2) + 2) % 2 == want;
}
Expected<bool> test_odd(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "odd"));
    return parity(v, 1);
}
Expected<bool> test_even(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "even"));
    return parity(v, 0);
}

// Reads the single parameter of a comparison test by position or as other=. Extra arguments fail
// before a missing one is reported.
Expected<Value> one_arg(CallArgs& args, std::string_view name) {
    ArgReader a(args, name);
    auto other = a.get(0, "other");
    CORVANE_TRY(a.done());
    if (!other) return error(ErrorKind::MissingArgument, fmt::format("test '{}' needs an argument", name));
    return *other;
}

Expected<bool> test_divisibleby(Renderer&, const Value& v, CallArgs& args) {
    Value num = CORVANE_TRY(one_arg(args, "divisibleby"));
    // Divisible means the remainder is falsy; errors from binary_op are returned unchanged.
    Value r = CORVANE_TRY(binary_op(BinaryOp::Mod, v, num));
    return !r.truthy();
}
Expected<bool> test_eq(Renderer&, const Value& v, CallArgs& args) {
    return values_equal(v, CORVANE_TRY(one_arg(args, "eq")));
}
Expected<bool> test_ne(Renderer&, const Value& v, CallArgs& args) {
    return !values_equal(v, CORVANE_TRY(one_arg(args, "ne")));
}
Expected<bool> test_lt(Renderer&, const Value& v, CallArgs& args) {
    return less_than(v, CORVANE_TRY(one_arg(args, "lt")));
}
Expected<bool> test_gt(Renderer&, const Value& v, CallArgs& args) {
    // gt and ge swap operands to reuse less_than and less_equal: v > o is evaluated as o < v.
    return less_than(CORVANE_TRY(one_arg(args, "gt")), v);
}
Expected<bool> test_le(Renderer&, const Value& v, CallArgs& args) {
    return less_equal(v, CORVANE_TRY(one_arg(args, "le")));
}
Expected<bool> test_ge(Renderer&, const Value& v, CallArgs& args) {
    return less_equal(CORVANE_TRY(one_arg(args, "ge")), v);
}
Expected<bool> test_in(Renderer&, const Value& v, CallArgs& args) {
    // The argument is the container: `x is in seq` asks contains(seq, x).
    return contains(CORVANE_TRY(one_arg(args, "in")), v);
}
Expected<bool> test_sameas(Renderer&, const Value& v, CallArgs& args) {
    Value o = CORVANE_TRY(one_arg(args, "sameas"));
    // Values of different kinds are never the same. Lists compare by shared list reference and
    // dicts by address. Every other kind falls back to equality.
    if (v.kind() != o.kind()) return false;
    if (v.is_list()) return v.list_ref() == o.list_ref();
    if (v.is_dict()) return &v.dict() == &o.dict();
    return values_equal(v, o);
}
Expected<bool> test_startingwith(Renderer&, const Value& v, CallArgs& args) {
    Value o = CORVANE_TRY(one_arg(args, "startingwith"));
    // Only two strings can match; any other type gives false rather than an error.
    return v.is_string() && o.is_string() && v.str().starts_with(o.str());
}
Expected<bool> test_endingwith(Renderer&, const Value& v, CallArgs& args) {
    Value o = CORVANE_TRY(one_arg(args, "endingwith"));
    return v.is_string() && o.is_string() && v.str().ends_with(o.str());
}
Expected<bool> test_filter(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "filter"));
    // True only for a string naming a registered filter; the test below does the same for
    // registered tests.
    return v.is_string() && find_filter(v.str()) != nullptr;
}
Expected<bool> test_test(Renderer&, const Value& v, CallArgs& args) {
    CORVANE_TRY(need_none(args, "test"));
    return v.is_string() && find_test(v.str()) != nullptr;
}

struct NamedTest {
    std::string_view name;
    TestFn fn;
};
// Lookup table for find_test. Symbol and word aliases share one function, so `is ==`, `is eq` and
// `is equalto` behave alike.
constexpr std::array<NamedTest, 41> kTests = {{
    {"defined", test_defined},
    {"undefined", test_undefined},
    {"none", test_none},
    {"boolean", test_boolean},
    {"true", test_true},
    {"false", test_false},
    {"integer", test_integer},
    {"float", test_float},
    {"number", test_number},
    {"string", test_string},
    {"mapping", test_mapping},
    {"sequence", test_sequence},
    {"iterable", test_iterable},
    {"callable", test_callable},
    {"escaped", test_escaped},
    {"lower", test_lower},
    {"upper", test_upper},
    {"odd", test_odd},
    {"even", test_even},
    {"divisibleby", test_divisibleby},
    {"eq", test_eq},
    {"==", test_eq},
    {"equalto", test_eq},
    {"ne", test_ne},
    {"!=", test_ne},
    {"lt", test_lt},
    {"<", test_lt},
    {"lessthan", test_lt},
    {"le", test_le},
    {"<=", test_le},
    {"gt", test_gt},
    {">", test_gt},
    {"greaterthan", test_gt},
    {"ge", test_ge},
    {">=", test_ge},
    {"in", test_in},
    {"sameas", test_sameas},
    {"startingwith", test_startingwith},
    {"endingwith", test_endingwith},
    {"filter", test_filter},
    {"test", test_test},
}};

// Mutating container method names: attribute access on a list or dict yields an undefined value
// for them instead of a callable.
constexpr std::array<std::string_view, 8> kUnsafeListMethods = {"append", "clear",  "extend",  "insert",
                                                                "pop",    "remove", "reverse", "sort"};
constexpr std::array<std::string_view, 5> kUnsafeDictMethods = {"clear", "pop", "popitem", "setdefault", "update"};

// Both helpers return an undefined value carrying the message rather than failing at once.
Value unsafe(const Value& obj, std::string_view name) {
    return Value::undefined(fmt::format("access to attribute '{}' of '{}' object is unsafe.", name, obj.type_name()));
}

Value missing_attribute(const Value& obj, std::string_view name) {
    return Value::undefined(fmt::format("'{} object' has no attribute '{}'", obj.type_name(), name));
}

}  // namespace

// Linear scan over the table; an unknown name gives nullptr, which test_filter and test_test rely
// on.
TestFn find_test(std::string_view name) {
    for (const auto& t : kTests)
        if (t.name == name) return t.fn;
    return nullptr;
}

// Returns a default-constructed Value when the name is not a builtin global.
Value find_global(std::string_view name) {
    if (const Value* v = globals_table().find(name)) return *v;
    return Value();
}

const DictValue& builtin_globals() { return globals_table(); }

Value get_attribute(const Value& obj, std::string_view name) {
    // Names starting with two underscores are refused before anything else, on objects and dict
    // keys alike.
    if (name.starts_with("__")) return unsafe(obj, name);
    if (obj.is_object()) return obj.object()->get_attr(name);
    // Method names come before dict keys. On a dict with a key "items", d.items gives the bound
    // method, while d['items'] reads the key through get_item.
    if (has_method(obj, name)) return Value(ObjectRef(std::make_shared<BoundMethod>(obj, std::string(name))));
    // The unsafe list and dict names are checked only after has_method does not claim the name.
    if (obj.is_list() &&
        std::find(kUnsafeListMethods.begin(), kUnsafeListMethods.end(), name) != kUnsafeListMethods.end())
        return unsafe(obj, name);
    if (obj.is_dict()) {
        if (std::find(kUnsafeDictMethods.begin(), kUnsafeDictMethods.end(), name) != kUnsafeDictMethods.end())
            return unsafe(obj, name);
        // Dict keys are reachable as attributes, so d.name reads d['name'] when no method or
        // unsafe name matches.
        if (const Value* v = obj.dict().find(name)) return *v;
    }
    return missing_attribute(obj, name);
}

// Dicts are looked up by key. Indexable lists and strings take integer or bool indices, with
// Python's negative indices. Any miss with a string key falls back to attribute lookup.
Value get_item(const Value& obj, const Value& key) {
    if (obj.is_dict()) {
        if (const Value* v = obj.dict().find(key)) return *v;
    } else if (obj.is_list() && obj.list().indexable() && (key.is_int() || key.is_bool())) {
        const auto& items = obj.list().items;
        std::int64_t i = key.int_value();
        auto n = static_cast<std::int64_t>(items.size());
        // Negative indices count from the end: with 3 items, -1 becomes 2, and -4 becomes -1 and
        // stays out of range.
        if (i < 0) i += n;
        if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
    } else if (obj.is_string() && (key.is_int() || key.is_bool())) {
        const std::string& s = obj.str();
        std::int64_t i = key.int_value();
        // ASCII strings index bytes directly. Other strings are decoded so the index counts code
        // points, and the result is that one code point re-encoded.
        if (unicode::is_ascii(s)) {
            auto n = static_cast<std::int64_t>(s.size());
            if (i < 0) i += n;
            if (i >= 0 && i < n) return Value(std::string(1, s[static_cast<std::size_t>(i)]));
        } else {
            auto cps = unicode::decode(s);
            auto n = static_cast<std::int64_t>(cps.size());
            if (i < 0) i += n;
            if (i >= 0 && i < n) {
                std::string out;
                unicode::append(out, cps[static_cast<std::size_t>(i)]);
                return Value(std::move(out));
            }
        }
    }
    // Also reached after a missing dict key or an out-of-range index, so obj['upper'] on a string
    // yields the bound method.
    if (key.is_string()) return get_attribute(obj, key.str());
    // A non-string key that misses gives an undefined value, not an error.
    return Value::undefined(fmt::format("'{} object' has no element {}", obj.type_name(), key.repr()));
}

}  // namespace corvane::text::jinja
