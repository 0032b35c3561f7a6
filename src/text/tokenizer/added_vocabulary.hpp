#pragma once
// Finding added tokens in text: leftmost-longest matches, with the single_word, lstrip and rstrip rules.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text {

// A stretch of text and, when it is an added token, that token's id.
struct Segment {
    std::uint32_t start;
    std::uint32_t end;
    std::int64_t id;  // -1: plain text
};

class AddedTokenMatcher {
  public:
    // `patterns[i]` is the text that finds `tokens[i]`.
    void build(const std::vector<const AddedToken*>& tokens, const std::vector<std::string>& patterns);
    bool empty() const { return tokens_.empty(); }
    // Cuts `text` into segments (replacing `out`).
    void split(std::string_view text, std::vector<Segment>& out) const;

  private:
    // Longest pattern starting at text[pos]: its index and length, or -1.
    std::int64_t longest_at(std::string_view text, std::size_t pos, std::size_t& length) const;

    struct Node {
        std::int64_t pattern = -1;
    };
    std::vector<Node> nodes_;
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::array<std::int64_t, 256> root_{};  // child of the root by first byte, or -1
    std::vector<const AddedToken*> tokens_;
};

}  // namespace corvane::text
