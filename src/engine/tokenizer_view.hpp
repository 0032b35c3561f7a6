#pragma once
// What the engine's token selection and decode loop need of the model tokenizer. The tokenizer
// component implements it over its ModelTokenizer; tests use small fakes.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/request.hpp"

namespace corvane::engine {

class TokenizerView {
public:
    virtual ~TokenizerView() = default;
    // The ids decoded as one sequence, special tokens skipped; the error carries the tokenizer's message.
    virtual EngineResult<std::string> decode(std::span<const TokenId> ids) const = 0;
    // The largest id of the vocabulary (added tokens included) plus one; 1 for an empty vocabulary.
    virtual std::size_t vocab_size() const = 0;
    // The id of a text that the tokenizer knows as a single token.
    virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
    // The end-of-sequence ids, in the tokenizer's order.
    virtual std::span<const TokenId> eos_token_ids() const = 0;
};

}  // namespace corvane::engine
