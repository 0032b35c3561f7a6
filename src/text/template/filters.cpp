// The filters (`value | name(args)`).
#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <functional>
#include <cstdlib>

#include <fmt/format.h>

#include "text/template/budget.hpp"
#include "text/template/args.hpp"
#include "text/template/builtins.hpp"
#include "text/template/ast.hpp"
#include "text/template/operations.hpp"
#include "text/template/renderer.hpp"
#include "text/template/unicode.hpp"

namespace corvane::text::jinja {
namespace {

// `a.b.0` attribute paths of map/selectattr/sort: each part an item lookup, digits as integers.
Value get_path(const Value& item, const Value& path) {
    // A non-string path, such as an integer, is a single item lookup with no splitting on dots.
    if (!path.is_string()) return get_item(item, path);
    Value current = item;
    std::string_view rest = path.str();
    while (true) {
        auto dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        // A part made only of ASCII digits becomes an integer key, so "items.0.name" looks up
        // "items", then index 0, then "name". An empty part, as in "a..b", stays a string key.
        bool digits =
            !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Once a step yields undefined, the remaining parts are not looked up and that undefined
        // is returned as is.
        if (current.is_undefined()) return current;
        current = digits
                      ? get_item(current,
                                 Value(static_cast<std::int64_t>(std::strtoll(std::string(part).c_str(), nullptr, 10))))
                      : get_item(current, Value(part));
        if (dot == std::string_view::npos) return current;
        rest.remove_prefix(dot + 1);
    }
}

// Lowers only strings and only when case-insensitive; other values are compared unchanged.
Value ignore_case(const Value& v, bool case_sensitive) {
    if (!case_sensitive && v.is_string()) return Value(unicode::lower(v.str()));
    return v;
}

Expected<Value> f_trim(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "trim");
    auto chars = a.get(0, "chars");
    CORVANE_TRY(a.done());
    std::string s = v.to_str();
    // A chars argument of none behaves as if it had been omitted.
    if (chars && !chars->is_none()) {
        std::string set = chars->to_str();
        std::string_view view(set);
        return Value(unicode::strip(s, &view, true, true));
    }
    return Value(unicode::strip(s, nullptr, true, true));
}

Expected<Value> f_length(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "length").done());
    // Objects are refused here before length() sees them, giving the error text Python's len()
    // would give.
    if (v.is_object()) return error(ErrorKind::Type, fmt::format("object of type '{}' has no len()", v.type_name()));
    return Value(CORVANE_TRY(length(v)));
}

// sep defaults to the empty string, and attribute selects a get_path key from each item.
// check_length runs after every piece, so an oversized result is stopped while it grows;
// check_size then checks the finished string.
Expected<Value> f_join(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "join");
    std::string sep = a.get_or(0, "d", Value("")).to_str();
    auto attribute = a.get(1, "attribute");
    CORVANE_TRY(a.done());
    ListRef items = CORVANE_TRY(iterate(v));
    std::string out;
    for (std::size_t i = 0; i < items->items.size(); ++i) {
        if (i) out += sep;
        if (attribute && !attribute->is_none())
            get_path(items->items[i], *attribute).append_str(out);
        else
            items->items[i].append_str(out);
        CORVANE_TRY(check_length(out.size()));
    }
    CORVANE_TRY(check_size(out.size()));
    return Value(std::move(out));
}

Expected<Value> f_default(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "default");
    Value fallback = a.get_or(0, "default_value", Value(""));
    bool boolean = a.get_or(1, "boolean", Value(false)).truthy();
    CORVANE_TRY(a.done());
    // Only undefined takes the fallback unless boolean is true, in which case any falsy value
    // does. For example, "" | default("x") stays "", but "" | default("x", true) gives "x".
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
}

