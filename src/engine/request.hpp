#pragma once
// Generation requests and results: what a caller hands the engine, what it gets back and what
// it is streamed while the generation runs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "metadata/values.hpp"

namespace corvane::engine {

using TokenId = std::uint32_t;

// A stop entry: text found byte-wise anywhere in the generated text (the text then ends where it
// begins), or ids matched against the end of the generated ids.
struct StopSequence {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Tokens {
        std::vector<TokenId> ids;
        bool operator==(const Tokens&) const = default;
    };
    std::variant<Text, Tokens> value;

    static StopSequence text(std::string text) { return {Text{std::move(text)}}; }
    static StopSequence tokens(std::vector<TokenId> ids) { return {Tokens{std::move(ids)}}; }
    bool operator==(const StopSequence&) const = default;
};

enum class GrammarKind : std::uint8_t { JsonSchema, Regex, Lark };

struct OutputConstraint {
    struct Json {
        bool object_only = false;  // one JSON object rather than any value
        bool operator==(const Json&) const = default;
    };
    struct Grammar {
        GrammarKind kind;
        std::string text;
        bool operator==(const Grammar&) const = default;
    };
    std::variant<Json, Grammar> value;

    static OutputConstraint json() { return {Json{}}; }
    static OutputConstraint json_object() { return {Json{true}}; }
    static OutputConstraint json_schema(std::string text) {
        return {Grammar{GrammarKind::JsonSchema, std::move(text)}};
    }
    static OutputConstraint regex(std::string text) { return {Grammar{GrammarKind::Regex, std::move(text)}}; }
    static OutputConstraint lark(std::string text) { return {Grammar{GrammarKind::Lark, std::move(text)}}; }
    bool is_json() const { return std::holds_alternative<Json>(value); }
    bool operator==(const OutputConstraint&) const = default;
};

struct MtpSpeculationSpec {
    std::string head_model;
    std::string target_hidden_output;
    std::string embedding_weights;
    std::string lm_head_weights;
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_speculative_tokens = 0;
    bool option = false;
    bool operator==(const MtpSpeculationSpec&) const = default;
};

struct Eagle3SpeculationSpec {
    std::string head_model;
    std::vector<std::string> target_hidden_outputs;  // low, middle, high
    std::string embedding_weights;
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t num_speculative_tokens = 0;
    bool option = false;
    bool operator==(const Eagle3SpeculationSpec&) const = default;
};

struct SharedKvGroup {
    std::string name;
    std::vector<std::uint64_t> target_layers;
    bool operator==(const SharedKvGroup&) const = default;
};

struct SharedKvSpeculationSpec {
    std::string model;
    std::string target_hidden_output;
    std::string input_embedding;
    std::vector<SharedKvGroup> shared_kv;
    std::uint64_t backbone_hidden_size = 0;
    std::uint64_t vocab_size = 0;
    std::uint64_t num_speculative_tokens = 0;
    bool operator==(const SharedKvSpeculationSpec&) const = default;
};

struct SpeculationMethod {
    struct Off {
        bool operator==(const Off&) const = default;
    };
    struct DraftModel {
        bool operator==(const DraftModel&) const = default;
    };
    struct PromptLookup {
        std::uint64_t ngram = 0;
        std::uint64_t max_tokens = 0;
        bool operator==(const PromptLookup&) const = default;
    };
    std::variant<Off, DraftModel, PromptLookup, MtpSpeculationSpec, Eagle3SpeculationSpec, SharedKvSpeculationSpec>
        value;
    bool operator==(const SpeculationMethod&) const = default;
};

// The engine's resolved MTP proposer: what the head needs beyond the request's MtpSpeculationSpec.
using metadata::MtpHiddenLayout;
using metadata::MtpKvMode;
struct MtpWeightSource {
    struct File {
        std::filesystem::path path;
        bool operator==(const File&) const = default;
    };
    struct Initializer {
        std::string name;
        bool operator==(const Initializer&) const = default;
    };
    std::variant<File, Initializer> value;
    bool empty() const;
    bool operator==(const MtpWeightSource&) const = default;
};
struct MtpHeadSpec {
    MtpSpeculationSpec spec;
    std::string mtp_hidden_output;
    std::optional<std::string> mtp_state_output;
    std::uint64_t hc_mult = 1;
    MtpHiddenLayout target_hidden_layout = MtpHiddenLayout::Bsh;
    MtpKvMode kv_mode = MtpKvMode::ProposalLocal;
    MtpWeightSource embedding;
    MtpWeightSource lm_head;
    bool operator==(const MtpHeadSpec&) const = default;
};

struct GenerateOptions {
    std::uint64_t max_new_tokens = 1;
    float temperature = 1.0F;
    float top_p = 1.0F;
    std::uint64_t top_k = 0;
    float min_p = 0.0F;
    float repetition_penalty = 1.0F;
    std::optional<std::uint64_t> repetition_window;
    float frequency_penalty = 0.0F;
    float presence_penalty = 0.0F;
    bool greedy = false;
    bool stop_on_eos = true;
    std::optional<TokenId> eos_token_id;
    std::optional<std::uint64_t> seed;
    std::vector<StopSequence> stop;
    std::optional<std::uint64_t> max_context;
    std::optional<std::uint64_t> num_speculative_tokens;
    std::optional<SpeculationMethod> speculation;
    std::optional<OutputConstraint> output_constraint;
    bool logprobs = false;
    std::uint64_t top_logprobs = 0;

