#pragma once
// The per-request chain of logits processors: applied in place, in chain order, to every row of
// next-token logits before a token is selected.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/request.hpp"
#include "engine/stop_search.hpp"
#include "engine/tokenizer_view.hpp"
#include "grammar/token_env.hpp"

namespace corvane::engine {

// What a processor sees of the sequence at one step. The views borrow the caller's buffers for
// the duration of one call.
struct SequenceContext {
    std::span<const TokenId> context_tokens;  // everything the session holds for the sequence
    std::span<const TokenId> generated_ids;   // this request's generated tokens
    std::string_view generated_text;          // their pieces, each decoded alone, concatenated
    std::uint64_t step = 0;                   // commits completed before the current token
    // While matching stops: the text's length before the newest commit (text before it was
    // searched already).
    std::size_t new_text_from = 0;
};

class LogitsProcessor {
  public:
    virtual ~LogitsProcessor() = default;
    // Changes the row in place.
    virtual void apply(std::span<float> logits, const SequenceContext& context) = 0;
    virtual std::string_view name() const = 0;
    // The stop entry that the newest commit completed, with where the text ends.
    virtual std::optional<StopMatch> stop_match(const SequenceContext& context) const;
    // Why the last apply left no token to select (only a constraint can); null otherwise.
    virtual const EngineError* failure() const { return nullptr; }
};

using LogitsProcessorChain = std::vector<std::unique_ptr<LogitsProcessor>>;

// The chain for the options, in the fixed processor order. A constraint needs the tokenizer.
// The model's grammar token environments may be kept in `cache` across requests.
EngineResult<LogitsProcessorChain> build_logits_processors(const GenerateOptions& options,
                                                           const TokenizerView* tokenizer,
                                                           grammar::TokenEnvCache* cache = nullptr);

// Appends the entry unless an equal one (same variant, identical content) is already listed.
void push_unique_stop_sequence(std::vector<StopSequence>& stop, StopSequence entry);

// Applies every processor of the chain, in order; stops at a processor that left no token to select,
// with its failure.
EngineResult<void> apply_chain(LogitsProcessorChain& chain, std::span<float> logits, const SequenceContext& context);
// The first stop match that a processor of the chain reports, in chain order.
std::optional<StopMatch> chain_stop_match(const LogitsProcessorChain& chain, const SequenceContext& context);

}  // namespace corvane::engine