Expected<Value> f_map(Renderer& r, Value v, CallArgs& args) {
    ListRef items = CORVANE_TRY(iterate(v));
    std::vector<Value> out;
    out.reserve(items->items.size());
    // With no positional arguments this is the attribute form, reading attribute= and default=.
    // Otherwise the first positional is a filter name, and the remaining arguments go to that
    // filter for each item.
    if (args.positional.empty()) {
        Value attribute = args.take("attribute");
        if (attribute.is_undefined()) return error(ErrorKind::MissingArgument, "map requires a filter argument");
        Value fallback = args.take("default");
        CORVANE_TRY(ArgReader(args, "map").done());
        for (const auto& item : items->items) {
            Value x = get_path(item, attribute);
            // default replaces only undefined results, and a default of none counts as no default
            // at all.
            out.push_back(x.is_undefined() && !fallback.is_undefined() && !fallback.is_none() ? fallback : x);
        }
        return Value::sequence(std::move(out), SeqKind::Iterator);
    }
    Value name = args.positional.front();
    FilterFn fn = name.is_string() ? find_filter(name.str()) : nullptr;
    if (!fn) return error(ErrorKind::Unknown, fmt::format("No filter named {}.", name.repr()));
    for (const auto& item : items->items) {
        CallArgs sub;
        // Each item gets a fresh CallArgs copy because filters take entries out of the CallArgs
        // they are given, as args.take does above.
        sub.positional.assign(args.positional.begin() + 1, args.positional.end());
        sub.keyword = args.keyword;
        out.push_back(CORVANE_TRY(fn(r, item, sub)));
    }
    return Value::sequence(std::move(out), SeqKind::Iterator);
}

// select/reject/selectattr/rejectattr.
Expected<Value> select_impl(Renderer& r, const Value& v, CallArgs& args, bool with_attribute, bool keep_when) {
    ListRef items = CORVANE_TRY(iterate(v));
    std::size_t first = 0;
    Value attribute;
    if (with_attribute) {
        if (args.positional.empty()) return error(ErrorKind::MissingArgument, "Missing parameter for attribute name");
        attribute = args.positional[0];
        first = 1;
    }
    TestFn test = nullptr;
    if (args.positional.size() > first) {
        const Value& name = args.positional[first];
        test = name.is_string() ? find_test(name.str()) : nullptr;
        if (!test) return error(ErrorKind::Unknown, fmt::format("No test named {}.", name.repr()));
        ++first;
    }
    std::vector<Value> out;
    for (const auto& item : items->items) {
        Value subject = with_attribute ? get_path(item, attribute) : item;
        bool ok;
        if (test) {
            CallArgs sub;
            // A fresh copy of the test arguments for each item, for the same reason as in map.
            sub.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(first), args.positional.end());
            sub.keyword = args.keyword;
            ok = CORVANE_TRY(test(r, subject, sub));
        } else {
            ok = subject.truthy();
        }
        if (ok == keep_when) out.push_back(item);
    }
    return Value::sequence(std::move(out), SeqKind::Iterator);
}
Expected<Value> f_select(Renderer& r, Value v, CallArgs& a) { return select_impl(r, v, a, false, true); }
Expected<Value> f_reject(Renderer& r, Value v, CallArgs& a) { return select_impl(r, v, a, false, false); }
Expected<Value> f_selectattr(Renderer& r, Value v, CallArgs& a) { return select_impl(r, v, a, true, true); }
Expected<Value> f_rejectattr(Renderer& r, Value v, CallArgs& a) { return select_impl(r, v, a, true, false); }

Expected<Value> f_items(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "items").done());
    // Undefined input gives an empty sequence rather than an error.
    if (v.is_undefined()) return Value::sequence({}, SeqKind::Iterator);
    if (!v.is_dict()) return error(ErrorKind::Type, "Can only get item pairs from a mapping.");
    std::vector<Value> out;
    for (const auto& [k, val] : v.dict().entries) out.push_back(Value::list({k, val}, true));
    return Value::sequence(std::move(out), SeqKind::Iterator);
}

Expected<Value> f_first(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "first").done());
    ListRef items = CORVANE_TRY(iterate(v));
    // Empty input yields an undefined value carrying a message rather than an error, so "| first |
    // default(x)" still works on an empty list.
    if (items->items.empty()) return Value::undefined("No first item, sequence was empty.");
    return items->items.front();
}

