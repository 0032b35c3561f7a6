#pragma once
// What the API needs of a model's tokenizer: encoding prompts, decoding tokens for
// log-probabilities, and the ids of end-of-sequence tokens. Failures are message texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {
class ModelTokenizer;
}

namespace corvane::api {

template <typename T>
using TextResult = std::expected<T, std::string>;

class ApiTokenizer {
  public:
    virtual ~ApiTokenizer() = default;
    // Failure: "Failed to tokenize prompt: {}".
    virtual TextResult<std::vector<std::uint32_t>> encode(std::string_view text) const = 0;
    // Special tokens skipped.
    virtual TextResult<std::string> decode(std::span<const std::uint32_t> ids) const = 0;
    virtual std::vector<std::uint32_t> eos_token_ids() const = 0;
    virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
    // The tokenizer's own string for an id: added tokens first, then the model vocabulary.
    virtual std::optional<std::string> token_string(std::uint32_t id) const = 0;
};

// Over a loaded model tokenizer, which must outlive it.
class ModelTokenizerApi final : public ApiTokenizer {
  public:
    explicit ModelTokenizerApi(const text::ModelTokenizer& tokenizer) : tokenizer_(tokenizer) {}
    TextResult<std::vector<std::uint32_t>> encode(std::string_view text) const override;
    TextResult<std::string> decode(std::span<const std::uint32_t> ids) const override;
    std::vector<std::uint32_t> eos_token_ids() const override;
    std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
    std::optional<std::string> token_string(std::uint32_t id) const override;

  private:
    const text::ModelTokenizer& tokenizer_;
};

}  // namespace corvane::api
