#pragma once
// SentencePiece's precompiled character map normalizer.
#include <memory>
#include <string_view>

#include "text/tokenizer/components.hpp"

namespace corvane::text {

// `charsmap` is the base64 text of the compiled map; an empty map normalizes nothing.
Expected<std::unique_ptr<Normalizer>> make_precompiled_normalizer(std::string_view charsmap);

}  // namespace corvane::text