Expected<Value> f_last(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "last").done());
    // Iterator-kind sequences, such as the results of map or select, are refused, matching
    // Python's reversed() on a generator.
    if (v.is_list() && v.list().kind == SeqKind::Iterator)
        return error(ErrorKind::Type, "'generator' object is not reversible");
    ListRef items = CORVANE_TRY(iterate(v));
    if (items->items.empty()) return Value::undefined("No last item, sequence was empty.");
    return items->items.back();
}

Expected<Value> f_list(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "list").done());
    ListRef items = CORVANE_TRY(iterate(v));
    // Copies the items into a list-kind value, so an iterator result from map or select becomes an
    // indexable list.
    return Value::list(items->items);
}

Expected<Value> f_string(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "string").done());
    return Value(v.to_str());
}

// Python float() of a string: surrounding whitespace, underscores between digits, inf and nan.
std::optional<double> parse_float(std::string_view text) {
    std::string s(unicode::strip(text, nullptr, true, true));
    std::string clean;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(s[i + 1])))
                return std::nullopt;
            continue;
        }
        clean.push_back(s[i]);
    }
    if (clean.empty()) return std::nullopt;
    std::string lower = unicode::lower(clean);
    std::string_view body = lower;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    // inf, infinity and nan are accepted in any case with an optional sign, and the sign is read
    // from the first character.
    if (body == "inf" || body == "infinity" || body == "nan") {
        double x = body == "nan" ? NAN : INFINITY;
        return lower[0] == '-' ? -x : x;
    }
    // Only digits, '.', 'e' and signs get through, so strtod never receives hex forms or words it
    // would otherwise accept on its own.
    for (char c : body)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
            return std::nullopt;
    char* end = nullptr;
    double x = std::strtod(clean.c_str(), &end);
    // The whole string must be consumed: "1.2.3" and "1e" fail because strtod stops early.
    if (end != clean.c_str() + clean.size()) return std::nullopt;
    return x;
}

// Unlike parse_float, underscores are dropped wherever they appear. A 0x, 0o or 0b prefix is
// stripped only when it matches base. For example, "-0x1F" in base 16 loses its sign and prefix,
// parses "1F" as 31, and returns -31.
std::optional<std::int64_t> parse_int(std::string_view text, int base) {
    std::string s(unicode::strip(text, nullptr, true, true));
    std::string clean;
    for (char c : s)
        if (c != '_') clean.push_back(c);
    if (clean.empty()) return std::nullopt;
    bool negative = clean[0] == '-';
    std::string_view body = clean;
    if (clean[0] == '-' || clean[0] == '+') body.remove_prefix(1);
    if (base == 16 && (body.starts_with("0x") || body.starts_with("0X"))) body.remove_prefix(2);
    if (base == 8 && (body.starts_with("0o") || body.starts_with("0O"))) body.remove_prefix(2);
    if (base == 2 && (body.starts_with("0b") || body.starts_with("0B"))) body.remove_prefix(2);
    if (body.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v, base);
    // from_chars reports out-of-range values and trailing characters, so both give nullopt instead
    // of a clipped number.
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -v : v;
}

Expected<Value> f_int(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "int");
    Value fallback = a.get_or(0, "default", Value(std::int64_t{0}));
    Value base = a.get_or(1, "base", Value(std::int64_t{10}));
    CORVANE_TRY(a.done());
    // Undefined input is an error, not the fallback.
    if (v.is_undefined()) return undefined_error(v);
    if (v.is_int() || v.is_bool()) return Value(v.int_value());
    if (v.is_float()) {
        if (!std::isfinite(v.as_float()))
            return error(ErrorKind::InvalidOperation, "cannot convert float infinity or NaN to integer");
        return Value(static_cast<std::int64_t>(v.as_float()));
    }
    if (v.is_string()) {
        // Strings are tried as integers in the given base first (a non-integer base counts as 10),
        // then as floats truncated toward zero, so "3.9" gives 3. An unparsable string gives the
        // fallback.
        if (auto i = parse_int(v.str(), base.is_int() ? static_cast<int>(base.as_int()) : 10)) return Value(*i);
        if (auto f = parse_float(v.str())) {
            if (!std::isfinite(*f))
                return error(ErrorKind::InvalidOperation, "cannot convert float infinity or NaN to integer");
            return Value(static_cast<std::int64_t>(*f));
        }
    }
    return fallback;
}

