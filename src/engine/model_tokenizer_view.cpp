/*
 * Forwards decoding and encoding to the borrowed ModelTokenizer, passing each result through
 * CORVANE_TRY into the engine's result type, and turns the tokenizer's token byte table into the
 * grammar's ByteTokenTable. The base TokenizerView's encode always fails, so a view that does not
 * override it reports that it cannot encode text.
 */
#include "engine/model_tokenizer_view.hpp"

#include "base/try.hpp"
#include "text/tokenizer/token_table.hpp"

namespace corvane::engine {

EngineResult<std::string> ModelTokenizerView::decode(std::span<const TokenId> ids) const {
    return CORVANE_TRY(tokenizer_.decode(ids));
}

EngineResult<void> ModelTokenizerView::decode_into(std::span<const TokenId> ids, std::string& out) const {
    CORVANE_TRY(tokenizer_.decode_into(ids, out));
    return {};
}

EngineResult<std::vector<TokenId>> TokenizerView::encode(std::string_view) const {
    return fail("the tokenizer cannot encode text");
}

EngineResult<std::vector<TokenId>> ModelTokenizerView::encode(std::string_view text) const {
    return CORVANE_TRY(tokenizer_.encode(text));
}

Result<grammar::ByteTokenTable> ModelTokenizerView::byte_token_table() const {
    auto table = text::build_token_byte_table(tokenizer_);
    grammar::ByteTokenTable out;
    out.tokens.reserve(table.tokens.size());
    // The built table is local and dropped afterwards, so each token's bytes are moved rather than
    // copied; out.tokens keeps the same order, so a token id indexes both tables alike.
    for (auto& token : table.tokens) out.tokens.push_back({std::move(token.bytes), token.special});
    out.eos_token_id = table.eos_token_id;
    return out;
}

}  // namespace corvane::engine
