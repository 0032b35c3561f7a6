/*
 * Implements ApiTokenizer for tests through public fields that each test sets directly. encode
 * ignores vocab: each run of non-space bytes becomes its byte length as id, so "ab cde" gives {2,
 * 3}, and fail_encode makes encode fail instead. decode skips ids in special and ids missing from
 * vocab, while token_string still returns the text of special ids.
 */
#pragma once
// A tokenizer with a fixed vocabulary for the API tests: one id per listed word, encoding by
// splitting on spaces; ids listed as special decode to nothing.
#include <map>
#include <set>
#include <string>

#include "server/api/tokenizer.hpp"

namespace corvane::api::fakes {

class FakeTokenizer final : public ApiTokenizer {
  public:
    std::map<std::uint32_t, std::string> vocab;
    std::set<std::uint32_t> special;
    std::vector<std::uint32_t> eos;
    bool fail_encode = false;

    TextResult<std::vector<std::uint32_t>> encode(std::string_view text) const override {
        if (fail_encode) return std::unexpected(std::string("Failed to tokenize prompt: boom"));
        std::vector<std::uint32_t> ids;
        std::size_t start = 0;
        // The <= lets the text after the last space be emitted; start then moves past the end and
        // the loop stops. Runs of spaces give empty words, which are skipped.
        while (start <= text.size()) {
            auto end = text.find(' ', start);
            if (end == std::string_view::npos) end = text.size();
            if (end > start) ids.push_back(static_cast<std::uint32_t>(end - start));  // word length as id
            start = end + 1;
        }
        return ids;
    }
    TextResult<std::string> decode(std::span<const std::uint32_t> ids) const override {
        std::string out;
        for (auto id : ids) {
            if (special.contains(id)) continue;
            auto it = vocab.find(id);
            if (it != vocab.end()) out += it->second;
        }
        return out;
    }
    std::vector<std::uint32_t> eos_token_ids() const override { return eos; }
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
        // The map is walked by ascending id, so when several ids share a text the smallest id is
        // returned.
        for (const auto& [id, text] : vocab)
            if (text == token) return id;
        return std::nullopt;
    }
    std::optional<std::string> token_string(std::uint32_t id) const override {
        auto it = vocab.find(id);
        if (it == vocab.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace corvane::api::fakes
