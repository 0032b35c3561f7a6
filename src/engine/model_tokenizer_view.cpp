#include "engine/model_tokenizer_view.hpp"

namespace corvane::engine {

EngineResult<std::string> ModelTokenizerView::decode(std::span<const TokenId> ids) const {
    auto text = tokenizer_.decode(ids);
    if (!text) return std::unexpected(EngineError(text.error().to_string()));
    return std::move(*text);
}

}  // namespace corvane::engine
