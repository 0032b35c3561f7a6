// Template values behave as Python's, because chat templates are written against Jinja2 on CPython:
// truthiness, type names, str() and repr() text, equality and json.dumps output are CPython's. A
// template whose output differs by one quote or one float digit renders a different prompt, and the
// model sees different tokens.
#include "text/template/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/template/unicode.hpp"

namespace corvane::text::jinja {

// Dicts keep insertion order, as Python's do, in a vector: template dicts hold a handful of keys, so a
// linear search beats hashing.
const Value* DictValue::find(std::string_view key) const {
    // Only string keys can match a string_view, so an int key 1 is never found by the text "1".
    for (const auto& [k, v] : entries)
        if (k.is_string() && k.str() == key) return &v;
    return nullptr;
}

// Non-string keys match by Python equality: 1, 1.0 and True are one key.
const Value* DictValue::find(const Value& key) const {
    // String keys take the textual path. Otherwise each entry is compared with values_equal, so
    // lookup is linear in the entry count.
    if (key.is_string()) return find(std::string_view(key.str()));
    for (const auto& [k, v] : entries)
        if (values_equal(k, key)) return &v;
    return nullptr;
}

// An existing equal key keeps both its position and its original key, and only the value is
// replaced, as in Python, where setting d[True] after d[1] leaves the key 1. A new key is
// appended, keeping insertion order.
void DictValue::set(Value key, Value value) {
    for (auto& [k, v] : entries) {
        if (values_equal(k, key)) {
            v = std::move(value);
            return;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
}

// Removes the first keyword named name and returns its value, so the keywords left in args
// afterwards are those no take consumed. A missing name yields a default-constructed Value.
Value CallArgs::take(std::string_view name) {
    for (auto it = keyword.begin(); it != keyword.end(); ++it) {
        if (it->first == name) {
            Value v = std::move(it->second);
            keyword.erase(it);
            return v;
        }
    }
    return Value();
}

// Default behaviours for Object subclasses: repr prints "<type object>", attributes are undefined
// with a hint naming the type and attribute, setting reports failure by returning false, and
// calling is a Type error.
void Object::append_repr(std::string& out) const {
    fmt::format_to(std::back_inserter(out), "<{} object>", type_name());
}
Value Object::get_attr(std::string_view name) const {
    return Value::undefined(fmt::format("'{} object' has no attribute '{}'", type_name(), name));
}
bool Object::set_attr(std::string_view, Value) { return false; }
Expected<Value> Object::call(Renderer&, CallArgs) {
    return error(ErrorKind::Type, fmt::format("'{}' object is not callable", type_name()));
}

// The hint is held by a shared pointer to const, so copies of an undefined value share one string.
Value Value::undefined(std::string hint) {
    return Value(UndefinedValue{std::make_shared<const std::string>(std::move(hint))});
}
Value Value::list(std::vector<Value> items, bool tuple) {
    return sequence(std::move(items), tuple ? SeqKind::Tuple : SeqKind::List);
}
Value Value::sequence(std::vector<Value> items, SeqKind kind) {
    auto l = std::make_shared<ListValue>();
    l->items = std::move(items);
    l->kind = kind;
    return Value(ListRef(std::move(l)));
}
Value Value::dict(DictValue d) { return Value(DictRef(std::make_shared<const DictValue>(std::move(d)))); }

// A null hint falls back to a fixed generic message. Calling this on a value that is not Undefined
// makes std::get throw bad_variant_access.
const std::string& Value::undefined_hint() const {
    static const std::string generic = "value is undefined";
    const auto& u = std::get<UndefinedValue>(v_);
    return u.hint ? *u.hint : generic;
}

// Follows Python's bool(): zero numbers, empty strings, empty lists and dicts, None and Undefined
// are false, and any Object is true.
bool Value::truthy() const {
    switch (kind()) {
        case Kind::Undefined:
        case Kind::None: return false;
        case Kind::Bool: return as_bool();
        case Kind::Int: return as_int() != 0;
        case Kind::Float: return as_float() != 0.0;
        case Kind::String: return !str().empty();
        // A generator is true even when exhausted: Python does not look inside it.
        case Kind::List: return list().kind == SeqKind::Iterator || !list().items.empty();
        case Kind::Dict: return !dict().entries.empty();
        case Kind::Object: return true;
    }
    return false;
}

// Names match Python's type() names, so messages read as in CPython; sequences are told apart by
// their SeqKind.
std::string_view Value::type_name() const {
    switch (kind()) {
        case Kind::Undefined: return "Undefined";
        case Kind::None: return "NoneType";
        case Kind::Bool: return "bool";
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::String: return "str";
        case Kind::List:
            switch (list().kind) {
                case SeqKind::List: return "list";
                case SeqKind::Tuple: return "tuple";
                case SeqKind::Iterator: return "generator";
                case SeqKind::KeysView: return "dict_keys";
                case SeqKind::ValuesView: return "dict_values";
                case SeqKind::ItemsView: return "dict_items";
            }
            return "list";
        case Kind::Dict: return "dict";
        case Kind::Object: return object()->type_name();
    }
    return "object";
}

// Python's repr(float): the shortest digits that read back to the same double (what to_chars gives),
// positional when the decimal exponent is in [-4, 16), scientific with a signed two-digit exponent
// otherwise; a whole number keeps ".0".
void append_float_repr(std::string& out, double f) {
    if (std::isnan(f)) {
        out += "nan";
        return;
    }
    if (std::isinf(f)) {
        out += f < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // to_chars in scientific form gives the shortest round-trip digits; for example 123.45 gives
    // "1.2345e+02", whose digits without the point are 12345 and whose exponent is 2.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' is parsed as part of the number.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // For 123.45 decpt is 3, which prints "123.45" in the last branch. 1e16 has decpt 17 and
    // prints "1e+16". 0.0001 has decpt -3 and prints "0.0001", while 0.00001 reaches decpt -4 and
    // prints "1e-05".
    int decpt = exponent + 1;  // value = 0.DIGITS * 10^decpt
    if (negative) out.push_back('-');
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        // The exponent always has a sign and at least two digits, as Python prints it.
        fmt::format_to(std::back_inserter(out), "e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    } else if (decpt <= 0) {
        // The value is below 1 here, so -decpt zeros follow the point before the digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        // The digits end at or before the decimal point, so zeros pad up to it and ".0" marks the
        // float: 100.0 has digits "1" and decpt 3, giving "100.0"; zero comes out as "0.0".
        out += digits;
        out.append(decpt - digits.size(), '0');
        out += ".0";
    } else {
        // The decimal point falls inside the digits.
        out.append(digits, 0, decpt);
        out.push_back('.');
        out.append(digits, decpt);
    }
}

// Python's repr(str): single quotes unless the text holds a single quote and no double quote;
// printable characters as they are, others as \x, \u or \U escapes by size.
void append_string_repr(std::string& out, std::string_view s) {
    char quote = '\'';
    // For example, it's is quoted with double quotes, while a text holding both quote kinds keeps
    // single quotes and escapes the single ones.
    if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
    out.push_back(quote);
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = unicode::next(s, pos);
        // Only the chosen quote needs escaping; the other kind is printed as is.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (unicode::is_printable(cp)) {
            unicode::append(out, cp);
        } else if (cp < 0x100) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    out.push_back(quote);
}

// Matches Python's str(): an Undefined renders as nothing, a string as its raw text, and
// everything else as its repr.
void Value::append_str(std::string& out) const {
    switch (kind()) {
        case Kind::Undefined: return;
        case Kind::String: out += str(); return;
        default: append_repr(out);
    }
}

std::string Value::to_str() const {
    // A string is copied directly, without going through append_str.
    if (is_string()) return str();
    std::string out;
    append_str(out);
    return out;
}

void Value::append_repr(std::string& out) const {
    switch (kind()) {
        case Kind::Undefined: out += "Undefined"; return;
        case Kind::None: out += "None"; return;
        case Kind::Bool: out += as_bool() ? "True" : "False"; return;
        case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", as_int()); return;
        case Kind::Float: append_float_repr(out, as_float()); return;
        case Kind::String: append_string_repr(out, str()); return;
        case Kind::List: {
            const auto& l = list();
            // A generator is not walked, so its repr neither consumes nor shows its items.
            if (l.kind == SeqKind::Iterator) {
                out += "<generator object>";
                return;
            }
            // Dict views are wrapped in their type name, as in dict_keys(['a']); lists use
            // brackets and tuples use parentheses.
            bool view = !l.indexable();
            if (view) fmt::format_to(std::back_inserter(out), "{}(", type_name());
            out.push_back(l.is_tuple() ? '(' : '[');
            for (std::size_t i = 0; i < l.items.size(); ++i) {
                if (i) out += ", ";
                l.items[i].append_repr(out);
            }
            // A one-element tuple needs a trailing comma, as in (1,), to differ from a
            // parenthesised value.
            if (l.is_tuple() && l.items.size() == 1) out.push_back(',');
            out.push_back(l.is_tuple() ? ')' : ']');
            if (view) out.push_back(')');
            return;
        }
        case Kind::Dict: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : dict().entries) {
                if (!first) out += ", ";
                first = false;
                k.append_repr(out);
                out += ": ";
                v.append_repr(out);
            }
            out.push_back('}');
            return;
        }
        case Kind::Object: object()->append_repr(out); return;
    }
}

std::string Value::repr() const {
    std::string out;
    append_repr(out);
    return out;
}

// Python's ==: bools, ints and floats compare as numbers; a list never equals a tuple; dicts compare
// as sets of entries, whatever their order.
bool values_equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    // Numbers compare across bool, int and float before kinds are checked, so True equals 1 and
    // 1.0. If either side is a float, both are compared as doubles; otherwise they are compared as
    // integers.
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float()) return a.number() == b.number();
        return a.int_value() == b.int_value();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case K::Undefined:
        case K::None: return true;
        case K::String: return a.str() == b.str();
        case K::List: {
            const auto& x = a.list();
            const auto& y = b.list();
            // The same list object always equals itself. This is also the only way two
            // non-indexable sequences (views or generators) compare equal, since the next check
            // rejects them.
            if (&x == &y) return true;
            if (x.kind != y.kind || !x.indexable() || x.items.size() != y.items.size()) return false;
            for (std::size_t i = 0; i < x.items.size(); ++i)
                if (!values_equal(x.items[i], y.items[i])) return false;
            return true;
        }
        case K::Dict: {
            const auto& x = a.dict();
            const auto& y = b.dict();
            // Equal sizes, plus every key of x found in y with an equal value, prove equality
            // whatever the order; each find is linear, so the check is quadratic in the entry
            // count.
            if (x.entries.size() != y.entries.size()) return false;
            for (const auto& [k, v] : x.entries) {
                const Value* other = y.find(k);
                if (!other || !values_equal(v, *other)) return false;
            }
            return true;
        }
        // Objects are equal only by identity.
        case K::Object: return a.object() == b.object();
        default: return false;
    }
}

