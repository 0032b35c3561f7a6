#pragma once
// The engine's view of a model tokenizer, over the tokenizer.json engine's ModelTokenizer.
#include <vector>

#include "engine/tokenizer_view.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::engine {

class ModelTokenizerView final : public TokenizerView {
  public:
    // Borrows the tokenizer, which must outlive the view.
    explicit ModelTokenizerView(const text::ModelTokenizer& tokenizer)
        : tokenizer_(tokenizer), eos_(tokenizer.eos_token_ids()) {}

    EngineResult<std::string> decode(std::span<const TokenId> ids) const override;
    EngineResult<void> decode_into(std::span<const TokenId> ids, std::string& out) const override;
    EngineResult<std::vector<TokenId>> encode(std::string_view text) const override;
    std::size_t vocab_size() const override { return tokenizer_.tokenizer().vocab_size(); }
    std::optional<TokenId> token_to_id(std::string_view token) const override { return tokenizer_.token_to_id(token); }
    std::span<const TokenId> eos_token_ids() const override { return eos_; }
    Result<grammar::ByteTokenTable> byte_token_table() const override;

  private:
    const text::ModelTokenizer& tokenizer_;
    std::vector<TokenId> eos_;
};

}  // namespace corvane::engine
