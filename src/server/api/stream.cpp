/*
 * Streams chat and text completions to the client as server-sent events. Driver events arrive on a
 * channel; token pieces go through a `StopHoldback`, which releases only text that cannot still
 * turn into a stop string. A final output or error ends the loop. For the logprobs, tool and JSON
 * modes nothing is sent during generation: the finished output is turned into per-token chunks,
 * tool-call chunks or one content chunk. Each path that gets through its sends ends with a finish
 * chunk or an error event, then the done event. A failed send ends the task with that error.
 */
#include "server/api/stream.hpp"

#include <variant>

#include "base/try.hpp"
#include "server/api/checks.hpp"
#include "server/api/logprobs.hpp"
#include "server/api/tools.hpp"
#include "server/core/stop_holdback.hpp"
#include "server/core/sse.hpp"

namespace corvane::api {
namespace {

using core::sse_chunk_event;
using core::sse_done_event;
using core::sse_error_event;
using core::StopHoldback;

// Reported when the channel closes without delivering either a final output or an error.
constexpr const char* kEndedBeforeResult = "generation stream ended before result";

// Sends one chunk or event and ends the task when that fails. The item is built into a
// named local first: g++ 12 may destroy a temporary argument of a co_await expression twice.
#define CORVANE_SEND(sender, item)                           \
    do {                                                     \
        auto item_ = (item);                                 \
        CORVANE_CO_TRY(co_await sender(in.response, item_)); \
    } while (false)
// These expand `CORVANE_SEND`, which reads `in.response`, so they work only inside a coroutine
// whose parameter is named `in`. A failed send returns the error from that coroutine.
#define SEND_CHAT(chunk) CORVANE_SEND(send_sse_chunk, chunk)
#define SEND_TEXT(chunk) CORVANE_SEND(send_completion_chunk, chunk)
#define SEND_EVENT(event) CORVANE_SEND(send_event, event)

// The token piece of an event, or nothing when the event ends the stream: then the final
// output, or the error message (also for the end of the channel), is taken from it.
core::TokenPiece* piece_or_end(std::optional<core::DriverEvent>& event, std::optional<core::GenerationOutput>& output,
                               std::string& error_message) {
    // An empty optional means the channel has closed.
    if (!event) {
        error_message = kEndedBeforeResult;
        return nullptr;
    }
    if (auto* piece = std::get_if<core::TokenPiece>(&*event)) return piece;
    if (auto* done = std::get_if<core::GenerationOutput>(&*event))
        output = std::move(*done);
    else
        error_message = std::get<core::GenerationError>(*event).message;
    return nullptr;
}

bool ends_by_stop(const core::TokenPiece& piece) {
    // A piece whose finish reason is a stop sequence is the last piece before the engine stopped
    // on a stop string.
    return piece.finish_reason && std::holds_alternative<core::FinishReason::StopSequence>(piece.finish_reason->value);
}

// Every generated token decoded on its own, cut at the stop strings.
Result<std::vector<std::string>> token_texts(const StreamSupport& support, const core::GenerationOutput& output,
                                             const std::vector<std::string>& stop) {
    std::vector<std::string> texts;
    texts.reserve(output.token_ids.size());
    for (auto id : output.token_ids) {
        // Each id is decoded on its own, so one text per token keeps its place matching the
        // token's logprob entry. The first decode failure ends the function with that error.
        texts.push_back(CORVANE_TRY(support.decode_token(id)));
    }
    return truncate_pieces_at_stop(std::move(texts), stop);
}

// The tool calls of a generated text in their chunk form.
std::vector<ChunkToolCall> chunk_tool_calls(std::string_view text) {
    std::vector<ChunkToolCall> out;
    // Tool calls found by the parser are moved into the flat chunk shape. An empty result tells
    // the callers to treat the text as ordinary content.
    for (auto& call : parse_tool_calls(text))
        out.push_back({std::move(call.id), std::move(call.type), std::move(call.function.name),
                       std::move(call.function.arguments)});
    return out;
}

}  // namespace

const char* finish_reason_text(const core::FinishReason& reason) {
    // End of sequence and stop strings both count as "stop"; every other finish reason is reported
    // as "length".
    if (std::holds_alternative<core::FinishReason::Eos>(reason.value) ||
        std::holds_alternative<core::FinishReason::StopSequence>(reason.value))
        return "stop";
    return "length";
}

core::Async<Result<void>> send_event(BodySender& response, std::string& event) {
    bool sent = co_await response.send(std::move(event));
    Result<void> result;
    // `send` reporting false means the client side has gone away, and this becomes the error that
    // stops the stream.
    if (!sent) result = std::unexpected(Error("stream receiver closed"));
    co_return result;
}

core::Async<Result<void>> send_sse_chunk(BodySender& response, const ChatCompletionChunk& chunk) {
    auto event = sse_chunk_event(chunk);
    auto result = co_await send_event(response, event);
    co_return result;
}

core::Async<Result<void>> send_completion_chunk(BodySender& response, const CompletionChunk& chunk) {
    auto event = sse_chunk_event(chunk);
    auto result = co_await send_event(response, event);
    co_return result;
}

core::Async<Result<void>> stream_chat_completion(ChatStreamInputs in) {
    const auto& ident = in.identity;
    auto content = [&](std::string text, std::optional<ChatLogprobs> lp = std::nullopt) {
        return ChatCompletionChunk::make_content(ident.id, ident.created, ident.model, std::move(text), std::move(lp));
    };
    auto finish = [&](std::string_view reason) {
        return ChatCompletionChunk::make_finish(ident.id, ident.created, ident.model, reason);
    };

    // The role chunk goes first, before any event is awaited, so even a failed generation starts
    // with it.
    SEND_CHAT(ChatCompletionChunk::make_role(ident.id, ident.created, ident.model));
    StopHoldback holdback(in.stop);
    // These modes send nothing before the result, so the pieces are not waited for: a reader
    // that falls behind a fast model must not fill the event channel and stop the generation.
    if (in.logprobs || in.tool_mode || in.json_mode) in.events.skip(&core::is_token_piece);

    std::optional<core::GenerationOutput> output;
    std::string error_message;
    for (;;) {
        auto event = co_await in.events.receive();
        auto* piece = piece_or_end(event, output, error_message);
        if (!piece) break;
        // Once a stop string has cut the text, nothing after it is sent (the engine ends there
        // too, unless JSON output goes on past it).
        if (in.logprobs || in.tool_mode || in.json_mode || holdback.found_stop()) continue;
        // `push` returns the text that can no longer be the start of a stop string and keeps the
        // rest pending. For example, with stop "END", a piece ending in "EN" sends everything
        // before "EN" and holds "EN".
        auto released = holdback.push(piece->text);
        if (!released.empty()) SEND_CHAT(content(std::move(released)));
        // When the engine ended on a stop string, the pending tail is that stop's beginning, so it
        // is dropped rather than sent.
        if (ends_by_stop(*piece)) holdback.clear_pending();
    }

    if (output) {
        const bool by_stop = std::holds_alternative<core::FinishReason::StopSequence>(output->finish_reason.value);
        bool finished = false;
        if (in.logprobs) {
            // With logprobs and tools both on, tool calls win if the text holds any. Otherwise the
            // output falls through to per-token content.
            if (in.tool_mode) {
                auto calls = chunk_tool_calls(output->text);
                if (!calls.empty()) {
                    SEND_CHAT(
                        ChatCompletionChunk::make_tool_calls(ident.id, ident.created, ident.model, std::move(calls)));
                    SEND_CHAT(finish("tool_calls"));
                    finished = true;
                }
            }
            if (!finished) {
                CORVANE_CO_TRY(ChatLogprobs logprobs, in.support->chat_logprobs(*output, *in.logprobs));
                CORVANE_CO_TRY(std::vector<std::string> texts, token_texts(*in.support, *output, in.stop));
                // Empty token texts are skipped but their index still moves on, so logprob entry i
                // stays with text i. For example, texts "He","","llo" give two chunks carrying
                // entries 0 and 2.
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    if (texts[i].empty()) continue;
                    ChatLogprobs one;
                    if (i < logprobs.content.size()) one.content.push_back(std::move(logprobs.content[i]));
                    SEND_CHAT(content(std::move(texts[i]), std::move(one)));
                }
                SEND_CHAT(finish(finish_reason_text(output->finish_reason)));
            }
        } else if (in.tool_mode) {
            // The output's text, cut at the stop strings as the pieces would have been. The
            // engine has cut it already at a stop that ended the generation, so what the
            // hold-back keeps of it is text, not a stop's beginning.
            std::string tool_buffer = holdback.push(output->text);
            tool_buffer.append(holdback.take_pending());
            auto calls = chunk_tool_calls(tool_buffer);
            if (!calls.empty()) {
                SEND_CHAT(ChatCompletionChunk::make_tool_calls(ident.id, ident.created, ident.model, std::move(calls)));
                SEND_CHAT(finish("tool_calls"));
            } else {
                if (!tool_buffer.empty()) SEND_CHAT(content(std::move(tool_buffer)));
                SEND_CHAT(finish(finish_reason_text(output->finish_reason)));
            }
        } else if (in.json_mode) {
            // JSON mode sends the whole text in one chunk. It is not passed through the hold-back.
            if (!output->text.empty()) SEND_CHAT(content(std::move(output->text)));
            SEND_CHAT(finish(finish_reason_text(output->finish_reason)));
        } else if (by_stop) {
            SEND_CHAT(finish("stop"));
        } else {
            // Text still held back because it looked like the start of a stop string is real
            // output here, since no stop followed, so it is flushed.
            auto rest = holdback.take_pending();
            if (!rest.empty()) SEND_CHAT(content(std::move(rest)));
            SEND_CHAT(finish(finish_reason_text(output->finish_reason)));
        }
    } else if (in.json_mode && is_json_incomplete_error(error_message)) {
        SEND_CHAT(content("{}"));
        SEND_CHAT(finish("stop"));
    } else {
        SEND_EVENT(sse_error_event("generation failed: " + error_message));
    }
    // Reached after an error event as well as after a finish chunk.
    SEND_EVENT(sse_done_event());
    co_return Result<void>{};
}