Expected<Value> f_float(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "float");
    Value fallback = a.get_or(0, "default", Value(0.0));
    CORVANE_TRY(a.done());
    if (v.is_undefined()) return undefined_error(v);
    // Integers and bools become floats through number(), so True gives 1.0.
    if (v.is_number()) return Value(v.number());
    if (v.is_string())
        if (auto f = parse_float(v.str())) return Value(*f);
    return fallback;
}

Expected<Value> f_abs(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "abs").done());
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    // Bools count as integers here, so abs(True) is 1.
    if (v.is_int() || v.is_bool()) return Value(v.int_value() < 0 ? -v.int_value() : v.int_value());
    return error(ErrorKind::Type, fmt::format("bad operand type for abs(): '{}'", v.type_name()));
}

// Shared by lower, upper, capitalize and title: no arguments are accepted, and any value is
// converted to a string first.
Expected<Value> string_filter(Value v, CallArgs& args, std::string_view name, std::string (*fn)(std::string_view)) {
    CORVANE_TRY(ArgReader(args, name).done());
    return Value(fn(v.to_str()));
}
Expected<Value> f_lower(Renderer&, Value v, CallArgs& a) {
    return string_filter(std::move(v), a, "lower", unicode::lower);
}
Expected<Value> f_upper(Renderer&, Value v, CallArgs& a) {
    return string_filter(std::move(v), a, "upper", unicode::upper);
}
Expected<Value> f_capitalize(Renderer&, Value v, CallArgs& a) {
    return string_filter(std::move(v), a, "capitalize", unicode::capitalize);
}

// Words start after runs of '-', whitespace and opening brackets.
std::string title_words(std::string_view s) {
    std::string out;
    bool at_start = true;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = unicode::next(s, pos);
        bool delimiter = cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || unicode::is_space(cp);
        if (delimiter) {
            unicode::append(out, cp);
            at_start = true;
        } else {
            std::string one;
            unicode::append(one, cp);
            out += at_start ? unicode::upper(one) : unicode::lower(one);
            at_start = false;
        }
    }
    return out;
}
Expected<Value> f_title(Renderer&, Value v, CallArgs& a) {
    return string_filter(std::move(v), a, "title", title_words);
}

Expected<Value> f_replace(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "replace");
    auto old = a.get(0, "old");
    auto repl = a.get(1, "new");
    auto count = a.get(2, "count");
    CORVANE_TRY(a.done());
    if (!old || !repl) return error(ErrorKind::MissingArgument, "replace() needs old and new");
    CallArgs sub;
    // Both arguments are turned into strings and the work is handed to the string method; a count
    // of none is left out, so the method falls back on its own default.
    sub.positional = {Value(old->to_str()), Value(repl->to_str())};
    if (count && !count->is_none()) sub.positional.push_back(*count);
    return call_method(Value(v.to_str()), "replace", sub);
}

