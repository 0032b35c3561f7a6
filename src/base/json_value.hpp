#pragma once
// A free-form JSON value held inside metadata records (`ngram`, strategy settings, stop conditions).
// Numbers keep their form (unsigned, negative signed, float); objects keep their keys in order of
// first appearance.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class JsonValue {
  public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    JsonValue(std::uint64_t u) : v_(u) {}
    // Non-negative values take the unsigned form.
    JsonValue(std::int64_t i);
    JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}
    JsonValue(double d) : v_(d) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_unsigned() const { return std::holds_alternative<std::uint64_t>(v_); }
    bool is_signed() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_float() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_array() const { return std::holds_alternative<Array>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Member of an object by key; nullptr when absent or not an object.
    const JsonValue* find(std::string_view key) const;
    // Inserts or replaces: a repeated key keeps its first position and takes the new value.
    void set(std::string key, JsonValue value);

    // Compact JSON text (floats in shortest round-trip form).
    std::string dump() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

  private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace corvane
