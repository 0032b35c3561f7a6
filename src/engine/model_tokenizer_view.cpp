#include "engine/model_tokenizer_view.hpp"

#include "text/tokenizer/token_table.hpp"

namespace corvane::engine {

EngineResult<std::string> ModelTokenizerView::decode(std::span<const TokenId> ids) const {
    auto text = tokenizer_.decode(ids);
    if (!text) return std::unexpected(EngineError(text.error().to_string()));
    return std::move(*text);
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