Expected<Value> f_round(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "round");
    Value precision = a.get_or(0, "precision", Value(std::int64_t{0}));
    std::string method = a.get_or(1, "method", Value("common")).to_str();
    CORVANE_TRY(a.done());
    if (method != "common" && method != "ceil" && method != "floor")
        return error(ErrorKind::InvalidOperation, "method must be common, ceil or floor");
    if (!v.is_number())
        return error(ErrorKind::Type, fmt::format("type {} doesn't define __round__ method", v.type_name()));
    if (!precision.is_int() && !precision.is_bool())
        return error(ErrorKind::Type,
                     fmt::format("'{}' object cannot be interpreted as an integer", precision.type_name()));
    std::int64_t p = precision.int_value();
    // In common mode an integer comes back unchanged whatever the precision. Floats with precision
    // 0 or more are rounded by printing them with "%.*f" and parsing the text back.
    if (method == "common") {
        if (!v.is_float()) return Value(v.int_value());
        double x = v.as_float();
        if (!std::isfinite(x) || p > 300) return Value(x);
        if (p >= 0) {
            char buf[512];
            std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(p), x);
            return Value(std::strtod(buf, nullptr));
        }
        // Negative precision rounds to a multiple of 10^-p with the current rounding mode, which
        // defaults to ties-to-even: 1234.0 with -2 gives 1200.0, and 1250.0 also gives 1200.0.
        double scale = std::pow(10.0, static_cast<double>(-p));
        return Value(std::nearbyint(x / scale) * scale);
    }
    // ceil and floor scale, round, then unscale, and always return a float: 2.345 floored at
    // precision 2 becomes 234.5, then 234, then 2.34.
    double scale = std::pow(10.0, static_cast<double>(p));
    double x = v.number() * scale;
    return Value((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

// Stable sort by key. With keys_as_lists the keys compare as the one-element lists the sort
// filter builds (equal elements are never ordered), otherwise directly.
Expected<void> sort_values(std::vector<Value>& items, bool reverse, bool keys_as_lists,
                           const std::function<Value(const Value&)>& key) {
    // items are moved into keyed before sorting, so callers must drop the vector when an error
    // comes back. The first less_than error is recorded, and the comparator then answers false for
    // every later pair.
    std::optional<TemplateError> failure;
    std::vector<std::pair<Value, Value>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) keyed.emplace_back(key(item), std::move(item));
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        if (failure) return false;
        // Equal keys are reported as unordered without calling less_than, so they keep their input
        // order and never reach a comparison that could fail.
        if (keys_as_lists && values_equal(x.first, y.first)) return false;
        // Reverse order swaps the operands instead of reversing afterwards, which keeps equal keys
        // in input order in reverse sorts too.
        auto r = reverse ? less_than(y.first, x.first) : less_than(x.first, y.first);
        if (!r) {
            failure = r.error();
            return false;
        }
        return *r;
    });
    if (failure) return std::unexpected(*failure);
    items.clear();
    for (auto& [k, item] : keyed) items.push_back(std::move(item));
    return {};
}

// Sorting is case-insensitive by default, and the result is always a list.
Expected<Value> f_sort(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "sort");
    bool reverse = a.get_or(0, "reverse", Value(false)).truthy();
    bool case_sensitive = a.get_or(1, "case_sensitive", Value(false)).truthy();
    auto attribute = a.get(2, "attribute");
    CORVANE_TRY(a.done());
    std::vector<Value> items = CORVANE_TRY(iterate(v))->items;
    // "a,b" sorts by several attributes.
    std::vector<Value> paths;
    if (attribute && attribute->is_string()) {
        // The attribute string is split on commas, as Python's str.split does, so "age,name" keys
        // each item by the list [age, name]; spaces are not trimmed, so "age, name" asks for "
        // name".
        CallArgs comma{{Value(",")}, {}};
        paths = CORVANE_TRY(call_method(*attribute, "split", comma)).list().items;
    } else if (attribute && !attribute->is_none()) {
        paths.push_back(*attribute);
    }
    CORVANE_TRY(sort_values(items, reverse, true, [&](const Value& item) {
        if (paths.empty()) return ignore_case(item, case_sensitive);
        if (paths.size() == 1) return ignore_case(get_path(item, paths[0]), case_sensitive);
        std::vector<Value> key;
        for (const auto& p : paths) key.push_back(ignore_case(get_path(item, p), case_sensitive));
        return Value::list(std::move(key));
    }));
    return Value::list(std::move(items));
}

// Pairs are sorted by key or by value, case-insensitively by default. The keys are compared
// directly, so equal keys are passed to less_than.
Expected<Value> f_dictsort(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "dictsort");
    bool case_sensitive = a.get_or(0, "case_sensitive", Value(false)).truthy();
    std::string by = a.get_or(1, "by", Value("key")).to_str();
    bool reverse = a.get_or(2, "reverse", Value(false)).truthy();
    CORVANE_TRY(a.done());
    if (!v.is_dict()) return error(ErrorKind::Type, "dictsort needs a mapping");
    if (by != "key" && by != "value")
        return error(ErrorKind::InvalidOperation, "You can only sort by either \"key\" or \"value\"");
    std::vector<Value> items;
    for (const auto& [k, val] : v.dict().entries) items.push_back(Value::list({k, val}, true));
    CORVANE_TRY(sort_values(items, reverse, false, [&](const Value& pair) {
        return ignore_case(pair.list().items[by == "key" ? 0 : 1], case_sensitive);
    }));
    return Value::list(std::move(items));
}

