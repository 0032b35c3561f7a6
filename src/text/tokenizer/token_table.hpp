#pragma once
// Per-id views of a vocabulary for constrained decoding: the decoded text of every id, and the raw
// bytes every id stands for (the byte-level token environment of a grammar library).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::text {

// Entry i is id i decoded alone with special tokens skipped (special tokens give ""); none when the
// decoding fails. The size is the vocabulary size (added tokens included), at least 1.
std::vector<std::optional<std::string>> build_token_text_table(const ModelTokenizer& tokenizer);

// The prefix byte that marks a special token in a byte table.
inline constexpr char kSpecialTokenMark = '\xFF';

struct TokenByteTable {
    // bytes[i]: what id i adds to the output (ByteLevel characters mapped back to bytes, "▁" as a
    // space, "<0xNN>" as that byte); a special token is kSpecialTokenMark followed by its text; an id
    // without a token is empty.
    std::vector<std::string> bytes;
    std::vector<bool> special;
    std::optional<std::uint32_t> eos_token_id;
    std::size_t size() const { return bytes.size(); }
};

// Raw bytes of every id of the tokenizer's vocabulary.
TokenByteTable build_token_byte_table(const Tokenizer& tokenizer, std::optional<std::uint32_t> eos_token_id = {});

// The table of a decoded-text environment: the bytes of each text entry (empty without text), except
// the end-of-sequence entry, which is the special mark followed by "<eos>".
TokenByteTable decoded_token_byte_table(const std::vector<std::optional<std::string>>& texts,
                                        std::optional<std::uint32_t> eos_token_id);

}  // namespace corvane::text
