#pragma once
// Turns a stream of generated ids into text pieces as soon as they decode to whole characters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text {

class IncrementalDecoder {
  public:
    IncrementalDecoder(const Tokenizer& tokenizer, bool skip_special_tokens)
        : tokenizer_(&tokenizer), skip_special_(skip_special_tokens) {}

    // Adds one id; returns the new text it completes, or none while the text so far ends inside
    // a character (or adds nothing).
    TokenizerResult<std::optional<std::string>> step(std::uint32_t id);
    // The text still held back at the end of the stream (an incomplete character decodes to U+FFFD).
    TokenizerResult<std::string> flush();

  private:
    const Tokenizer* tokenizer_;
    bool skip_special_;
    // The ids still needed as context: those of the last emitted piece, then the pending ones.
    std::vector<std::uint32_t> ids_;
    std::string prefix_;  // decoded text of ids_[0, prefix_index_)
    std::size_t prefix_index_ = 0;
};

}  // namespace corvane::text
