#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/"), canonical "=" padding, no whitespace.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::media {

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace corvane::media
