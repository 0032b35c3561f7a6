#pragma once
// Engine: one loaded single-model directory, ready to generate. Used by one thread at a time.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "decode/draft.hpp"
#include "decode/engine_session.hpp"
#include "engine/connector_bridge.hpp"
#include "engine/decode_loop.hpp"
#include "engine/embedding.hpp"
#include "engine/engine_config.hpp"
#include "engine/entry/fim.hpp"
#include "engine/kv_bridge.hpp"
#include "engine/logits_processor.hpp"
#include "engine/model_files.hpp"
#include "engine/model_tokenizer_view.hpp"
#include "engine/request.hpp"
#include "engine/speculation_counters.hpp"
#include "kv/admission.hpp"
#include "kv/governor.hpp"
#include "kv/paged_cache.hpp"
#include "kv/prefix_cache.hpp"
#include "metadata/document.hpp"
#include "metadata/speculator.hpp"
#include "ort/environment.hpp"
#include "ort/session.hpp"
#include "speculative/backoff.hpp"
#include "speculative/eagle3.hpp"
#include "speculative/mtp.hpp"
#include "speculative/shared_kv.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::engine {

class ContinuousBatcher;

struct DraftModel {
    ModelFiles model_files;
    std::unique_ptr<ort::OrtSession> session;
    decode::KvBindingPlan kv_plan;
    std::optional<KvBridge> kv_bridge;
    std::unique_ptr<kv::PagedKvCache> paged_kv;
    std::uint64_t id_limit = 0;  // proposals at or above it are ids the model cannot take
};

// One persistent session: the sequence on the model's decoder and, with a draft model, the draft's.
struct SessionRecord {
    decode::DecodeSequence seq;
    std::optional<decode::DraftSlot> draft;
};

// The loaded MTP head: its session (shared with every proposer built over it), how the head is
// built, and the target weights it drafts with.
struct MtpSetup {
    MtpHeadSpec spec;
    std::shared_ptr<const ort::OrtSession> session;
    speculative::MtpHeadConfig head_config;
    speculative::MtpTargetWeights weights;
};

struct Eagle3Setup {
    Eagle3SpeculationSpec spec;
    std::shared_ptr<const ort::OrtSession> session;
    speculative::Eagle3HeadInfo io;
    // Read-only; every cycle's proposer shares it.
    std::shared_ptr<const speculative::EmbeddingMatrix> embedding;
    bool stateless = false;
};

struct SharedKvSetup {
    SharedKvSpeculationSpec spec;
    std::shared_ptr<const ort::OrtSession> session;
    speculative::SharedKvProposerLayout io;
    std::shared_ptr<const speculative::EmbeddingMatrix> embedding;
};

// The default method with the head it needs, loaded and checked against the decoder.
struct SpeculationSetup {
    SpeculationMethod method{SpeculationMethod::Off{}};
    std::optional<MtpSetup> mtp;
    std::optional<Eagle3Setup> eagle3;
    std::optional<SharedKvSetup> shared_kv;
};

// The MTP proposer of a request-level spec: both weights from its files.
MtpHeadSpec mtp_proposer_from_spec(const MtpSpeculationSpec& spec);
// The MTP proposer of the metadata's speculator section: both weights are target initializers.
MtpHeadSpec mtp_proposer_from_metadata(const metadata::MtpProposerSpec& spec, std::uint64_t vocab_size);
// Where a head's model is opened: the engine's environment and a copy of its session options.
struct HeadLoader {
    const ort::OrtEnvironment& env;
    const ort::SessionOptions& options;
    std::filesystem::path decoder_model;  // the target model file, for target initializers
};
// The engine's default speculation method for the configured one, with its head loaded and checked
// against the decoder's outputs.
Result<SpeculationSetup> resolve_speculation(const SpeculationMethod& configured, bool has_draft,
                                             const metadata::InferenceMetadata& md, const std::filesystem::path& dir,
                                             const ort::OrtSession& decoder, const HeadLoader& loader);

// A draft model proposes ids of its own tokenizer: they must stand for the same tokens in the
// model's. Fails naming how the two vocabularies differ.
Result<void> check_draft_vocabulary(const text::Tokenizer& model, const text::Tokenizer& draft);
// The ids the model can take: the width of its logits output when the graph fixes it (a padded
// width covers ids past the tokenizer's), else the tokenizer's vocabulary.
std::uint64_t draft_id_limit(const ort::OrtSession& decoder, const text::Tokenizer& tokenizer);

