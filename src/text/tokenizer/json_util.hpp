#pragma once
// Small readers for tokenizer.json members.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::text::json_util {

inline std::string str(const nlohmann::json& j, std::string_view key, std::string fallback = {}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

inline bool flag(const nlohmann::json& j, std::string_view key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

inline const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace corvane::text::json_util