core::Async<Result<void>> stream_completion(CompletionStreamInputs in) {
    const auto& ident = in.identity;
    auto text_chunk = [&](std::string text, std::optional<CompletionLogprobs> lp = std::nullopt) {
        return CompletionChunk::make_text(ident.id, ident.created, ident.model, std::move(text), std::move(lp));
    };
    StopHoldback holdback(in.stop);
    // Records whether any text chunk went out during generation; the choice of what to send after
    // the output depends on it.
    bool text_streamed = false;
    // Only logprobs mode buffers here; text completions have no tool or JSON modes.
    if (in.logprobs) in.events.skip(&core::is_token_piece);

    std::optional<core::GenerationOutput> output;
    std::string error_message;
    for (;;) {
        auto event = co_await in.events.receive();
        auto* piece = piece_or_end(event, output, error_message);
        if (!piece) break;
        if (in.logprobs || holdback.found_stop()) continue;
        auto released = holdback.push(piece->text);
        if (!released.empty()) {
            SEND_TEXT(text_chunk(std::move(released)));
            text_streamed = true;
        }
        if (ends_by_stop(*piece)) holdback.clear_pending();
    }

    if (output) {
        if (in.logprobs) {
            CORVANE_CO_TRY(CompletionLogprobs logprobs, in.support->completion_logprobs(*output, *in.logprobs));
            CORVANE_CO_TRY(std::vector<std::string> texts, token_texts(*in.support, *output, in.stop));
            // Each chunk carries the i-th entry of each of the four logprob arrays that has one,
            // with empty token texts skipped as in chat.
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i].empty()) continue;
                CompletionLogprobs one;
                if (i < logprobs.tokens.size()) one.tokens.push_back(logprobs.tokens[i]);
                if (i < logprobs.token_logprobs.size()) one.token_logprobs.push_back(logprobs.token_logprobs[i]);
                if (i < logprobs.top_logprobs.size()) one.top_logprobs.push_back(logprobs.top_logprobs[i]);
                if (i < logprobs.text_offset.size()) one.text_offset.push_back(logprobs.text_offset[i]);
                SEND_TEXT(text_chunk(std::move(texts[i]), std::move(one)));
            }
        } else if (!text_streamed && !holdback.found_stop() && !output->text.empty()) {
            SEND_TEXT(text_chunk(std::move(output->text)));
        } else if (!std::holds_alternative<core::FinishReason::StopSequence>(output->finish_reason.value)) {
            auto rest = holdback.take_pending();
            if (!rest.empty()) SEND_TEXT(text_chunk(std::move(rest)));
        }
        // Text completions send no role chunk; this finish chunk follows every successful output.
        SEND_TEXT(CompletionChunk::make_finish(ident.id, ident.created, ident.model,
                                               finish_reason_text(output->finish_reason)));
    } else {
        SEND_EVENT(sse_error_event("generation failed: " + error_message));
    }
    SEND_EVENT(sse_done_event());
    co_return Result<void>{};
}

}  // namespace corvane::api
