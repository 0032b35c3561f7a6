#pragma once
// A tokenizer read from a tokenizer.json file: normalizer, pre-tokenizer, vocabulary model,
// added and special tokens, post-processor and decoder. Immutable after loading; copies share it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer/error.hpp"

namespace corvane::text {

struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    bool special = false;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

class Tokenizer {
  public:
    static TokenizerResult<Tokenizer> from_file(const std::filesystem::path& path);
    static TokenizerResult<Tokenizer> from_json(std::string_view json);

    // Token ids of `text` (valid UTF-8); with add_special_tokens the post-processor adds its tokens.
    TokenizerResult<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
    // Same, appending to `ids`.
    TokenizerResult<void> encode_into(std::string_view text, bool add_special_tokens,
                                      std::vector<std::uint32_t>& ids) const;
    // Text of `ids`; unknown ids are left out, and special tokens too with skip_special_tokens.
    TokenizerResult<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;
    // Same, into `out`, which keeps its capacity; meant for short runs of ids decoded again and again
    // (its per-thread token scratch keeps its capacity too).
    TokenizerResult<void> decode_into(std::span<const std::uint32_t> ids, bool skip_special_tokens,
                                      std::string& out) const;

    // Exactly one vocabulary entry, added tokens included.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(std::uint32_t id) const;
    // Largest id of the vocabulary, added tokens included, plus one.
    std::size_t vocab_size() const;
    bool is_special(std::uint32_t id) const;
    const std::vector<AddedToken>& added_tokens() const;

    // How model tokens spell bytes, for the raw-bytes table.
    enum class TokenSpelling { Plain, ByteLevel, SentencePiece, WordPiece };
    TokenSpelling token_spelling() const;

    struct Impl;

  private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    // from_json and from_file without the out-of-memory guard: `input` is the text or a stream.
    template <typename Input>
    static TokenizerResult<Tokenizer> parse(Input& input);
    std::shared_ptr<const Impl> impl_;
};

}  // namespace corvane::text
