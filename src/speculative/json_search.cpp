#include "speculative/json_search.hpp"

#include <nlohmann/json.hpp>

namespace corvane::speculative {

bool json_value_contains_text(const nlohmann::json& value, std::string_view needle) {
    if (value.is_string()) {
        return std::string_view(value.get_ref<const std::string&>()).find(needle) != std::string_view::npos;
    }
    // Array elements in order; object values in the object's order (iterating an object visits values).
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (json_value_contains_text(item, needle)) return true;
        }
    }
    return false;
}

}  // namespace corvane::speculative