// Keeps the first item for each key by scanning the list of seen keys with values_equal. When
// case-insensitive, keys are lowered, so ["A", "a"] keeps only "A". Unhashable keys are refused.
Expected<Value> f_unique(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "unique");
    bool case_sensitive = a.get_or(0, "case_sensitive", Value(false)).truthy();
    auto attribute = a.get(1, "attribute");
    CORVANE_TRY(a.done());
    ListRef items = CORVANE_TRY(iterate(v));
    std::vector<Value> seen;
    std::vector<Value> out;
    for (const auto& item : items->items) {
        Value key = ignore_case(attribute && !attribute->is_none() ? get_path(item, *attribute) : item, case_sensitive);
        if (!hashable(key)) return error(ErrorKind::Type, fmt::format("unhashable type: '{}'", key.type_name()));
        if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return values_equal(s, key); })) continue;
        seen.push_back(std::move(key));
        out.push_back(item);
    }
    return Value::sequence(std::move(out), SeqKind::Iterator);
}

Expected<Value> min_max(Value v, CallArgs& args, bool want_max) {
    ArgReader a(args, want_max ? "max" : "min");
    bool case_sensitive = a.get_or(0, "case_sensitive", Value(false)).truthy();
    auto attribute = a.get(1, "attribute");
    CORVANE_TRY(a.done());
    ListRef items = CORVANE_TRY(iterate(v));
    // Empty input gives an undefined value with a message, not an error.
    if (items->items.empty()) return Value::undefined(fmt::format("No aggregated item, sequence was empty."));
    const Value* best = nullptr;
    Value best_key;
    for (const auto& item : items->items) {
        Value key = ignore_case(attribute && !attribute->is_none() ? get_path(item, *attribute) : item, case_sensitive);
        // A strict comparison keeps the first of equal keys, so max over [1, 3, 3] returns the
        // first 3. The item is returned rather than its key, so max(attribute="age") returns the
        // whole element.
        if (!best || CORVANE_TRY(want_max ? less_than(best_key, key) : less_than(key, best_key))) {
            best = &item;
            best_key = std::move(key);
        }
    }
    return *best;
}
Expected<Value> f_max(Renderer&, Value v, CallArgs& a) { return min_max(std::move(v), a, true); }
Expected<Value> f_min(Renderer&, Value v, CallArgs& a) { return min_max(std::move(v), a, false); }

Expected<Value> f_sum(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "sum");
    auto attribute = a.get(0, "attribute");
    // The running total starts from start, 0 by default, and grows with the + operator: [1, 2] |
    // sum(start=10) gives 13.
    Value total = a.get_or(1, "start", Value(std::int64_t{0}));
    CORVANE_TRY(a.done());
    ListRef items = CORVANE_TRY(iterate(v));
    for (const auto& item : items->items)
        total = CORVANE_TRY(
            binary_op(BinaryOp::Add, total, attribute && !attribute->is_none() ? get_path(item, *attribute) : item));
    return total;
}

Expected<Value> f_reverse(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "reverse").done());
    if (v.is_string()) {
        // Strings are reversed by code point, not by byte, so multi-byte UTF-8 characters stay
        // whole.
        auto cps = unicode::decode(v.str());
        std::reverse(cps.begin(), cps.end());
        return Value(unicode::encode(cps));
    }
    std::vector<Value> items = CORVANE_TRY(iterate(v))->items;
    std::reverse(items.begin(), items.end());
    // reversed() of a sequence is an iterator; a generator is first turned into a list.
    bool generator = v.is_list() && v.list().kind == SeqKind::Iterator;
    return Value::sequence(std::move(items), generator ? SeqKind::List : SeqKind::Iterator);
}

