#pragma once
// What the engine's token selection and decode loop need of the model tokenizer. The tokenizer
// component implements it over its ModelTokenizer; tests use small fakes.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/try.hpp"
#include "engine/request.hpp"
#include "grammar/token_env.hpp"

namespace corvane::engine {

class TokenizerView {
  public:
    virtual ~TokenizerView() = default;
    // The ids decoded as one sequence, special tokens skipped; the error carries the tokenizer's message.
    virtual EngineResult<std::string> decode(std::span<const TokenId> ids) const = 0;
    // The same text written into `out`, which keeps its capacity.
    virtual EngineResult<void> decode_into(std::span<const TokenId> ids, std::string& out) const {
        auto text = CORVANE_TRY(decode(ids));
        out = std::move(text);
        return {};
    }
    // The text's ids with the tokenizer's special tokens added; a view that cannot encode fails.
    virtual EngineResult<std::vector<TokenId>> encode(std::string_view text) const;
    // The largest id of the vocabulary (added tokens included) plus one; 1 for an empty vocabulary.
    virtual std::size_t vocab_size() const = 0;
    // The id of a text that the tokenizer knows as a single token.
    virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
    // The end-of-sequence ids, in the tokenizer's order.
    virtual std::span<const TokenId> eos_token_ids() const = 0;
    // The raw bytes of every id, for grammar token environments; without one, grammars are
    // compiled over the decoded token texts.
    virtual Result<grammar::ByteTokenTable> byte_token_table() const {
        return fail("the tokenizer has no byte-level token table");
    }
};

}  // namespace corvane::engine
