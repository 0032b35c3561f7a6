// The pipeline driver thread: blocking receive, one pipeline generation at a time.
#include "server/driver/pipeline_driver.hpp"

#include <set>
#include <pthread.h>

#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "pipeline/pipeline_engine.hpp"
#include "server/driver/batch_delivery.hpp"
#include "server/driver/driver_thread.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {
namespace {

// Owns the pipeline engine and passes each run state and token sink straight to its generate, so
// the driver thread can run a real engine through the PipelineBackend interface.
class EngineBackend final : public PipelineBackend {
  public:
    explicit EngineBackend(std::unique_ptr<pipeline::PipelineEngine> engine) : engine_(std::move(engine)) {}
    Result<engine::GenerationOutput> generate(pipeline::PipelineRunState state,
                                              const engine::TokenSink* sink) override {
        return engine_->generate(std::move(state), sink);
    }

  private:
    std::unique_ptr<pipeline::PipelineEngine> engine_;
};

// Wraps one of the fixed refusal messages in an Error for a command's reply channel.
Error refusal(std::string_view message) { return Error(std::string(message)); }

// Visitor that std::visit applies to one queued DriverCommand. Session, embedding, resource and
// VRAM commands get a refusal on their reply channel. Generate and Fim get a GenerationError
// event. Only PipelineGenerate reaches the backend. It holds the backend by reference and lives
// for one command.
struct PipelineCommandHandler {
    PipelineBackend& backend;

    void operator()(DriverCommand::CreateSession& c) {
        c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused)));
    }
    void operator()(DriverCommand::CloseSession& c) {
        c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused)));
    }
    void operator()(DriverCommand::SessionTokenCount& c) {
        c.reply.send(std::unexpected(refusal(kPipelineSessionsRefused)));
    }
    void operator()(DriverCommand::Embeddings& c) {
        c.reply.send(std::unexpected(refusal(kPipelineEmbeddingsRefused)));
    }
    void operator()(DriverCommand::ResourceStats& c) {
        c.reply.send(std::unexpected(refusal(kPipelineGovernorRefused)));
    }
    void operator()(DriverCommand::SetVramLimit& c) {
        // Index 2 selects the Error alternative of VramLimitAnswer, so the refusal arrives as an
        // engine failure rather than a snapshot or a VramLimitError.
        c.reply.send(VramLimitAnswer(std::in_place_index<2>, refusal(kPipelineGovernorRefused)));
    }
    void operator()(DriverCommand::Generate& c) { refuse(c.events); }
    void operator()(DriverCommand::Fim& c) { refuse(c.events); }

    void operator()(DriverCommand::PipelineGenerate& c) {
        // The request is moved out and the optional emptied, so the command keeps no copy once it
        // is being served.
        auto request = std::move(*c.request);
        c.request.reset();
        // The command has left the queue and is being served, so it no longer counts as waiting.
        core::decrement_saturating(core::metrics().requests_waiting);
        // The record takes over the event sender and the admission permit and holds both for the
        // rest of this call.
        InFlightRequest record(std::move(c.events), std::move(c.permit));
        // Each streamed piece goes through the record. What take_piece returns is what the backend
        // receives back for that piece.
        const engine::TokenSink sink = [&record](const engine::TokenPiece& piece) { return record.take_piece(piece); };
        auto state = inject_pipeline_tensors(std::move(request), std::move(c.images), c.image_summaries);
        // An injection failure goes through the same offer_result path as a generation failure, so
        // the client gets an error and the backend never runs.
        if (!state) {
            offer_result(record, std::unexpected(std::move(state.error())));
            return;
        }
        offer_result(record, backend.generate(std::move(*state), &sink));
    }

    // Answers a generation sent on a route a pipeline model does not serve. The waiting count
    // drops as it would for a served command. The refusal event uses try_send and its result is
    // discarded, so the event is lost if it cannot be sent.
    static void refuse(core::EventSender& events) {
        core::decrement_saturating(core::metrics().requests_waiting);
        (void)events.try_send(core::DriverEvent{core::GenerationError{std::string(kPipelineGenerateRefused)}});
    }
};

