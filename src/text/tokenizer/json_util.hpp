#pragma once
// Small readers for tokenizer.json members.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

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

// The components listed under `key` of a Sequence object, each built by make(item).
template <typename T, typename Make>
auto make_parts(const nlohmann::json& j, std::string_view key, Make&& make)
    -> std::expected<std::vector<std::unique_ptr<T>>, std::string> {
    std::vector<std::unique_ptr<T>> parts;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return parts;
    for (const auto& item : *it) {
        auto p = make(item);
        if (!p) return std::unexpected(p.error());
        if (*p) parts.push_back(std::move(*p));
    }
    return parts;
}

}  // namespace corvane::text::json_util