Expected<Value> f_batch(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "batch");
    auto count = a.get(0, "linecount");
    Value fill = a.get_or(1, "fill_with", Value::none());
    CORVANE_TRY(a.done());
    // Bools pass as counts, so True batches by one.
    if (!count || !(count->is_int() || count->is_bool()) || count->int_value() <= 0)
        return error(ErrorKind::Type, "batch needs a positive line count");
    auto n = static_cast<std::size_t>(count->int_value());
    ListRef items = CORVANE_TRY(iterate(v));
    std::vector<Value> out;
    std::vector<Value> row;
    for (const auto& item : items->items) {
        row.push_back(item);
        // For example, [1,2,3,4,5] | batch(2) gives [[1,2],[3,4],[5]]; with fill_with=0 the last
        // row becomes [5,0]. A fill of none means no padding.
        if (row.size() == n) out.push_back(Value::list(std::exchange(row, {})));
    }
    if (!row.empty()) {
        if (!fill.is_none())
            while (row.size() < n) row.push_back(fill);
        out.push_back(Value::list(std::move(row)));
    }
    return Value::sequence(std::move(out), SeqKind::Iterator);
}

// tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False), as json.dumps.
Expected<Value> f_tojson(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "tojson");
    JsonOptions o;
    o.ensure_ascii = a.get_or(0, "ensure_ascii", Value(false)).truthy();
    Value indent = a.get_or(1, "indent", Value::none());
    Value separators = a.get_or(2, "separators", Value::none());
    o.sort_keys = a.get_or(3, "sort_keys", Value(false)).truthy();
    CORVANE_TRY(a.done());
    // A string indent is used verbatim; an integer n gives n spaces, with negative values treated
    // as 0.
    if (indent.is_string()) {
        o.indent = indent.str();
    } else if (indent.is_int() || indent.is_bool()) {
        o.indent = std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, indent.int_value())), ' ');
    } else if (!indent.is_none()) {
        return error(ErrorKind::Type, "indent must be an integer or a string");
    }
    if (o.indent) o.item_separator.resize(1);  // "," (json.dumps drops the space when indenting)
    // Explicit separators override both defaults, including the shortened item separator used when
    // indenting.
    if (!separators.is_none()) {
        if (!separators.is_list() || separators.list().items.size() != 2 || !separators.list().items[0].is_string() ||
            !separators.list().items[1].is_string())
            return error(ErrorKind::Type, "separators must be a pair of strings");
        o.item_separator = separators.list().items[0].str();
        o.key_separator = separators.list().items[1].str();
    }
    std::string out;
    std::string why;
    if (!to_json(v, o, out, why)) return error(ErrorKind::Type, why);
    return Value(std::move(out));
}

Expected<Value> f_indent(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "indent");
    Value width = a.get_or(0, "width", Value(std::int64_t{4}));
    bool first = a.get_or(1, "first", Value(false)).truthy();
    bool blank = a.get_or(2, "blank", Value(false)).truthy();
    CORVANE_TRY(a.done());
    if (v.is_undefined()) return undefined_error(v);
    // Only strings are accepted; undefined is reported as undefined, and other types get Python's
    // += type error text.
    if (!v.is_string())
        return error(ErrorKind::Type, fmt::format("unsupported operand type(s) for +=: '{}' and 'str'", v.type_name()));
    std::string pad = width.is_string()
                          ? width.str()
                          : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, width.int_value())), ' ');
    std::string s = v.to_str() + "\n";
    auto lines = split_lines(s, false);
    std::string out;
    // Blank lines are padded only when blank is true, and the first line only when first is true.
    // A string width is used as the pad verbatim; a number gives that many spaces, clamped at 0.
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += "\n" + pad;
            out += lines[i];
        }
    } else {
        out = lines.empty() ? std::string() : lines[0];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            out += "\n";
            if (!lines[i].empty()) out += pad;
            out += lines[i];
        }
    }
    if (first) out = pad + out;
    return Value(std::move(out));
}

Expected<Value> f_wordcount(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "wordcount").done());
    std::string s = v.to_str();
    std::int64_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < s.size();) {
        // Counts entries into runs of word code points, so "hello, big world" gives 3.
        bool w = unicode::is_word(unicode::next(s, pos));
        if (w && !in_word) ++n;
        in_word = w;
    }
    return Value(n);
}

