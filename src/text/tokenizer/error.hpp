#pragma once
// Failures of the tokenizer component, as values.
#include <expected>
#include <string>

namespace corvane::text {

// Internal results carry a plain message; the public operations wrap it in TokenizerError.
template <typename T>
using Expected = std::expected<T, std::string>;

struct TokenizerError {
    enum class Kind { Tokenizer, Io, InvalidArgument };
    Kind kind = Kind::Tokenizer;
    std::string message;

    // "Tokenizer error: …", "IO error: …" or "Invalid argument: …".
    std::string to_string() const;
};

template <typename T>
using TokenizerResult = std::expected<T, TokenizerError>;

}  // namespace corvane::text
