/*
 * Turns checked chat and completion requests into engine generation requests. Both routes start
 * from the same base options, with fixed sampling values and text stops from the request, then add
 * their own fields. The tokenizer's end-of-sequence ids are added as single-token stops. Chat
 * builds its prompt from a session's last message, the chat template or the fallback layout, then
 * tokenises it. Completion tokenises the plain prompt, or, when a suffix is given, formats a
 * fill-in-the-middle prompt only to count its tokens and returns prefix and suffix separately.
 */
#include "server/api/options.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "server/api/tools.hpp"

namespace corvane::api {
namespace {

// A stop counts as present only if it is exactly this one id. A multi-id stop containing the id
// does not block it, while repeated ids are added once.
void add_single_stop(std::vector<engine::StopSequence>& stops, engine::TokenId id) {
    auto same = [id](const engine::StopSequence& s) {
        const auto* tokens = std::get_if<engine::StopSequence::Tokens>(&s.value);
        return tokens && tokens->ids.size() == 1 && tokens->ids.front() == id;
    };
    if (std::none_of(stops.begin(), stops.end(), same)) stops.push_back(engine::StopSequence::tokens({id}));
}

// Each entry from stop_list becomes a text stop, in order.
std::vector<engine::StopSequence> text_stops(const std::optional<StopInput>& stop) {
    std::vector<engine::StopSequence> out;
    for (auto& s : api::stop_list(stop)) out.push_back(engine::StopSequence::text(std::move(s)));
    return out;
}

// The options both routes share before their own fields.
engine::GenerateOptions base_options(std::uint64_t max_tokens, float temperature, float top_p,
                                     const std::optional<StopInput>& stop) {
    engine::GenerateOptions o;
    o.max_new_tokens = max_tokens;
    o.temperature = temperature;
    o.top_p = top_p;
    // These values are fixed for chat. The completion route overrides min_p and both penalties
    // afterwards.
    o.top_k = 0;
    o.min_p = 0.0F;
    o.repetition_penalty = 1.0F;
    o.frequency_penalty = 0.0F;
    o.presence_penalty = 0.0F;
    o.stop = text_stops(stop);
    o.greedy = true;
    o.stop_on_eos = true;
    return o;
}

}  // namespace

engine::GenerateOptions build_chat_generate_options(const ChatCompletionRequest& request) {
    auto o = base_options(request.max_tokens, request.temperature, request.top_p, request.stop);
    if (request.logprobs) {
        o.logprobs = true;
        // With no top_logprobs given, no alternatives are requested.
        o.top_logprobs = request.top_logprobs.value_or(0);
    }
    // OpenAI's json_object: one JSON object, not any JSON value.
    if (request.json_mode()) o.output_constraint = engine::OutputConstraint::json_object();
    // This is assigned after the json_object constraint, so when both apply, the tool grammar
    // replaces it.
    if (auto grammar = tool_grammar(request)) o.output_constraint = std::move(*grammar);
    return o;
}

void add_eos_stop_tokens(engine::GenerateOptions& options, const ApiTokenizer& tokenizer) {
    auto eos = tokenizer.eos_token_ids();
    // With no end-of-sequence ids, eos_token_id keeps its default.
    if (!eos.empty()) options.eos_token_id = eos.front();
    for (auto id : eos) add_single_stop(options.stop, id);
    // Added only when the vocabulary has that token. It is skipped when it matches an
    // end-of-sequence id already added.
    if (auto im_end = tokenizer.token_to_id("<|im_end|>")) add_single_stop(options.stop, *im_end);
}

TextResult<std::vector<text::TemplateMessage>> to_template_messages(const std::vector<ChatMessage>& messages) {
    std::vector<text::TemplateMessage> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        text::TemplateMessage t;
        t.role = text::ChatRole::parse(m.role);
        // A message without content gets an empty string.
        t.content = m.content ? api::message_content_text(*m.content) : std::string();
        // with_tool_calls takes t as an rvalue, and the result is assigned back to t.
        if (m.tool_calls) t = std::move(t).with_tool_calls(api::tool_calls_json(*m.tool_calls));
        out.push_back(std::move(t));
    }
    return out;
}

bool session_takes_last_message(const ChatCompletionRequest& request, const text::ChatTemplate* chat_template,
                                bool has_session) {
    // True only with a session, no chat template and no tools.
    return has_session && !chat_template && !request.uses_tools();
}

