/*
 * Implements the value-level operations the template evaluator applies: iteration, arithmetic with
 * concatenation and repetition through binary_op, ordering through less_than and less_equal,
 * membership, len and Python-style slicing. Strings are handled by code point, so lengths, indexes
 * and slices count characters, not bytes. An undefined operand raises the Undefined error in
 * binary_op, less_than and slice, while iterate, contains and length treat it as empty. Operations
 * that grow text or lists check the projected size with check_size before building anything, and
 * failures come back as Expected errors with Python-like messages.
 */
#include "text/template/operations.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "text/template/ast.hpp"
#include "text/template/budget.hpp"
#include "text/template/unicode.hpp"

namespace corvane::text::jinja {

// Builds the Undefined error from the value's own hint text.
std::unexpected<TemplateError> undefined_error(const Value& v) {
    return error(ErrorKind::Undefined, v.undefined_hint());
}

// Gives the items a loop or join walks over. Lists come back through list_ref without building a
// new list; other kinds get a fresh one.
Expected<ListRef> iterate(const Value& v) {
    if (v.is_list()) return v.list_ref();
    auto out = std::make_shared<ListValue>();
    switch (v.kind()) {
        // Undefined iterates as empty rather than failing.
        case Value::Kind::Undefined: break;
        case Value::Kind::Dict:
            out->items.reserve(v.dict().entries.size());
            // Dicts yield their keys in entry order.
            for (const auto& [k, val] : v.dict().entries) out->items.push_back(k);
            break;
        // Strings yield one single-character string per code point, so multi-byte characters stay
        // whole.
        case Value::Kind::String: {
            const std::string& s = v.str();
            for (std::size_t pos = 0; pos < s.size();) {
                std::size_t start = pos;
                unicode::next(s, pos);
                out->items.emplace_back(std::string_view(s).substr(start, pos - start));
            }
            break;
        }
        default: return error(ErrorKind::Type, fmt::format("'{}' object is not iterable", v.type_name()));
    }
    return ListRef(std::move(out));
}

namespace {

std::unexpected<TemplateError> unsupported(std::string_view op, const Value& a, const Value& b) {
    return error(ErrorKind::Type,
                 fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, a.type_name(), b.type_name()));
}

// Python's float %, where the result takes the divisor's sign. floor_mod(-7, 3): fmod gives -1,
// the signs differ, so 3 is added for 2.
double floor_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

// About how many bytes `n` copies of a text or list take.
std::size_t repeated_size(const Value& seq, std::int64_t n) {
    if (n <= 0) return 0;
    std::size_t one = 0;
    if (seq.is_string()) {
        one = seq.str().size();
    } else {
        // Each list item counts as one Value plus its text bytes; nested lists add nothing beyond
        // their Value.
        for (const auto& item : seq.list().items) one += sizeof(Value) + (item.is_string() ? item.str().size() : 0);
    }
    const auto count = static_cast<std::size_t>(n);
    // A product that would overflow saturates at SIZE_MAX so check_size still rejects it instead
    // of seeing a wrapped small number.
    if (one != 0 && count > SIZE_MAX / one) return SIZE_MAX;
    return one * count;
}

Expected<Value> repeat(const Value& seq, std::int64_t n) {
    // The budget is checked before any copying; a zero or negative n gives an empty text or list,
    // and a tuple stays a tuple.
    CORVANE_TRY(check_size(repeated_size(seq, n)));
    if (seq.is_string()) {
        std::string out;
        for (std::int64_t i = 0; i < n; ++i) out += seq.str();
        return Value(std::move(out));
    }
    std::vector<Value> items;
    for (std::int64_t i = 0; i < n; ++i) items.insert(items.end(), seq.list().items.begin(), seq.list().items.end());
    return Value::list(std::move(items), seq.list().is_tuple());
}

}  // namespace

