/*
 * Turns a finished generation, or its failure text, into the one choice and completion-token count
 * of a non-streamed chat or completion answer. A failure becomes an ApiError. A chat also has two
 * special cases: a JSON-mode incomplete-JSON failure is answered as "{}", and a grammar-limit
 * failure is a 400. On success the logprobs are converted first, then the text and finish reason
 * are placed; for chat, the text goes through the tool-call parser unless tool_choice is none.
 */
#include "server/api/answers.hpp"

#include "server/api/checks.hpp"
#include "server/api/logprobs.hpp"
#include "server/api/options.hpp"
#include "server/api/tools.hpp"

namespace corvane::api {

std::expected<ChatAnswer, ApiError> chat_answer(const ChatCompletionRequest& request, GenerationResult result,
                                                const ApiTokenizer& tokenizer) {
    ChatAnswer answer;
    answer.choice.message.role = "assistant";
    // The incomplete-JSON case is tested before the grammar-limit case, so a JSON-mode request
    // that stopped early succeeds with "{}" and "stop" instead of failing.
    if (!result) {
        if (request.json_mode() && is_json_incomplete_error(result.error())) {
            answer.choice.message.content = std::string("{}");
            answer.choice.finish_reason = "stop";
            return answer;
        }
        // Any other failure is a 500, with the context note added when the failure is a
        // position-table overflow.
        if (auto limit = grammar_limit_text(result.error())) return std::unexpected(ApiError::bad_request(*limit));
        return std::unexpected(ApiError::internal("generation failed: " + with_context_note(result.error())));
    }
    // Logprobs are converted while the output is still intact, before its text is moved out below;
    // a conversion failure is a 500.
    auto logprobs = chat_logprobs_from_output(*result, tokenizer, request.logprobs, request.top_logprobs.value_or(0));
    if (!logprobs) return std::unexpected(ApiError::internal("logprobs conversion failed: " + logprobs.error()));
    answer.choice.logprobs = std::move(*logprobs);
    // The count is generated token ids, not text length.
    answer.completion_tokens = result->token_ids.size();
    auto base = base_finish_reason(result->finish_reason);
    // With tool_choice none the raw text is the content and no tool calls are parsed.
    if (request.tool_choice_none()) {
        answer.choice.message.content = std::move(result->text);
        answer.choice.finish_reason = base;
        return answer;
    }
    // Otherwise the parser, given the text and the base reason, decides the content, the tool
    // calls and the finish reason.
    auto message = tool_message_from_output(std::move(result->text), base);
    answer.choice.message.content = std::move(message.content);
    answer.choice.message.tool_calls = std::move(message.tool_calls);
    answer.choice.finish_reason = std::move(message.finish_reason);
    return answer;
}

std::expected<CompletionAnswer, ApiError> completion_answer(const CompletionRequest& request, GenerationResult result,
                                                            const ApiTokenizer& tokenizer) {
    // Completions have no JSON-mode or grammar-limit case: every failure is a 500.
    if (!result) return std::unexpected(ApiError::internal("generation failed: " + with_context_note(result.error())));
    auto logprobs = completion_logprobs_from_output(*result, tokenizer, request.logprobs);
    if (!logprobs) return std::unexpected(ApiError::internal("logprobs conversion failed: " + logprobs.error()));
    CompletionAnswer answer;
    answer.completion_tokens = result->token_ids.size();
    answer.choice.text = std::move(result->text);
    answer.choice.finish_reason = base_finish_reason(result->finish_reason);
    answer.choice.logprobs = std::move(*logprobs);
    return answer;
}

}  // namespace corvane::api