Expected<Value> f_safe(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "safe").done());
    // Only converts to a string; there is no separate safe-string value here.
    return Value(v.to_str());
}

Expected<Value> f_escape(Renderer&, Value v, CallArgs& args) {
    CORVANE_TRY(ArgReader(args, "escape").done());
    std::string out;
    // Works byte by byte; every escaped character is ASCII, so multi-byte UTF-8 passes through
    // untouched, and each byte is escaped once, never twice.
    for (char c : v.to_str()) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return Value(std::move(out));
}

// "%s, %s" | format(a, b): printf-style formatting of the value.
Expected<Value> f_format(Renderer&, Value v, CallArgs& args) {
    // Keyword arguments become a dict for "%(name)s" specifiers, and positional arguments a list
    // for "%s". For example, "%s-%s" | format(1, 2) gives "1-2". Mixing the two kinds is refused.
    if (!args.positional.empty() && !args.keyword.empty())
        return error(ErrorKind::InvalidOperation, "can't handle positional and keyword arguments at the same time");
    if (!args.keyword.empty()) {
        DictValue kw;
        for (auto& [k, val] : args.keyword) kw.set(Value(k), std::move(val));
        return percent_format(v.to_str(), Value::dict(std::move(kw)));
    }
    return percent_format(v.to_str(), Value::list(std::move(args.positional), true));
}

Expected<Value> f_center(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "center");
    Value width = a.get_or(0, "width", Value(std::int64_t{80}));
    CORVANE_TRY(a.done());
    CallArgs sub;
    sub.positional.push_back(width);
    // The value is made a string, then centered by the string method within width, which defaults
    // to 80.
    return call_method(Value(v.to_str()), "center", sub);
}

Expected<Value> f_attr(Renderer&, Value v, CallArgs& args) {
    ArgReader a(args, "attr");
    auto name = a.get(0, "name");
    CORVANE_TRY(a.done());
    if (!name || !name->is_string()) return error(ErrorKind::Type, "attribute name must be a string");
    // On dicts only methods are found: {"x": 1} | attr("x") is undefined, even though
    // get_attribute would fall back to the item.
    if (v.is_dict() && !has_method(v, name->str()))
        return Value::undefined(fmt::format("'dict object' has no attribute '{}'", name->str()));
    return get_attribute(v, name->str());
}

struct NamedFilter {
    std::string_view name;
    FilterFn fn;
};
// Searched linearly by find_filter. count, d and e are aliases sharing their functions. The array
// size must equal the number of entries.
constexpr std::array<NamedFilter, 41> kFilters = {{
    {"format", f_format},
    {"trim", f_trim},
    {"length", f_length},
    {"count", f_length},
    {"join", f_join},
    {"default", f_default},
    {"d", f_default},
    {"map", f_map},
    {"select", f_select},
    {"reject", f_reject},
    {"selectattr", f_selectattr},
    {"rejectattr", f_rejectattr},
    {"items", f_items},
    {"first", f_first},
    {"last", f_last},
    {"list", f_list},
    {"string", f_string},
    {"int", f_int},
    {"float", f_float},
    {"abs", f_abs},
    {"lower", f_lower},
    {"upper", f_upper},
    {"title", f_title},
    {"capitalize", f_capitalize},
    {"replace", f_replace},
    {"round", f_round},
    {"sort", f_sort},
    {"dictsort", f_dictsort},
    {"unique", f_unique},
    {"max", f_max},
    {"min", f_min},
    {"sum", f_sum},
    {"reverse", f_reverse},
    {"batch", f_batch},
    {"tojson", f_tojson},
    {"indent", f_indent},
    {"wordcount", f_wordcount},
    {"safe", f_safe},
    {"escape", f_escape},
    {"e", f_escape},
    {"center", f_center},
}};

}  // namespace

FilterFn find_filter(std::string_view name) {
    // attr is kept out of the table and checked first.
    if (name == "attr") return f_attr;
    for (const auto& f : kFilters)
        if (f.name == name) return f.fn;
    return nullptr;
}

}  // namespace corvane::text::jinja