// A weight file as consecutive little-endian 32-bit floats.
Result<std::vector<float>> read_f32_weights(const std::filesystem::path& path);

// How many prompts are remembered for the reuse count of sessions that cannot attach cached KV.
inline constexpr std::size_t kRememberedPromptLimit = 64;

class Engine {
  public:
    static Result<std::unique_ptr<Engine>> load(const std::filesystem::path& dir, EngineConfig config);
    static Result<std::unique_ptr<Engine>> build(const std::filesystem::path& dir, EngineConfig config,
                                                 const ort::SessionOptions& options);

    EngineResult<GenerationOutput> generate(const GenerationRequest& request);
    EngineResult<GenerationOutput> generate_streaming(const GenerationRequest& request, const TokenSink* sink);
    EngineResult<GenerationOutput> generate_in_session(std::uint64_t session, const GenerationRequest& request,
                                                       const TokenSink* sink);
    EngineResult<std::uint64_t> create_session();
    EngineResult<void> close_session(std::uint64_t session);
    EngineResult<std::uint64_t> session_token_count(std::uint64_t session) const;

    // The batcher of one batch episode over max_batch rows, or why this decoder cannot batch.
    EngineResult<std::unique_ptr<ContinuousBatcher>> create_continuous_batcher(std::uint64_t max_batch) const;

    std::expected<kv::ResourceSnapshot, VramLimitError> set_vram_limit(std::uint64_t bytes);
    kv::ResourceSnapshot resource_snapshot() const { return governor_->snapshot(); }

    EngineResult<std::vector<float>> embed(std::span<const TokenId> ids, const EmbeddingOptions& options);

    // Whether a request would run speculatively (never without a loaded head or draft).
    bool can_speculate(const GenerateOptions& options) const;
    // A proposer over the loaded head of an MTP, EAGLE-3 or shared-KV method: built per generation
    // (MTP) or per cycle (EAGLE-3, shared-KV) by the speculative driver.
    EngineResult<std::unique_ptr<speculative::Proposer>> create_head_proposer(const SpeculationMethod& method) const;
    // The context limit of a generation with these options.
    std::optional<std::uint64_t> context_limit(const GenerateOptions& options) const;
    // The longest sequence the model takes: its declared maximum length (the metadata document's, or
    // the one synthesised for a GenAI package), else what the decoder's position tables hold; none
    // when nothing tells.
    std::optional<std::uint64_t> model_context_length() const {
        return declared_max_sequence_length_ ? declared_max_sequence_length_ : graph_position_limit_;
    }

    const ModelFiles& model_files() const { return model_files_; }
    const metadata::InferenceMetadata& metadata() const { return metadata_; }
    const decode::KvBindingPlan& kv_plan() const { return kv_plan_; }
    const text::ModelTokenizer& tokenizer() const { return *tokenizer_; }
    const TokenizerView& tokenizer_view() const { return *tokenizer_view_; }
    const std::optional<FimTokens>& fim_tokens() const { return fim_tokens_; }
    const std::optional<KvBridge>& kv_bridge() const { return kv_bridge_; }
    const kv::PagedKvCache& paged_kv() const { return *paged_kv_; }
    const kv::AdmissionQueue& admission() const { return *admission_; }
    const ConnectorBridge& connector() const { return *connector_; }
    const SpeculationMethod& speculation() const { return speculation_; }
    const ort::OrtSession& decoder() const { return *decoder_; }
    const DraftModel* draft() const { return draft_ ? &*draft_ : nullptr; }
    const MtpSetup* mtp() const { return mtp_ ? &*mtp_ : nullptr; }
    const Eagle3Setup* eagle3() const { return eagle3_ ? &*eagle3_ : nullptr; }
    const SharedKvSetup* shared_kv() const { return shared_kv_ ? &*shared_kv_ : nullptr; }
    const std::deque<std::vector<TokenId>>& remembered_prompts() const { return remembered_prompts_; }
    std::uint64_t num_speculative_tokens() const { return num_speculative_tokens_; }
    // What speculative decoding did during the latest per-request generation.
    const SpeculationCounters& speculation_counters() const { return speculation_counters_; }
    // What the draft model's proposals and their verification cost, measured by earlier
    // generations; costs set here with `pinned` are used as given (tests decide with them).
    const speculative::SpeculationCosts& draft_costs() const { return draft_costs_; }
    void set_draft_costs(const speculative::SpeculationCosts& costs) { draft_costs_ = costs; }
    // Prompt tokens per pass of a continuous batch's prefill.
    std::uint64_t prefill_chunk_tokens() const { return prefill_chunk_tokens_; }
    EngineDecodeBackend decode_backend() const { return decode_backend_; }

