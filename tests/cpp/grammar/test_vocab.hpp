#pragma once
// A small byte-level vocabulary for grammar tests, and a random walk over what a constraint allows.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "grammar/constraint.hpp"
#include "grammar/token_env.hpp"

namespace corvane::grammar::testing {

struct TestVocab {
    ByteTokenTable table;  // 256 single bytes, then merges, then special tokens
    TokenTextTable texts;  // each id decoded alone (special tokens empty)
    std::shared_ptr<const TokenTextTable> shared_texts;
    std::uint32_t eos = 0;
    std::uint32_t call = 0;  // the special token "<|call|>"

    std::uint32_t id_of(std::string_view bytes) const;
    std::vector<std::uint32_t> ids_of(std::string_view text) const;  // greedy longest match
    // The raw bytes of the ids, or their decoded texts (what the decoded-text environment sees).
    std::string text_of(std::span<const std::uint32_t> ids, bool decoded = false) const;
    std::size_t size() const { return table.tokens.size(); }
};

const TestVocab& test_vocab();

struct Walk {
    std::string text;
    std::vector<std::uint32_t> ids;
    bool completed = false;  // ended with end-of-sequence
};

// Picks uniformly among the allowed ids (end-of-sequence half of the time when allowed) until
// end-of-sequence or `max_steps` tokens.
Walk random_walk(ConstraintMaskProcessor& processor, const TestVocab& vocab, std::uint32_t seed, bool decoded = false,
                 std::size_t max_steps = 400);

// Ids whose logit stays finite after the processor ran over a row of zeros.
std::vector<std::uint32_t> allowed_ids(ConstraintMaskProcessor& processor, const TestVocab& vocab,
                                       std::span<const std::uint32_t> generated, std::size_t row_size = 0);

}  // namespace corvane::grammar::testing
