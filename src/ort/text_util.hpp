#pragma once
// Small text helpers shared by the binding layer's sources (not part of the public interface).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ort::detail {

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view text, char separator);
// "[1, -1, 8]"
std::string shape_list(const std::vector<std::int64_t>& dims);

}  // namespace corvane::ort::detail
