#include "engine/model_tokenizer_view.hpp"

#include "text/tokenizer/token_table.hpp"

namespace corvane::engine {

EngineResult<std::string> ModelTokenizerView::decode(std::span<const TokenId> ids) const {
    auto text = tokenizer_.decode(ids);
    if (!text) return std::unexpected(EngineError(text.error().to_string()));
    return std::move(*text);
}

EngineResult<void> ModelTokenizerView::decode_into(std::span<const TokenId> ids, std::string& out) const {
    auto done = tokenizer_.decode_into(ids, out);
    if (!done) return std::unexpected(EngineError(done.error().to_string()));
    return {};
}

EngineResult<std::vector<TokenId>> TokenizerView::encode(std::string_view) const {
    return fail("the tokenizer cannot encode text");
}

EngineResult<std::vector<TokenId>> ModelTokenizerView::encode(std::string_view text) const {
    auto ids = tokenizer_.encode(text);
    if (!ids) return std::unexpected(EngineError(ids.error().to_string()));
    return std::move(*ids);
}

Result<grammar::ByteTokenTable> ModelTokenizerView::byte_token_table() const {
    auto table = text::build_token_byte_table(tokenizer_);
    grammar::ByteTokenTable out;
    out.tokens.reserve(table.tokens.size());
    for (auto& token : table.tokens) out.tokens.push_back({std::move(token.bytes), token.special});
    out.eos_token_id = table.eos_token_id;
    return out;
}

}  // namespace corvane::engine
