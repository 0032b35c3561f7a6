#pragma once
// Token environments handed to the grammar library: which bytes each vocabulary id stands for.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct LlgTokenizer;

namespace corvane::grammar {

// Entry i: the text of id i decoded alone with special tokens skipped; nullopt when decoding failed.
using TokenTextTable = std::vector<std::optional<std::string>>;

// Decodes every id below `size` (the largest vocabulary id plus one; at least 1) alone, special tokens
// skipped, into a token-text table.
TokenTextTable build_token_text_table(std::size_t size,
                                      const std::function<std::optional<std::string>(std::uint32_t)>& decode);

// The byte-level token table of a model tokenizer, as its tokenizer engine derives it from tokenizer.json.
struct ByteTokenTable {
    struct Token {
        std::string bytes;     // raw bytes of the token; for a special token, its content text
        bool special = false;  // added special token: the library only matches it by name
    };
    std::vector<Token> tokens;                  // indexed by id
    std::optional<std::uint32_t> eos_token_id;  // the tokenizer's own end-of-sequence id, if it has one
};

// One token environment (the library's tokenizer object); shared by the constraints compiled over it.
// The library tokenises greedily over its trie: it only needs that for prompts and forced tokens,
// neither of which we hand it.
class TokenEnv {
  public:
    // From the model tokenizer's byte table, padded with empty entries to `vocab_size`; `eos_token_id`
    // overrides the table's own end-of-sequence id.
    static Result<std::shared_ptr<const TokenEnv>> from_byte_table(const ByteTokenTable& table, std::size_t vocab_size,
                                                                   std::optional<std::uint32_t> eos_token_id);
    // From decoded token texts: entry i holds the bytes of text i (none when absent), the
    // end-of-sequence entry holds 0xFF "<eos>".
    static Result<std::shared_ptr<const TokenEnv>> from_decoded_texts(const TokenTextTable& token_texts,
                                                                      std::optional<std::uint32_t> eos_token_id);

    ~TokenEnv();
    TokenEnv(const TokenEnv&) = delete;
    TokenEnv& operator=(const TokenEnv&) = delete;

    const LlgTokenizer* handle() const { return tokenizer_; }
    std::size_t vocab_size() const { return vocab_size_; }

  private:
    struct Spec;
    TokenEnv() = default;
    static Result<std::shared_ptr<const TokenEnv>> create(const Spec& spec);

    LlgTokenizer* tokenizer_ = nullptr;
    std::size_t vocab_size_ = 0;
};

// The token environments of one model tokenizer, kept across requests: building one over a large
// vocabulary takes a good part of a second. Keyed by form, size and end-of-sequence id; failures
// are not kept. Thread-safe.
class TokenEnvCache {
  public:
    Result<std::shared_ptr<const TokenEnv>> from_byte_table(const ByteTokenTable& table, std::size_t vocab_size,
                                                            std::optional<std::uint32_t> eos_token_id);
    Result<std::shared_ptr<const TokenEnv>> from_decoded_texts(const TokenTextTable& token_texts,
                                                               std::optional<std::uint32_t> eos_token_id);

  private:
    struct Key {
        bool decoded;
        std::size_t size;
        std::optional<std::uint32_t> eos;
        bool operator==(const Key&) const = default;
    };
    template <typename Build>
    Result<std::shared_ptr<const TokenEnv>> get(const Key& key, Build&& build);

    std::mutex mutex_;
    std::vector<std::pair<Key, std::shared_ptr<const TokenEnv>>> entries_;
};

}  // namespace corvane::grammar
