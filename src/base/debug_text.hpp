#pragma once
// Pieces of the diagnostic (debug) rendering of values.
#include <string>
#include <string_view>

namespace corvane {

// Between double quotes, with backslash escapes for quotes, backslashes, \n, \r, \t, \0 and
// \u{..} for other control characters.
std::string debug_quoted(std::string_view text);

}  // namespace corvane