    // The first failing rule's error, or nothing. Reads the options only.
    EngineResult<void> validate() const;
    // Greedy selection: the greedy flag, or a temperature of either zero.
    bool selects_greedily() const { return greedy || temperature == 0.0F; }
    bool json_constrained() const { return output_constraint && output_constraint->is_json(); }
};

struct PromptInput {
    std::variant<std::string, std::vector<TokenId>> value;
    static PromptInput text(std::string_view text) { return {std::string(text)}; }
    static PromptInput tokens(std::vector<TokenId> ids) { return {std::move(ids)}; }
};

struct GenerationRequest {
    PromptInput prompt;
    GenerateOptions options;
    // In a persistent session: the prompt is the session's whole context again (a conversation
    // rendered from its start), not the next turn's tokens. The session keeps the tokens it shares
    // with the prompt, rewinds past the first difference and feeds the rest. Elsewhere ignored.
    bool prompt_is_whole_context = false;
};

struct FinishReason {
    struct Length {
        bool operator==(const Length&) const = default;
    };
    struct Eos {
        bool operator==(const Eos&) const = default;
    };
    struct StopSequence {
        std::uint64_t index;
        bool operator==(const StopSequence&) const = default;
    };
    struct ContextLimit {
        bool operator==(const ContextLimit&) const = default;
    };
    std::variant<Length, Eos, StopSequence, ContextLimit> value;

    static FinishReason length() { return {Length{}}; }
    static FinishReason eos() { return {Eos{}}; }
    static FinishReason stop_sequence(std::uint64_t index) { return {StopSequence{index}}; }
    static FinishReason context_limit() { return {ContextLimit{}}; }
    bool operator==(const FinishReason&) const = default;
};

struct TokenLogprobs {
    std::vector<std::pair<TokenId, float>> top;  // highest first
    TokenId token = 0;
    float logprob = 0.0F;
    bool operator==(const TokenLogprobs&) const = default;
};

class TokenizerView;

struct GenerationOutput {
    // The output of a finished generation: the ids decoded as one sequence, special tokens skipped.
    static EngineResult<GenerationOutput> from_tokens(const TokenizerView& tokenizer,
                                                      std::span<const TokenId> generated_ids, FinishReason reason,
                                                      std::uint64_t cached_tokens,
                                                      const std::optional<std::vector<TokenLogprobs>>& logprobs);

    FinishReason finish_reason;
    std::string text;
    std::vector<TokenId> token_ids;
    std::optional<std::vector<TokenLogprobs>> logprobs;
    std::uint64_t cached_tokens = 0;
};

struct TokenPiece {
    std::optional<FinishReason> finish_reason;
    std::string_view text;
    TokenId token_id = 0;
};

// A piece that owns its text, for queues and channels that outlive the commit.
struct OwnedTokenPiece {
    std::optional<FinishReason> finish_reason;
    std::string text;
    TokenId token_id = 0;

    static OwnedTokenPiece from(const TokenPiece& piece) {
        return {piece.finish_reason, std::string(piece.text), piece.token_id};
    }
};

// Called once per committed token; an error ends the generation at once.
using TokenSink = std::function<EngineResult<void>(const TokenPiece&)>;

EngineResult<void> validate_mtp_spec_fields(const MtpSpeculationSpec& spec);
EngineResult<void> validate_eagle3_spec(const Eagle3SpeculationSpec& spec);
EngineResult<void> validate_shared_kv_spec(const SharedKvSpeculationSpec& spec);
EngineResult<void> validate_mtp_proposer_spec(const MtpHeadSpec& spec);

}  // namespace corvane::engine
