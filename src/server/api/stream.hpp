#pragma once
// The streaming tasks of streamed completions: each reads one generation's driver events
// and writes chunk, error and done events into the response channel, waiting while the
// client reads slowly. The driver side never waits: it only offers events.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/core/async.hpp"
#include "server/core/generation.hpp"
#include "server/api/chunks.hpp"
#include "server/core/sse.hpp"

namespace corvane::api {

using core::BodySender;

// What a stream needs of the model's tokenizer and the log-probability builders.
class StreamSupport {
  public:
    virtual ~StreamSupport() = default;
    // One token id decoded on its own, special tokens skipped.
    virtual Result<std::string> decode_token(std::uint32_t id) const = 0;
    virtual Result<ChatLogprobs> chat_logprobs(const core::GenerationOutput& output, std::uint32_t top) const = 0;
    virtual Result<CompletionLogprobs> completion_logprobs(const core::GenerationOutput& output,
                                                           std::uint32_t top) const = 0;
};

struct StreamIdentity {
    std::string id;
    std::uint64_t created = 0;
    std::string model;
};

struct ChatStreamInputs {
    BodySender response;
    core::EventReceiver events;
    StreamIdentity identity;
    std::vector<std::string> stop;
    std::optional<std::uint32_t> logprobs;  // top alternatives per token, when requested
    bool tool_mode = false;                 // tool context and tool_choice other than "none"
    bool json_mode = false;                 // response_format type "json_object"
    std::shared_ptr<const StreamSupport> support;
};

struct CompletionStreamInputs {
    BodySender response;
    core::EventReceiver events;
    StreamIdentity identity;
    std::vector<std::string> stop;
    std::optional<std::uint32_t> logprobs;
    std::shared_ptr<const StreamSupport> support;
};

// "stop" for Eos and StopSequence, else "length".
const char* finish_reason_text(const core::FinishReason& reason);

// The tasks own their inputs; create the task in a statement of its own (see async.hpp),
// then spawn or await it.
core::Async<Result<void>> stream_chat_completion(ChatStreamInputs inputs);
core::Async<Result<void>> stream_completion(CompletionStreamInputs inputs);

// Chunk senders: serialise, frame as an event, wait for room; "stream receiver closed"
// when the response body is gone.
core::Async<Result<void>> send_sse_chunk(BodySender& response, const ChatCompletionChunk& chunk);
core::Async<Result<void>> send_completion_chunk(BodySender& response, const CompletionChunk& chunk);
core::Async<Result<void>> send_event(BodySender& response, std::string& event);

}  // namespace corvane::api
