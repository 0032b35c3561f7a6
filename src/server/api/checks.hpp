#pragma once
// The checks a generation route runs on a request before building anything: field limits,
// the X-Session-Id header, and the context limit of the model.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/request.hpp"
#include "server/core/header.hpp"
#include "server/api/error.hpp"
#include "server/api/requests.hpp"

namespace corvane::api {

inline constexpr std::uint64_t kMaxTopLogprobs = 20;
inline constexpr std::uint64_t kMaxCompletionLogprobs = 5;
inline constexpr std::size_t kMaxSessionIdBytes = 128;

// First failing check, all 400. `max_output_tokens` is the server's cap.
Checked validate_chat_request(const ChatCompletionRequest& request, std::uint64_t max_output_tokens);
Checked validate_completion_request(const CompletionRequest& request, std::uint64_t max_output_tokens);

// The trimmed X-Session-Id (first header of that name), none without one, or a 400.
std::expected<std::optional<std::string>, ApiError> parse_session_header(std::span<const core::Header> headers);

// The image URLs and audio parts of a chat request, in message order, then part order.
struct MediaInputs {
    std::vector<std::string> image_urls;
    std::vector<InputAudio> audio;
};
MediaInputs collect_media_inputs(const ChatCompletionRequest& request);

// What the resolved model can take, for the chat route's checks.
struct ModelInputs {
    bool is_pipeline = false;
    bool image_processor = false;
    bool audio_input = false;
};
// A session on a pipeline, then the media combinations the model cannot take; all 400.
Checked check_chat_inputs(const MediaInputs& media, const ModelInputs& model, bool has_session);

ApiError admission_length_overflow_error();
// Prefill plus max_tokens against the model's context limit (skipped when unknown); a sum
// equal to the limit passes.
// A grammar the options carry (a forced tool call's schema) that the grammar library refuses is
// the request's fault: 400 "invalid tool parameters schema: {}" with the library's message.
Checked check_output_constraint(const engine::GenerateOptions& options);

Checked check_context_limit(std::uint64_t prefill, std::uint64_t max_tokens, std::optional<std::uint64_t> limit);

// The engine's incomplete-JSON failure, which a JSON-mode chat answers as "{}".
bool is_json_incomplete_error(std::string_view message);
// A generation failure because the request's grammar reached a limit of the grammar library: the
// text from "output grammar too complex" on, which the route answers with 400. None otherwise.
std::optional<std::string> grammar_limit_text(std::string_view message);

// A failure's text for a 500, saying so when it is ONNX Runtime indexing past the model's position
// tables (a model that declares no length and whose graph does not tell it).
std::string with_context_note(std::string message);

}  // namespace corvane::api
