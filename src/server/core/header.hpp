#pragma once
// A header as the transport, the routes and the API's checks see it, and the comparison of header
// names, which HTTP makes case-insensitive.
#include <string>
#include <string_view>

namespace corvane::core {

struct Header {
    std::string name;
    std::string value;
};

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

}  // namespace corvane::core
