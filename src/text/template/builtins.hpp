#pragma once
// Filters, tests, global functions and the methods of strings, mappings and lists.
#include <string_view>

#include "text/template/value.hpp"

namespace corvane::text::jinja {

using FilterFn = Expected<Value> (*)(Renderer& renderer, Value input, CallArgs& args);
using TestFn = Expected<bool> (*)(Renderer& renderer, const Value& input, CallArgs& args);

// nullptr when no such filter or test exists.
FilterFn find_filter(std::string_view name);
TestFn find_test(std::string_view name);

// A global function (range, dict, namespace, cycler, joiner, raise_exception) or undefined.
Value find_global(std::string_view name);
// All global functions by name.
const DictValue& builtin_globals();

// `obj.name` as the sandboxed reference resolves it: methods first, then items.
Value get_attribute(const Value& obj, std::string_view name);
// `obj[key]`: items first, then attributes for string keys.
Value get_item(const Value& obj, const Value& key);

}  // namespace corvane::text::jinja
