#pragma once
// A JSON-schema, regular-expression or Lark constraint compiled by the llguidance library.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "grammar/constraint.hpp"
#include "grammar/token_env.hpp"

struct LlgMatcher;

namespace corvane::grammar {

enum class GrammarKind { JsonSchema, Regex, Lark };

// "json_schema_constraint", "regex_constraint" or "lark_constraint".
std::string_view constraint_name(GrammarKind kind);

class GrammarConstraint final : public TokenConstraint {
  public:
    // Compiles `text` over `env`; fails with the library's message.
    static Result<std::unique_ptr<GrammarConstraint>> compile(GrammarKind kind, std::string_view text,
                                                              std::shared_ptr<const TokenEnv> env);
    // Over the model tokenizer's byte table, with the vocabulary size of the token-text table. With a
    // cache, the environment is taken from it (or built and kept there).
    static Result<std::unique_ptr<GrammarConstraint>> from_tokenizer(GrammarKind kind, std::string_view text,
                                                                     const ByteTokenTable& table,
                                                                     std::size_t table_size,
                                                                     std::optional<std::uint32_t> eos_token_id,
                                                                     TokenEnvCache* cache = nullptr);
    // Over the decoded token texts.
    static Result<std::unique_ptr<GrammarConstraint>> from_decoded_vocab(GrammarKind kind, std::string_view text,
                                                                         const TokenTextTable& token_texts,
                                                                         std::optional<std::uint32_t> eos_token_id,
                                                                         TokenEnvCache* cache = nullptr);

    ~GrammarConstraint() override;

    std::string_view name() const override { return constraint_name(kind_); }
    GrammarKind kind() const { return kind_; }

    // Commits the generated ids the matcher has not seen, then keeps only what may follow; fails
    // when nothing may (a blocked step, a completed grammar without end-of-sequence, an empty set).
    Result<void> mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                             std::span<float> logits) override;

    // The matcher's answer for the next token.
    enum class StepKind {
        Allowed,   // `allowed` holds one bit per id of the token environment
        Complete,  // the grammar is complete: only end-of-sequence may follow
        Blocked,   // rewound ids, a refused id or a library failure: nothing may follow
    };
    struct Step {
        StepKind kind;
        std::span<const std::uint32_t> allowed;  // valid until the next call
        std::size_t set_size;
        std::optional<Error> failure;  // Blocked: why
    };
    // mask_logits without the row: commits the new ids and computes the step.
    Step advance(std::span<const std::uint32_t> generated_ids);

    std::uint64_t consumed() const;
    const TokenEnv& env() const { return *env_; }

  private:
    GrammarConstraint(GrammarKind kind, std::shared_ptr<const TokenEnv> env, LlgMatcher* matcher);
    Step advance_locked(std::span<const std::uint32_t> generated_ids);
    Step blocked(Error why);

    const GrammarKind kind_;
    const std::shared_ptr<const TokenEnv> env_;
    mutable std::mutex mutex_;  // guards the matcher, consumed_ and mask_
    LlgMatcher* matcher_;
    std::uint64_t consumed_ = 0;
    std::vector<std::uint32_t> mask_;
};

// Whether the grammar library accepts `text` as a grammar of `kind` (schema references, Lark
// syntax, regular expressions), checked over a byte vocabulary; fails with the library's message.
Result<void> validate_grammar(GrammarKind kind, std::string_view text);

// The model tokenizer's environment first; when it fails, the decoded token texts. When both fail the
// error names both, with the fallback's failure as its cause.
Result<std::unique_ptr<GrammarConstraint>> build_grammar_constraint(GrammarKind kind, std::string_view text,
                                                                    const Result<ByteTokenTable>& tokenizer_table,
                                                                    const TokenTextTable& token_texts,
                                                                    std::optional<std::uint32_t> eos_token_id,
                                                                    TokenEnvCache* cache = nullptr);

}  // namespace corvane::grammar