// Python's arithmetic on two values: numbers first, then str and sequence concatenation and
// repetition, then a Type error.
Expected<Value> binary_op(BinaryOp op, const Value& a, const Value& b) {
    // str % anything formats, even an undefined right side.
    if (op == BinaryOp::Mod && a.is_string()) return percent_format(a.str(), b);
    if (a.is_undefined()) return undefined_error(a);
    if (b.is_undefined()) return undefined_error(b);
    // Indexed by the BinaryOp value, so its order must match the enum's.
    static constexpr std::string_view names[] = {"+", "-", "*", "/", "//", "%", "**"};
    std::string_view name = names[static_cast<int>(op)];
    if (a.is_number() && b.is_number()) {
        // One float operand makes the whole operation float; x and y are read only for pure
        // integer work.
        bool floats = a.is_float() || b.is_float();
        std::int64_t x = floats ? 0 : a.int_value();
        std::int64_t y = floats ? 0 : b.int_value();
        double fx = a.number();
        double fy = b.number();
        // Python's integers do not overflow; ours are 64-bit and report it instead of wrapping.
        std::int64_t r = 0;
        // Wraps the result the overflow builtins wrote to r, or gives the overflow error.
        auto checked = [&r](bool overflow) -> Expected<Value> {
            if (overflow) return error(ErrorKind::InvalidOperation, "integer overflow");
            return Value(r);
        };
        switch (op) {
            case BinaryOp::Add: return floats ? Value(fx + fy) : checked(__builtin_add_overflow(x, y, &r));
            case BinaryOp::Sub: return floats ? Value(fx - fy) : checked(__builtin_sub_overflow(x, y, &r));
            case BinaryOp::Mul: return floats ? Value(fx * fy) : checked(__builtin_mul_overflow(x, y, &r));
            // / is always true division, giving a float even for two ints.
            case BinaryOp::Div:
                if (fy == 0)
                    return error(ErrorKind::InvalidOperation, floats ? "float division by zero" : "division by zero");
                return Value(fx / fy);
            case BinaryOp::FloorDiv:
                if (fy == 0)
                    return error(ErrorKind::InvalidOperation,
                                 floats ? "float floor division by zero" : "integer division or modulo by zero");
                if (floats) return Value(std::floor(fx / fy));
                // C++ truncates toward zero while Python floors, so one is subtracted when there
                // is a remainder and the signs differ: -7 // 2 is -3 - 1 = -4.
                return Value(x / y - ((x % y != 0) && ((x < 0) != (y < 0)) ? 1 : 0));
            case BinaryOp::Mod:
                if (fy == 0)
                    return error(ErrorKind::InvalidOperation,
                                 floats ? "float modulo" : "integer division or modulo by zero");
                if (floats) return Value(floor_mod(fx, fy));
                {
                    // Same floor rule for %: -7 % 3 is -1 in C++, plus 3 gives 2, the divisor's
                    // sign.
                    std::int64_t m = x % y;
                    if (m != 0 && ((m < 0) != (y < 0))) m += y;
                    return Value(m);
                }
            case BinaryOp::Pow:
                // A non-negative integer exponent stays integer. Bases 0, 1 and -1 are answered
                // directly, so huge exponents do not loop; any other base overflows within 64
                // multiplications, which bounds the loop. 2 ** 10 takes 10 steps for 1024.
                if (!floats && y >= 0) {
                    bool overflow = false;
                    if (x == 0) {
                        r = y == 0 ? 1 : 0;
                    } else if (x == 1 || x == -1) {
                        r = x == 1 || y % 2 == 0 ? 1 : -1;
                    } else {
                        r = 1;
                        for (std::int64_t i = 0; i < y && !overflow; ++i) overflow = __builtin_mul_overflow(r, x, &r);
                    }
                    return checked(overflow);
                }
                // The remaining cases use float pow, so 2 ** -1 gives 0.5; a zero base with a
                // negative exponent is an error as in Python.
                if (fx == 0 && fy < 0)
                    return error(ErrorKind::InvalidOperation, "0.0 cannot be raised to a negative power");
                return Value(std::pow(fx, fy));
        }
    }
    if (op == BinaryOp::Add) {
        if (a.is_string() && b.is_string()) {
            // Concatenation checks the combined size before building.
            CORVANE_TRY(check_size(a.str().size() + b.str().size()));
            std::string out;
            out.reserve(a.str().size() + b.str().size());
            out += a.str();
            out += b.str();
            return Value(std::move(out));
        }
        // Sequences join only with the same kind, so a list and a tuple do not mix; the result
        // takes a's tuple-ness.
        if (a.is_list() && b.is_list() && a.list().indexable() && a.list().kind == b.list().kind) {
            CORVANE_TRY(check_size(repeated_size(a, 1) + repeated_size(b, 1)));
            std::vector<Value> items = a.list().items;
            items.insert(items.end(), b.list().items.begin(), b.list().items.end());
            return Value::list(std::move(items), a.list().is_tuple());
        }
        if (a.is_string())
            return error(ErrorKind::Type, fmt::format("can only concatenate str (not \"{}\") to str", b.type_name()));
        if (a.is_list() && a.list().indexable())
            return error(ErrorKind::Type, fmt::format("can only concatenate {} (not \"{}\") to {}", a.type_name(),
                                                      b.type_name(), a.type_name()));
    }
    if (op == BinaryOp::Mul) {
        // A str or indexable sequence times an int or bool repeats it, on either side: 3 * "ab"
        // gives "ababab".
        auto repeatable = [](const Value& v) { return v.is_string() || (v.is_list() && v.list().indexable()); };
        if (repeatable(a) && (b.is_int() || b.is_bool())) return repeat(a, b.int_value());
        if (repeatable(b) && (a.is_int() || a.is_bool())) return repeat(b, a.int_value());
    }
    return unsupported(name, a, b);
}