  private:
    Engine() = default;

    // The phases of build, in order.
    Result<void> open_decoder(const std::filesystem::path& dir, const EngineConfig& config,
                              const ort::SessionOptions& options);
    Result<void> read_model_facts();
    Result<void> load_tokenizer_and_budget(const EngineConfig& config);
    Result<void> load_draft_model(const EngineConfig& config, const ort::SessionOptions& options);

    EngineResult<GenerationOutput> run_session_generate(std::uint64_t session, const GenerationRequest& request,
                                                        const TokenSink* sink);
    EngineResult<GenerationOutput> run_speculative(std::uint64_t session, SessionRecord& record,
                                                   const GenerateOptions& options, LogitsProcessorChain& chain,
                                                   std::optional<std::uint64_t> limit, DecodeLoopState& state,
                                                   const TokenSink* sink);
    // The decode session of a new persistent session (or of one that starts over).
    EngineResult<decode::EngineDecodeSession> new_decode_session() const;
    // A whole-context prompt in a persistent session: keeps the history it shares with the prompt,
    // rewinds the KV past it, and returns how many prompt tokens the history now holds.
    EngineResult<std::uint64_t> realign_session(std::uint64_t session, decode::DecodeSequence& seq,
                                                std::span<const TokenId> prompt);
    EngineResult<std::uint64_t> reuse_cached_prefix(std::uint64_t session, decode::DecodeSequence& seq,
                                                    std::span<const TokenId> prompt);
    EngineResult<void> catch_up_session_kv(std::uint64_t session, decode::DecodeSequence& seq);
    EngineResult<void> export_session_kv(std::uint64_t session, decode::DecodeSequence& seq, std::uint64_t prompt);
    EngineResult<void> insert_prefix_pages(std::uint64_t session, std::span<const TokenId> ids);
    void remember_prompt(std::span<const TokenId> ids);
    bool needs_engine_managed_sessions() const;
    bool connector_eligible(const decode::DecodeSequence& seq) const;
    EngineResult<std::uint64_t> attach_cached_prefix(std::uint64_t session, decode::DecodeSequence& seq,
                                                     std::span<const TokenId> prompt);
    EngineResult<std::uint64_t> extend_from_connector(decode::DecodeSequence& seq, std::span<const TokenId> prompt,
                                                      std::uint64_t reused);
    std::uint64_t fixed_state_budget() const;

    ModelFiles model_files_;
    EngineDecodeBackend decode_backend_ = EngineDecodeBackend::Ort;
    std::unique_ptr<ort::OrtEnvironment> ort_env_;
    std::unique_ptr<ort::OrtSession> decoder_;
    metadata::InferenceMetadata metadata_;
    decode::KvBindingPlan kv_plan_;
    // model.max_sequence_length as the metadata declares it, before CORVANE_KV_MAX_LEN lowers it.
    std::optional<std::uint64_t> declared_max_sequence_length_;
    // Rows of the decoder's position tables, read from the graph when no length is declared.
    std::optional<std::uint64_t> graph_position_limit_;
    std::unique_ptr<text::ModelTokenizer> tokenizer_;
    std::unique_ptr<ModelTokenizerView> tokenizer_view_;
    std::optional<FimTokens> fim_tokens_;
    std::optional<KvBridge> kv_bridge_;
    std::unique_ptr<kv::ResourceGovernor> governor_;
    bool allow_runtime_override_ = false;
    std::unique_ptr<kv::AdmissionQueue> admission_;
    std::optional<DraftModel> draft_;
    std::unique_ptr<kv::PagedKvCache> paged_kv_;
    SpeculationMethod speculation_{SpeculationMethod::Off{}};
    std::optional<MtpSetup> mtp_;
    std::optional<Eagle3Setup> eagle3_;
    std::optional<SharedKvSetup> shared_kv_;
    std::unique_ptr<ConnectorBridge> connector_;
    kv::PrefixCache prefix_cache_;
    std::unordered_map<std::uint64_t, SessionRecord> sessions_;
    std::uint64_t num_speculative_tokens_ = 1;
    std::uint64_t prefill_chunk_tokens_ = 256;
    SpeculationCounters speculation_counters_;
    speculative::SpeculationCosts draft_costs_;
    std::deque<std::vector<TokenId>> remembered_prompts_;
};

}  // namespace corvane::engine