// The receiver stays in this frame, and the lambda captures it by reference for
// run_pipeline_driver, which serves from it until it is drained.
void pipeline_thread_main(std::unique_ptr<PipelineBackend> backend, core::Receiver<DriverCommand> commands) {
    run_driver_thread("pipeline", std::move(backend), commands,
                      [&](PipelineBackend& b) { run_pipeline_driver(b, commands); });
}

// Formats a shape for the What/Why/How error messages.
std::string dims_text(const std::vector<std::int64_t>& dims) { return pipeline::shape_text(dims); }

// The element type the data holds; 16-bit data is Float16 or BFloat16, and bytes Uint8 or Bool,
// as the tensor says.
ort::TensorElementType data_type(const media::ImageInputTensor& t) {
    using T = ort::TensorElementType;
    // The data variant's index fixes the element width. For 16-bit data and for byte data, the
    // declared type chooses between the two candidates. For example, 16-bit data declared Int32
    // reads as Float16 and then fails the check in materialize.
    switch (t.data.index()) {
        case 0: return T::Float32;
        case 1: return t.type == T::BFloat16 ? T::BFloat16 : T::Float16;
        case 2: return T::Int64;
        case 3: return T::Int32;
        case 4: return T::Int8;
        default: return t.type == T::Bool ? T::Bool : T::Uint8;
    }
}

// Ranks must be equal, and a negative declared dimension matches any size. For example, declared
// {-1,3,224,224} fits {2,3,224,224}, but it does not fit {2,3,224}.
bool shape_fits(const std::vector<std::int64_t>& expected, const std::vector<std::int64_t>& actual) {
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i] >= 0 && expected[i] != actual[i]) return false;
    return true;
}

// A typed tensor, after its element type and shape are checked against what the endpoint declares.
Result<ort::OrtTensor> materialize(media::ImageInputTensor& t) {
    using T = ort::TensorElementType;
    const auto& name = t.model_input_name;
    // Both the element type held and the shape must agree with the endpoint's declaration before
    // any tensor is built.
    if (data_type(t) != t.type || !shape_fits(t.declared_shape, t.shape))
        return fail(
            "What: pipeline endpoint '{}' could not be injected. Why: expected dtype {} shape {}, got dtype {} "
            "shape {}. How: correct the typed preprocessing output and its endpoint binding.",
            name, ort::to_string(t.type), dims_text(t.declared_shape), ort::to_string(data_type(t)),
            dims_text(t.shape));
    // Starts as an error so it can be declared before the switch. Each handled case overwrites it,
    // and the default returns early.
    ort::OrtResult<ort::OrtTensor> built = std::unexpected(ort::OrtError::invalid_argument("unset"));
    // Only Float32, Float16, BFloat16 and Int64 are built. Int32, Int8, Uint8 and Bool pass the
    // check above but end in the default failure.
    switch (data_type(t)) {
        case T::Float32: built = ort::OrtTensor::from_f32(std::move(std::get<0>(t.data)), t.shape); break;
        case T::Float16: built = ort::OrtTensor::from_f16_bits(std::move(std::get<1>(t.data)), t.shape); break;
        case T::BFloat16: built = ort::OrtTensor::from_bf16_bits(std::move(std::get<1>(t.data)), t.shape); break;
        case T::Int64: built = ort::OrtTensor::from_i64(std::move(std::get<2>(t.data)), t.shape); break;
        default:
            return fail(
                "What: pipeline endpoint '{}' could not be materialized. Why: expected dtype {} shape {}, but "
                "corvane-ort has no owned Value constructor for this typed processor output. How: add the "
                "matching Value constructor operation before serving this metadata contract.",
                name, ort::to_string(t.type), dims_text(t.declared_shape));
    }
    // Construction can still fail, for example when the data length does not match the shape. The
    // ORT error is kept and the endpoint context is added.
    if (!built)
        return std::unexpected(
            Error(built.error())
                .context(fmt::format("What: pipeline endpoint '{}' tensor construction failed. Why: "
                                     "expected dtype {} shape {}, received shape {}. How: correct the "
                                     "processor output shape/data length.",
                                     name, ort::to_string(t.type), dims_text(t.declared_shape), dims_text(t.shape))));
    return std::move(*built);
}

