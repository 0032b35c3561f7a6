#pragma once
// Turning a checked request into what the engine runs: generation options, end-of-sequence
// stops, and the tokenised prompt (chat template, fallback layout, or a session's last turn).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/entry/fim.hpp"
#include "engine/request.hpp"
#include "server/api/error.hpp"
#include "server/api/requests.hpp"
#include "server/api/tokenizer.hpp"
#include "server/core/generation.hpp"
#include "text/template/chat_template.hpp"

namespace corvane::api {

engine::GenerateOptions build_chat_generate_options(const ChatCompletionRequest& request);
// Sets eos_token_id to the first end-of-sequence id and adds single-id stops for every
// end-of-sequence id and for "<|im_end|>", skipping ones already present.
void add_eos_stop_tokens(engine::GenerateOptions& options, const ApiTokenizer& tokenizer);

struct BuiltGeneration {
    engine::GenerationRequest request;
    std::uint64_t prompt_tokens = 0;
};

// Template messages of the API messages; fails when a tool-call list cannot be written.
TextResult<std::vector<text::TemplateMessage>> to_template_messages(const std::vector<ChatMessage>& messages);

// Whether a session's turn is only the last message's raw text: on a model without a chat template,
// and without tools (whose layout needs the whole request). Every other session turn renders the
// whole conversation, and the engine keeps what the session already holds of it.
bool session_takes_last_message(const ChatCompletionRequest& request, const text::ChatTemplate* chat_template,
                                bool has_session);
// The prompt text: a session's last message, the chat template's rendering, or the fallback layout.
TextResult<std::string> build_chat_prompt(const ChatCompletionRequest& request, const text::ChatTemplate* chat_template,
                                          bool has_session);
// Failure texts are wrapped by the route as "prompt tokenization failed: {}". A session's rendered
// conversation is marked as the session's whole context.
TextResult<BuiltGeneration> build_chat_generation_request(const ChatCompletionRequest& request,
                                                          const ApiTokenizer& tokenizer,
                                                          const text::ChatTemplate* chat_template, bool has_session);

engine::GenerateOptions build_completion_options(const CompletionRequest& request, const ApiTokenizer& tokenizer);

struct FimRequest {
    engine::GenerateOptions options;
    std::string prefix;
    std::string suffix;
    std::uint64_t prompt_tokens = 0;  // of the whole marked-up prompt
};
using CompletionWork = std::variant<BuiltGeneration, FimRequest>;

// A plain prompt, or a fill-in-the-middle request when `suffix` is set.
std::expected<CompletionWork, ApiError> build_completion_request(const CompletionRequest& request,
                                                                 const ApiTokenizer& tokenizer,
                                                                 const std::optional<engine::FimTokens>& fim_tokens);

// Route-level refusals of a suffix, before anything is built.
inline constexpr std::string_view kFimNotDeclared =
    "FIM is not supported by this model because its tokenizer configuration does not declare recognized FIM tokens";
inline constexpr std::string_view kFimUnsupported = "FIM is not supported by this model";
inline constexpr std::string_view kFimWithSession = "X-Session-Id is not supported for FIM completions";
Checked check_fim_request(const CompletionRequest& request, bool model_has_fim_tokens, bool has_session);

// "stop" for end-of-sequence and stop sequences, "length" for the length and context limits.
std::string_view base_finish_reason(const core::FinishReason& reason);

}  // namespace corvane::api
