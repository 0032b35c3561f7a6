#pragma once
// The pipeline stages of a tokenizer.json: normalizers, pre-tokenizers, post-processors and decoders.
// Each is built from its JSON object; a type that is not supported is a load error naming it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/tokenizer/error.hpp"
#include "text/tokenizer/pieces.hpp"

namespace corvane::text {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    virtual void pre_tokenize(PieceList& pieces) const = 0;
};

class TokenLookup;

class PostProcessor {
  public:
    virtual ~PostProcessor() = default;
    // Adds the special tokens of a single sequence around `ids`.
    virtual void process(std::vector<std::uint32_t>& ids) const = 0;
    // How many ids process() adds.
    virtual std::size_t added_count() const = 0;
};

class Decoder {
  public:
    virtual ~Decoder() = default;
    virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

class Regex;
// A {"String": …} or {"Regex": …} pattern object.
Expected<Regex> make_pattern(const nlohmann::json& pattern);

// A null JSON value gives a null pointer.
Expected<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& j);
Expected<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& j);
Expected<std::unique_ptr<PostProcessor>> make_post_processor(const nlohmann::json& j);
Expected<std::unique_ptr<Decoder>> make_decoder(const nlohmann::json& j);

// The byte of a "<0xNN>" token, or -1.
int parse_byte_token(std::string_view token);

// GPT-2's reversible map from bytes to printable characters, and back.
struct ByteLevelAlphabet {
    char32_t byte_to_char[256];
    // UTF-8 of each byte's character.
    std::string byte_to_utf8[256];
    static const ByteLevelAlphabet& get();
    // The byte a character stands for, or -1.
    int char_to_byte(char32_t c) const { return c < 0x144 ? char_to_byte_[c] : -1; }

  private:
    ByteLevelAlphabet();
    short char_to_byte_[0x144];
};

}  // namespace corvane::text