// The older aggregate form: Float32 pixels and a shape, and no tile count.
Result<ort::OrtTensor> materialize(media::LegacyAggregateImageInput& legacy) {
    const auto& name = legacy.model_input_name;
    // Any nonzero tile count is refused outright, before the pixels are touched.
    if (legacy.tile_count)
        return fail(
            "What: legacy aggregate image input '{}' was rejected. Why: num_tiles cannot preserve per-image "
            "placeholder ordering. How: use the typed image tensor bundle and expansion summaries.",
            name);
    auto built = ort::OrtTensor::from_f32(std::move(legacy.data), legacy.shape);
    if (!built)
        return std::unexpected(Error(built.error())
                                   .context(fmt::format("What: pipeline endpoint '{}' tensor construction failed. "
                                                        "Why: expected Float32 shape {}. How: correct the processor "
                                                        "output shape/data length.",
                                                        name, dims_text(legacy.shape))));
    return std::move(*built);
}

}  // namespace

Result<pipeline::PipelineRunState> inject_pipeline_tensors(engine::GenerationRequest request,
                                                           std::vector<media::ImageInputEntry> images,
                                                           const std::vector<media::ImageExpansionSummary>& summaries) {
    // Summary i must carry image index i. For example, summaries indexed 0, 2 fail at i = 1 with
    // "prompt image 1 carries expansion summary index 2".
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (summaries[i].image_index != i)
            return fail(
                "What: pipeline image admission ordering is inconsistent. Why: prompt image {} carries expansion "
                "summary index {}. How: preserve image content parts, tensor packing, and summaries in prompt order.",
                i, summaries[i].image_index);
    }
    auto state = pipeline::PipelineRunState::create(std::move(request));
    // Images (each has a summary; an audio feature tensor has none) turn on what only images feed: a gated
    // vision encoder and its features' optional input.
    if (!summaries.empty()) state.presence_keys.emplace(media::kImagePresenceKey);
    // Endpoint names already injected. A second entry with the same name is refused before
    // anything is stored, so insert_or_assign below only ever inserts.
    std::set<std::string> seen;
    for (auto& image : images) {
        const std::string name = media::input_name(image);
        if (!seen.insert(name).second)
            return fail(
                "What: pipeline tensor injection rejected a duplicate endpoint. Why: '{}' was supplied more than "
                "once. How: declare each preprocessing output endpoint exactly once.",
                name);
        // std::visit picks the materialize overload for a typed or legacy entry. CORVANE_TRY
        // returns the first failure and discards the partly filled state.
        state.tensors.insert_or_assign(name,
                                       CORVANE_TRY(std::visit([](auto& entry) { return materialize(entry); }, image)));
    }
    return state;
}

std::unique_ptr<PipelineBackend> pipeline_backend(std::unique_ptr<pipeline::PipelineEngine> engine) {
    return std::make_unique<EngineBackend>(std::move(engine));
}

// Commands are served strictly one at a time, so a long generation delays every command queued
// behind it. Commands that drop_if_abandoned reports as dropped are not visited.
void run_pipeline_driver(PipelineBackend& backend, core::Receiver<DriverCommand>& commands) {
    while (auto command = commands.receive_blocking()) {
        if (!drop_if_abandoned(*command)) std::visit(PipelineCommandHandler{backend}, command->value);
    }
}

EngineDriver spawn_pipeline_driver(std::unique_ptr<PipelineBackend> backend, std::size_t capacity) {
    // The same capacity bounds both the command channel and the admission permits.
    auto [sender, receiver] = core::channel<DriverCommand>(capacity);
    auto admission = AdmissionSemaphore::create(capacity);
    // The mutable lambda moves the backend and receiver into the new thread, so this function
    // keeps neither.
    start_driver_thread(kPipelineDriverThreadName, "pipeline",
                        [backend = std::move(backend), receiver = std::move(receiver)]() mutable {
                            pipeline_thread_main(std::move(backend), std::move(receiver));
                        });
    // The handle keeps only the sending side and the semaphore. The receiver belongs to the driver
    // thread.
    return EngineDriver(std::make_shared<DriverState>(DriverState{std::move(sender), std::move(admission)}));
}

}  // namespace corvane::server
