#pragma once
// The raw bytes every vocabulary id stands for: the byte-level token table that a grammar library's
// token environment is built from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::text {

struct TokenBytes {
    // What the id adds to the output: ByteLevel characters mapped back to bytes, "▁" as a space,
    // "<0xNN>" as that byte. A special token holds its content text instead; an id without a token
    // holds nothing.
    std::string bytes;
    bool special = false;
};

struct TokenByteTable {
    std::vector<TokenBytes> tokens;  // indexed by id, as many as the vocabulary size
    std::optional<std::uint32_t> eos_token_id;
};

// Every id of the tokenizer's vocabulary, added tokens included.
TokenByteTable build_token_byte_table(const Tokenizer& tokenizer, std::optional<std::uint32_t> eos_token_id = {});
// Same, with the model's first end-of-sequence id.
TokenByteTable build_token_byte_table(const ModelTokenizer& tokenizer);

}  // namespace corvane::text