namespace {
// Works for both nlohmann::json and ordered_json. Object members are converted in the order the
// json type iterates: insertion order for ordered_json, sorted key order for json.
template <typename Json>
Value convert_json(const Json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null: return Value::none();
        case T::boolean: return Value(j.template get<bool>());
        case T::number_integer: return Value(j.template get<std::int64_t>());
        case T::number_unsigned: {
            auto u = j.template get<std::uint64_t>();
            // Beyond the int64 range Python would still hold the exact integer; a float is the closest we keep.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case T::number_float: return Value(j.template get<double>());
        case T::string: return Value(j.template get_ref<const std::string&>());
        case T::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(convert_json(e));
            return Value::list(std::move(items));
        }
        case T::object: {
            DictValue d;
            d.entries.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it)
                d.entries.emplace_back(Value(it.key()), convert_json(it.value()));
            return Value::dict(std::move(d));
        }
        // Other json types, such as binary or discarded, become None.
        default: return Value::none();
    }
}
}  // namespace

Value from_json(const nlohmann::json& j) { return convert_json(j); }
Value from_json(const nlohmann::ordered_json& j) { return convert_json(j); }

namespace {

// json.dumps's string: control characters escaped; with ensure_ascii every character past '~' as
// \uXXXX, a character outside the BMP as its UTF-16 surrogate pair.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = unicode::next(s, pos);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else if (ensure_ascii && cp > 0x7E) {
            if (cp >= 0x10000) {
                // Splits the code point into a surrogate pair: U+1F600 gives v = 0xF600, a high
                // half 0xD800 | 0x3D = 0xD83D and a low half 0xDC00 | 0x200 = 0xDE00.
                char32_t v = cp - 0x10000;
                fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 | (v >> 10)),
                               static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
            } else {
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
            }
        } else {
            // Without ensure_ascii, non-ASCII text is written as UTF-8 without escapes.
            unicode::append(out, cp);
        }
    }
    out.push_back('"');
}