// Python's <: numbers compare across int and float, strings byte-wise, which for UTF-8 matches
// code point order, and same-kind sequences lexicographically. The first unequal pair decides by
// recursion; when one is a prefix the shorter is smaller, so (1, 2) < (1, 3) and [1] < [1, 0].
Expected<bool> less_than(const Value& a, const Value& b) {
    if (a.is_undefined()) return undefined_error(a);
    if (b.is_undefined()) return undefined_error(b);
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float()) return a.number() < b.number();
        return a.int_value() < b.int_value();
    }
    if (a.is_string() && b.is_string()) return a.str() < b.str();
    if (a.is_list() && b.is_list() && a.list().indexable() && a.list().kind == b.list().kind) {
        const auto& x = a.list().items;
        const auto& y = b.list().items;
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (values_equal(x[i], y[i])) continue;
            return less_than(x[i], y[i]);
        }
        return x.size() < y.size();
    }
    return error(ErrorKind::Type,
                 fmt::format("'<' not supported between instances of '{}' and '{}'", a.type_name(), b.type_name()));
}

// Numbers and strings are answered directly, and equal same-kind sequences return true here since
// less_than would say false; everything else, undefined included, goes through less_than and its
// errors.
Expected<bool> less_equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float()) return a.number() <= b.number();
        return a.int_value() <= b.int_value();
    }
    if (a.is_string() && b.is_string()) return a.str() <= b.str();
    if (a.is_list() && b.is_list() && a.list().indexable() && a.list().kind == b.list().kind && values_equal(a, b))
        return true;
    return less_than(a, b);
}

// Python hashability: dicts and lists never, tuples only when every item is hashable, all other
// values yes.
bool hashable(const Value& v) {
    if (v.is_dict()) return false;
    if (v.is_list()) {
        if (!v.list().is_tuple()) return false;
        for (const auto& item : v.list().items)
            if (!hashable(item)) return false;
    }
    return true;
}

// Python's in, with the container on the right. For strings it is a substring test, so an empty
// string is in every string; sequences compare items with values_equal; dicts check hashability
// before the key lookup, as Python does; undefined contains nothing.
Expected<bool> contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        case Value::Kind::String:
            if (!item.is_string())
                return error(ErrorKind::Type,
                             fmt::format("'in <string>' requires string as left operand, not {}", item.type_name()));
            return container.str().find(item.str()) != std::string::npos;
        case Value::Kind::List:
            for (const auto& v : container.list().items)
                if (values_equal(v, item)) return true;
            return false;
        case Value::Kind::Dict:
            if (!hashable(item)) return error(ErrorKind::Type, fmt::format("unhashable type: '{}'", item.type_name()));
            return container.dict().find(item) != nullptr;
        case Value::Kind::Undefined: return false;
        default:
            return error(ErrorKind::Type, fmt::format("argument of type '{}' is not iterable", container.type_name()));
    }
}