TextResult<std::string> build_chat_prompt(const ChatCompletionRequest& request, const text::ChatTemplate* chat_template,
                                          bool has_session) {
    if (session_takes_last_message(request, chat_template, has_session)) {
        // An empty message list, or a last message without content, gives an empty prompt rather
        // than an error.
        if (request.messages.empty() || !request.messages.back().content) return std::string();
        return api::message_content_text(*request.messages.back().content);
    }
    if (!chat_template) return render_fallback_chat_prompt(request);
    const auto messages = CORVANE_TRY(to_template_messages(request.messages));
    auto rendered = chat_template->render(messages, template_tools_text(request), true);
    // Only the message text of the template error is kept.
    if (!rendered) return std::unexpected(std::move(rendered.error().message));
    return std::move(*rendered);
}

TextResult<BuiltGeneration> build_chat_generation_request(const ChatCompletionRequest& request,
                                                          const ApiTokenizer& tokenizer,
                                                          const text::ChatTemplate* chat_template, bool has_session) {
    const std::string prompt = CORVANE_TRY(build_chat_prompt(request, chat_template, has_session));
    auto ids = CORVANE_TRY(tokenizer.encode(prompt));
    auto options = build_chat_generate_options(request);
    add_eos_stop_tokens(options, tokenizer);
    BuiltGeneration out;
    // Counted before the ids are moved into the request.
    out.prompt_tokens = ids.size();
    out.request = {engine::PromptInput::tokens(std::move(ids)), std::move(options)};
    // With a session and a template this is true. With a session, no template and no tools it is
    // false. Without a session it is always false.
    out.request.prompt_is_whole_context =
        has_session && !session_takes_last_message(request, chat_template, has_session);
    return out;
}

engine::GenerateOptions build_completion_options(const CompletionRequest& request, const ApiTokenizer& tokenizer) {
    auto o = base_options(request.max_tokens, request.temperature, request.top_p, request.stop);
    o.min_p = request.min_p;
    o.frequency_penalty = request.frequency_penalty;
    o.presence_penalty = request.presence_penalty;
    if (request.logprobs) {
        o.logprobs = true;
        // The requested count doubles as the number of alternatives. Completion adds the
        // end-of-sequence stops here, whereas chat adds them in build_chat_generation_request.
        o.top_logprobs = *request.logprobs;
    }
    add_eos_stop_tokens(o, tokenizer);
    return o;
}

std::expected<CompletionWork, ApiError> build_completion_request(const CompletionRequest& request,
                                                                 const ApiTokenizer& tokenizer,
                                                                 const std::optional<engine::FimTokens>& fim_tokens) {
    auto options = build_completion_options(request, tokenizer);
    // Tokenizer failures become a 500 whose message starts with the fixed prefix.
    auto encode_failure = [](std::string message) {
        return std::unexpected(ApiError::internal("prompt tokenization failed: " + message));
    };
    if (!request.suffix) {
        auto ids = tokenizer.encode(request.prompt);
        if (!ids) return encode_failure(std::move(ids.error()));
        BuiltGeneration out;
        out.prompt_tokens = ids->size();
        out.request = {engine::PromptInput::tokens(std::move(*ids)), std::move(options)};
        return out;
    }
    // A suffix without FIM tokens is a 400, not a tokenization failure.
    if (!fim_tokens) return std::unexpected(ApiError::bad_request(kFimUnsupported));
    // The formatted ids are used only for their count. Prefix and suffix travel separately in
    // FimRequest.
    auto ids = tokenizer.encode(engine::format_fim_prompt(*fim_tokens, request.prompt, *request.suffix));
    if (!ids) return encode_failure(std::move(ids.error()));
    return FimRequest{std::move(options), request.prompt, *request.suffix, ids->size()};
}

Checked check_fim_request(const CompletionRequest& request, bool model_has_fim_tokens, bool has_session) {
    // Without a suffix the request passes, even with a session. Missing FIM tokens are reported
    // before the session refusal.
    if (!request.suffix) return {};
    if (!model_has_fim_tokens) return std::unexpected(ApiError::bad_request(kFimNotDeclared));
    if (has_session) return std::unexpected(ApiError::bad_request(kFimWithSession));
    return {};
}

std::string_view base_finish_reason(const core::FinishReason& reason) {
    // End-of-sequence and stop-sequence finishes give "stop". Every other alternative falls
    // through to "length".
    if (std::holds_alternative<core::FinishReason::Eos>(reason.value) ||
        std::holds_alternative<core::FinishReason::StopSequence>(reason.value))
        return "stop";
    return "length";
}

}  // namespace corvane::api
