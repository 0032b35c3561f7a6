#pragma once
// Python semantics of the operators and conversions that both the renderer and the filters use.
#include "text/template/value.hpp"

namespace corvane::text::jinja {

enum class BinaryOp : std::uint8_t;

// The items of an iterable: a list's items (shared), a dict's keys, a string's characters;
// undefined iterates as empty. Anything else is a type error.
Expected<ListRef> iterate(const Value& v);
Expected<Value> binary_op(BinaryOp op, const Value& a, const Value& b);
// Python a < b; a type error for unorderable operands.
Expected<bool> less_than(const Value& a, const Value& b);
// Python a <= b.
Expected<bool> less_equal(const Value& a, const Value& b);
// Whether the value can be a dict key or set member (Python's hash()).
bool hashable(const Value& v);
// Python `a in b`.
Expected<bool> contains(const Value& container, const Value& item);
// Python len(); a type error when the value has no length.
Expected<std::int64_t> length(const Value& v);
// v[start:stop:step] of a list, tuple or string.
Expected<Value> slice(const Value& v, const Value& start, const Value& stop, const Value& step);
// Python's `format % args` for a str on the left.
Expected<Value> percent_format(const std::string& format, const Value& args);
// The error for a strict use of an undefined value.
std::unexpected<TemplateError> undefined_error(const Value& v);

}  // namespace corvane::text::jinja