// len: strings in code points, dicts in entries, undefined as 0; sequences of Iterator kind have
// no length.
Expected<std::int64_t> length(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String: return static_cast<std::int64_t>(unicode::length(v.str()));
        case Value::Kind::List:
            if (v.list().kind == SeqKind::Iterator)
                return error(ErrorKind::Type, "object of type 'generator' has no len()");
            return static_cast<std::int64_t>(v.list().items.size());
        case Value::Kind::Dict: return static_cast<std::int64_t>(v.dict().entries.size());
        case Value::Kind::Undefined: return 0;
        default: return error(ErrorKind::Type, fmt::format("object of type '{}' has no len()", v.type_name()));
    }
}

// Python slicing of a str or indexable sequence by code point or item, with None or undefined
// bounds taking the defaults.
Expected<Value> slice(const Value& v, const Value& start_v, const Value& stop_v, const Value& step_v) {
    if (v.is_undefined()) return undefined_error(v);
    // Reads one bound: false when absent, an int or bool into out, otherwise a Type error.
    auto index_of = [](const Value& x, std::int64_t& out) -> Expected<bool> {
        if (x.is_none() || x.is_undefined()) return false;
        if (!x.is_int() && !x.is_bool())
            return error(ErrorKind::Type, "slice indices must be integers or None or have an __index__ method");
        out = x.int_value();
        return true;
    };
    std::int64_t step = 1;
    if (CORVANE_TRY(index_of(step_v, step)) && step == 0)
        return error(ErrorKind::InvalidOperation, "slice step cannot be zero");
    // Strings are decoded so indexes count code points rather than bytes.
    std::vector<char32_t> cps;
    std::int64_t n;
    if (v.is_string()) {
        cps = unicode::decode(v.str());
        n = static_cast<std::int64_t>(cps.size());
    } else if (v.is_list() && v.list().indexable()) {
        n = static_cast<std::int64_t>(v.list().items.size());
    } else if (v.is_dict()) {
        return error(ErrorKind::Type, "unhashable type: 'slice'");
    } else {
        return error(ErrorKind::Type, fmt::format("'{}' object is not subscriptable", v.type_name()));
    }
    // Negative bounds count from the end, then clamp to [0, n] for a forward step or [-1, n - 1]
    // for a backward one, where -1 lies before the first element.
    auto clamp = [&](const Value& x, std::int64_t dflt) -> Expected<std::int64_t> {
        std::int64_t i;
        if (!CORVANE_TRY(index_of(x, i))) return dflt;
        if (i < 0) i += n;
        if (step > 0) return std::clamp<std::int64_t>(i, 0, n);
        return std::clamp<std::int64_t>(i, -1, n - 1);
    };
    // Defaults run the whole way in the step's direction. "hello"[::-2]: n 5, start 4, stop -1,
    // indexes 4, 2, 0, giving "olh"; [1, 2, 3][-5:2] clamps start to 0 and gives [1, 2].
    std::int64_t start = CORVANE_TRY(clamp(start_v, step > 0 ? 0 : n - 1));
    std::int64_t stop = CORVANE_TRY(clamp(stop_v, step > 0 ? n : -1));
    std::vector<std::int64_t> idx;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) idx.push_back(i);
    if (v.is_string()) {
        std::string out;
        for (auto i : idx) unicode::append(out, cps[static_cast<std::size_t>(i)]);
        return Value(std::move(out));
    }
    std::vector<Value> items;
    items.reserve(idx.size());
    for (auto i : idx) items.push_back(v.list().items[static_cast<std::size_t>(i)]);
    // The result keeps tuple-ness.
    return Value::list(std::move(items), v.list().is_tuple());
}

}  // namespace corvane::text::jinja
