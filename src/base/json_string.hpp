#pragma once
#include <string>
#include <string_view>

namespace corvane {

// Appends `text` as a JSON string: quotes, backslash escapes, \u00XX for other control bytes;
// non-ASCII text stays UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane
