#pragma once
// Small readers for tokenizer.json members.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include <nlohmann/json.hpp>

#include "base/try.hpp"

namespace corvane::text::json_util {

// Tokenizer files nest a handful of levels; anything far deeper is malformed or hostile.
inline constexpr std::size_t kMaxNesting = 256;

// The deepest nesting of arrays and objects in JSON text (brackets inside strings ignored);
// stops counting once past `limit`.
inline std::size_t nesting_depth(std::string_view text, std::size_t limit = kMaxNesting) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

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
        auto p = CORVANE_TRY(make(item));
        if (p) parts.push_back(std::move(p));
    }
    return parts;
}

}  // namespace corvane::text::json_util
