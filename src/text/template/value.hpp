#pragma once
// Runtime values of the template language. They follow Python's data model as the
// reference Jinja implementation exposes it: None, bool, int, float, str, list/tuple,
// dict (insertion ordered) and a few opaque objects (loop, namespace, macros, methods).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/template/error.hpp"

namespace corvane::text::jinja {

class Value;
class Object;
class Renderer;

struct UndefinedValue {
    // Text of the error raised when the undefined value is used strictly ("'x' is undefined").
    std::shared_ptr<const std::string> hint;
};
struct NoneValue {};

// Python's sequence-like types. Iterators stand for the generators that filters such as
// map and select return: always true, no len(), no indexing. Views are dict.keys() & co.
enum class SeqKind : std::uint8_t { List, Tuple, Iterator, KeysView, ValuesView, ItemsView };

struct ListValue {
    std::vector<Value> items;
    SeqKind kind = SeqKind::List;

    bool is_tuple() const { return kind == SeqKind::Tuple; }
    // list and tuple: indexing, slicing, comparison, + and *.
    bool indexable() const { return kind == SeqKind::List || kind == SeqKind::Tuple; }
};
struct DictValue {
    std::vector<std::pair<Value, Value>> entries;
    const Value* find(std::string_view key) const;
    const Value* find(const Value& key) const;
    // Sets key to value, keeping the first insertion position of an existing key.
    void set(Value key, Value value);
};

using StringRef = std::shared_ptr<const std::string>;
using ListRef = std::shared_ptr<const ListValue>;
using DictRef = std::shared_ptr<const DictValue>;
using ObjectRef = std::shared_ptr<Object>;

class Value {
  public:
    enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Dict, Object };

    Value() : v_(UndefinedValue{}) {}
    Value(NoneValue) : v_(NoneValue{}) {}
    Value(bool b) : v_(b) {}
    Value(std::int64_t i) : v_(i) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double f) : v_(f) {}
    Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(StringRef s) : v_(std::move(s)) {}
    Value(ListRef l) : v_(std::move(l)) {}
    Value(DictRef d) : v_(std::move(d)) {}
    Value(ObjectRef o) : v_(std::move(o)) {}
    Value(UndefinedValue u) : v_(std::move(u)) {}

    static Value none() { return Value(NoneValue{}); }
    static Value undefined(std::string hint);
    static Value list(std::vector<Value> items, bool tuple = false);
    static Value sequence(std::vector<Value> items, SeqKind kind);
    static Value dict(DictValue d);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_undefined() const { return kind() == Kind::Undefined; }
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    // int, float or bool (bool is an int in Python).
    bool is_number() const { return is_int() || is_float() || is_bool(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_dict() const { return kind() == Kind::Dict; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    // Integer value of an int or bool.
    std::int64_t int_value() const { return is_bool() ? (as_bool() ? 1 : 0) : as_int(); }
    // Numeric value of an int, bool or float.
    double number() const { return is_float() ? as_float() : static_cast<double>(int_value()); }
    const std::string& str() const { return *std::get<StringRef>(v_); }
    const StringRef& str_ref() const { return std::get<StringRef>(v_); }
    const ListValue& list() const { return *std::get<ListRef>(v_); }
    const ListRef& list_ref() const { return std::get<ListRef>(v_); }
    const DictValue& dict() const { return *std::get<DictRef>(v_); }
    const ObjectRef& object() const { return std::get<ObjectRef>(v_); }
    const std::string& undefined_hint() const;

    // Python truthiness.
    bool truthy() const;
    // Python str() as the template prints it (None prints "None", undefined prints nothing).
    std::string to_str() const;
    void append_str(std::string& out) const;
    // Python repr().
    std::string repr() const;
    void append_repr(std::string& out) const;
    // Python's type name, for messages ("dict", "str", "NoneType").
    std::string_view type_name() const;

  private:
    std::variant<UndefinedValue, NoneValue, bool, std::int64_t, double, StringRef, ListRef, DictRef, ObjectRef> v_;
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keyword;
    // Removes and returns the keyword argument `name`; undefined when absent.
    Value take(std::string_view name);
};

// Opaque values: loop objects, namespaces, macros, bound methods and builtin functions.
class Object {
  public:
    virtual ~Object() = default;
    virtual std::string_view type_name() const = 0;
    virtual void append_repr(std::string& out) const;
    // The attribute `name`, or an undefined value.
    virtual Value get_attr(std::string_view name) const;
    // Assigns an attribute; false when the object does not allow it.
    virtual bool set_attr(std::string_view name, Value value);
    virtual bool callable() const { return false; }
    virtual Expected<Value> call(Renderer& renderer, CallArgs args);
};

// Python ==.
bool values_equal(const Value& a, const Value& b);

// Python repr() of a float ("1.0", "1e-05", "inf").
void append_float_repr(std::string& out, double f);
// Python repr() of a str.
void append_string_repr(std::string& out, std::string_view s);

// JSON document to template value: null→None, integers→int, other numbers→float,
// arrays→list, objects→dict (member order kept).
Value from_json(const nlohmann::json& j);
Value from_json(const nlohmann::ordered_json& j);

struct JsonOptions {
    std::optional<std::string> indent;  // one level of indentation; none: one line
    bool sort_keys = false;
    bool ensure_ascii = false;
    std::string item_separator = ", ";
    std::string key_separator = ": ";
};
// Serialises a value as Python's json.dumps does; fails (returns false, with the
// offending type in `error`) on values JSON cannot hold.
bool to_json(const Value& v, const JsonOptions& options, std::string& out, std::string& error);

}  // namespace corvane::text::jinja