// json.dumps turns None, bool, int and float keys into their JSON text; any other key is a TypeError.
bool json_key(const Value& k, std::string& key, std::string& error) {
    // Bools have their own kind, so True becomes "true", not "1"; a float key uses repr digits, so
    // 1.5 becomes "1.5".
    switch (k.kind()) {
        case Value::Kind::String: key = k.str(); return true;
        case Value::Kind::None: key = "null"; return true;
        case Value::Kind::Bool: key = k.as_bool() ? "true" : "false"; return true;
        case Value::Kind::Int: key = std::to_string(k.as_int()); return true;
        case Value::Kind::Float: {
            key.clear();
            double f = k.as_float();
            if (std::isnan(f))
                key = "NaN";
            else if (std::isinf(f))
                key = f < 0 ? "-Infinity" : "Infinity";
            else
                append_float_repr(key, f);
            return true;
        }
        default: error = fmt::format("keys must be str, int, float, bool or None, not {}", k.type_name()); return false;
    }
}

// json.dumps with allow_nan (NaN and Infinity written bare, as Python does by default); floats use
// repr's digits; sort_keys sorts by the key's JSON text, stably, after the conversion above.
bool write_json(const Value& v, const JsonOptions& o, int depth, std::string& out, std::string& error) {
    // newline is called only when indent is set, because it dereferences it; each nesting level
    // repeats the indent string once.
    auto newline = [&](int d) {
        out.push_back('\n');
        for (int i = 0; i < d; ++i) out += *o.indent;
    };
    const std::string& item_sep = o.item_separator;
    switch (v.kind()) {
        case Value::Kind::None: out += "null"; return true;
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
        case Value::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); return true;
        case Value::Kind::Float: {
            double f = v.as_float();
            if (std::isnan(f))
                out += "NaN";
            else if (std::isinf(f))
                out += f < 0 ? "-Infinity" : "Infinity";
            else
                append_float_repr(out, f);
            return true;
        }
        case Value::Kind::String: append_json_string(out, v.str(), o.ensure_ascii); return true;
        case Value::Kind::List: {
            if (!v.list().indexable()) {
                error = fmt::format("Object of type {} is not JSON serializable", v.type_name());
                return false;
            }
            const auto& items = v.list().items;
            // Empty containers print compactly even with indent, as json.dumps does.
            if (items.empty()) {
                out += "[]";
                return true;
            }
            out.push_back('[');
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The item separator goes before the newline and indentation of the next item.
                if (i) out += item_sep;
                if (o.indent) newline(depth + 1);
                if (!write_json(items[i], o, depth + 1, out, error)) return false;
            }
            if (o.indent) newline(depth);
            out.push_back(']');
            return true;
        }
        case Value::Kind::Dict: {
            const auto& entries = v.dict().entries;
            if (entries.empty()) {
                out += "{}";
                return true;
            }
            std::vector<std::pair<std::string, const Value*>> members;
            members.reserve(entries.size());
            // All keys are converted before any member is written, so one bad key fails the whole
            // dict, and the first bad key met sets error.
            for (const auto& [k, val] : entries) {
                std::string key;
                if (!json_key(k, key, error)) return false;
                members.emplace_back(std::move(key), &val);
            }
            // Sorting compares the converted key text bytewise, so int keys 10 and 9 sort as "10"
            // before "9"; stability keeps insertion order among equal texts.
            if (o.sort_keys)
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out += item_sep;
                if (o.indent) newline(depth + 1);
                append_json_string(out, members[i].first, o.ensure_ascii);
                out += o.key_separator;
                if (!write_json(*members[i].second, o, depth + 1, out, error)) return false;
            }
            if (o.indent) newline(depth);
            out.push_back('}');
            return true;
        }
        case Value::Kind::Undefined:
        case Value::Kind::Object:
            error = fmt::format("Object of type {} is not JSON serializable", v.type_name());
            return false;
    }
    return false;
}

}  // namespace

// On failure, error holds the message, and out may already hold the text written before the
// failing value.
bool to_json(const Value& v, const JsonOptions& options, std::string& out, std::string& error) {
    return write_json(v, options, 0, out, error);
}

}  // namespace corvane::text::jinja
