/*
 * Checks chat and completion requests before generation, each check returning its first failure as
 * a 400 through Checked and CORVANE_TRY. It also reads the X-Session-Id header, collects the media
 * parts of a chat and matches them against what the model takes, and compares prefill plus
 * max_tokens with the context limit. It further checks a grammar carried in the generation
 * options. Finally it classifies generation failure text: incomplete JSON, grammar-library limits,
 * and indexing past the model's position tables.
 */
#include "server/api/checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/try.hpp"
#include "grammar/grammar_constraint.hpp"
#include "grammar/grammar_limits.hpp"
#include "server/api/tools.hpp"

namespace corvane::api {
namespace {

std::unexpected<ApiError> refuse(std::string_view message) { return std::unexpected(ApiError::bad_request(message)); }

// NaN and infinities fail isfinite; -0.0 passes, since -0.0 >= 0.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0F; }

Checked check_max_tokens(std::uint64_t max_tokens, std::uint64_t cap) {
    // Zero is refused and the cap itself is allowed: with cap 4096, 4096 passes and 4097 fails.
    if (max_tokens == 0) return refuse("max_tokens must be greater than zero");
    if (max_tokens > cap)
        return refuse(fmt::format("max_tokens must be less than or equal to the server cap of {}", cap));
    return {};
}

// Only finiteness and sign are checked here, so a top_p above 1 passes.
Checked check_sampling(float temperature, float top_p) {
    if (!finite_non_negative(temperature)) return refuse("temperature must be finite and non-negative");
    if (!finite_non_negative(top_p)) return refuse("top_p must be finite and non-negative");
    return {};
}

Checked check_tool_choice(const ChatCompletionRequest& request) {
    if (!request.tool_choice) return {};
    static const std::vector<ChatTool> kNoTools;
    // Absent tools count as an empty list, so required or a specific choice without tools fails
    // the tool lookups below.
    const auto& tools = request.tools ? *request.tools : kNoTools;
    if (const auto* mode = std::get_if<ToolChoiceMode>(&*request.tool_choice)) {
        // auto and none need no tools.
        if (*mode != ToolChoiceMode::required) return {};
        if (api::function_tools(tools).empty())
            return refuse("tool_choice required requires at least one function tool");
        return {};
    }
    const auto& specific = std::get<ToolChoiceSpecific>(*request.tool_choice);
    // A specific choice must have type function and name a function tool present in tools.
    if (specific.type != "function") return refuse("specific tool_choice type must be function");
    if (api::function_tools_named(tools, specific.function_name).empty())
        return refuse(fmt::format("tool_choice function '{}' was not provided in tools", specific.function_name));
    return {};
}

}  // namespace

Checked validate_chat_request(const ChatCompletionRequest& request, std::uint64_t max_output_tokens) {
    // The checks run in this order and the first failure is returned.
    if (request.messages.empty()) return refuse("messages must not be empty");
    CORVANE_TRY(check_max_tokens(request.max_tokens, max_output_tokens));
    CORVANE_TRY(check_sampling(request.temperature, request.top_p));
    if (request.top_logprobs) {
        // top_logprobs must not exceed 20 and also needs logprobs set to true.
        if (*request.top_logprobs > kMaxTopLogprobs)
            return refuse(fmt::format("top_logprobs must be between 0 and {}", kMaxTopLogprobs));
        if (!request.logprobs) return refuse("top_logprobs requires logprobs to be true");
    }
    CORVANE_TRY(check_tool_choice(request));
    if (auto oversized = oversized_tool_schemas(request)) return refuse(*oversized);
    return {};
}

Checked validate_completion_request(const CompletionRequest& request, std::uint64_t max_output_tokens) {
    CORVANE_TRY(check_max_tokens(request.max_tokens, max_output_tokens));
    CORVANE_TRY(check_sampling(request.temperature, request.top_p));
    // The min_p range is inclusive at both ends.
    if (!std::isfinite(request.min_p) || request.min_p < 0.0F || request.min_p > 1.0F)
        return refuse("min_p must be finite and between 0 and 1");
    if (!std::isfinite(request.frequency_penalty)) return refuse("frequency_penalty must be finite");
    if (!std::isfinite(request.presence_penalty)) return refuse("presence_penalty must be finite");
    // Here logprobs is a count, at most 5.
    if (request.logprobs && *request.logprobs > kMaxCompletionLogprobs)
        return refuse(fmt::format("logprobs must be between 0 and {}", kMaxCompletionLogprobs));
    return {};
}

std::expected<std::optional<std::string>, ApiError> parse_session_header(std::span<const core::Header> headers) {
    const core::Header* found = nullptr;
    for (const auto& h : headers) {
        // Header names compare case-insensitively, and only the first match is used.
        if (core::iequals(h.name, "x-session-id")) {
            found = &h;
            break;
        }
    }
    if (!found) return std::optional<std::string>{};
    std::string_view value = found->value;
    // Every byte must be a tab or printable ASCII 32 to 126, so any byte of 127 or above,
    // including every non-ASCII UTF-8 byte, is refused with the UTF-8 message.
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return refuse("X-Session-Id must be valid UTF-8");
    // Spaces and tabs are trimmed at both ends; a value of only whitespace becomes empty and is
    // refused.
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    if (value.empty()) return refuse("X-Session-Id must not be empty");
    // The 128-byte limit applies after trimming.
    if (value.size() > kMaxSessionIdBytes)
        return refuse(fmt::format("X-Session-Id must be at most {} bytes", kMaxSessionIdBytes));
    return std::optional<std::string>(std::string(value));
}

MediaInputs collect_media_inputs(const ChatCompletionRequest& request) {
    MediaInputs out;
    for (const auto& m : request.messages) {
        if (!m.content) continue;
        // String content carries no media; only part lists are scanned.
        const auto* parts = std::get_if<std::vector<ChatMessageContentPart>>(&*m.content);
        if (!parts) continue;
        for (const auto& part : *parts) {
            if (const auto* image = std::get_if<ImageUrl>(&part)) out.image_urls.push_back(image->url);
            if (const auto* audio = std::get_if<InputAudio>(&part)) out.audio.push_back(*audio);
        }
    }
    return out;
}

Checked check_chat_inputs(const MediaInputs& media, const ModelInputs& model, bool has_session) {
    // Order: a session on a pipeline first, then mixing images with audio, then image support,
    // then audio count and support.
    if (has_session && model.is_pipeline) return refuse("X-Session-Id is not supported by pipeline models");
    bool images = !media.image_urls.empty();
    if (images && !media.audio.empty()) return refuse("image and audio inputs cannot be combined in one request");
    // With images present the audio checks are skipped, since the audio list is already known to
    // be empty.
    if (images) {
        if (!model.is_pipeline) return refuse("this model does not support image input");
        if (!model.image_processor) return refuse("this pipeline model does not support image input");
        return {};
    }
    // Two or more audio parts are refused whatever the model.
    if (media.audio.size() >= 2) return refuse("only one input_audio content part is supported per request");
    if (media.audio.size() == 1) {
        if (!model.is_pipeline) return refuse("this model does not support audio input");
        if (!model.audio_input) return refuse("this pipeline model does not support audio input");
    }
    return {};
}

ApiError admission_length_overflow_error() {
    return ApiError::bad_request(
        "What: request admission length overflowed. Why: final prefill length plus max_tokens does not fit usize. "
        "How: reduce the prompt, image expansion size, or max_tokens.");
}

Checked check_context_limit(std::uint64_t prefill, std::uint64_t max_tokens, std::optional<std::uint64_t> limit) {
    if (!limit) return {};
    std::uint64_t sum = 0;
    // An overflowing sum is its own 400, so a wrapped small sum can never pass the limit.
    if (__builtin_add_overflow(prefill, max_tokens, &sum)) return std::unexpected(admission_length_overflow_error());
    // Only a sum above the limit fails: prefill 4000 plus max_tokens 96 equals a 4096 limit and
    // passes.
    if (sum > *limit)
        return refuse(fmt::format(
            "What: request admission exceeded the model context limit. Why: final prefill length ({}) after "
            "placeholder expansion plus max_tokens ({}) is {}, above {}. How: reduce the prompt, image "
            "count/expansion size, or max_tokens.",
            prefill, max_tokens, sum, *limit));
    return {};
}

bool is_json_incomplete_error(std::string_view message) {
    // A substring match, so the engine's message may carry other text around the phrase.
    return message.find("JSON constrained decoding stopped before a complete JSON value") != std::string_view::npos;
}

std::optional<std::string> grammar_limit_text(std::string_view message) {
    if (!grammar::is_grammar_limit_failure(message)) return std::nullopt;
    // The returned text starts at the first occurrence of kGrammarTooComplex, with any prefix
    // dropped.
    return std::string(message.substr(message.find(grammar::kGrammarTooComplex)));
}

std::string with_context_note(std::string message) {
    std::string lower = message;
    // ASCII lowercasing makes the matches below case-insensitive.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    // A gather failure counts when it mentions indices out of data bounds, or both "idx=" and "out
    // of".
    const bool gather_bounds =
        has("gather") && (has("indices element out of data bounds") || (has("idx=") && has("out of")));
    // A message that already says the context length was exceeded keeps its text without the note.
    if (!gather_bounds || has("context length exceeded")) return message;
    return "the model's context was exceeded (the sequence is longer than the model's position table; declare "
           "model.max_sequence_length in its metadata to have such requests refused): " +
           message;
}

Checked check_output_constraint(const engine::GenerateOptions& options) {
    // No constraint, or one that is not a grammar, passes.
    if (!options.output_constraint) return {};
    const auto* spec = std::get_if<engine::OutputConstraint::Grammar>(&options.output_constraint->value);
    if (!spec) return {};
    // The engine's grammar kind maps onto the grammar library's; any kind other than JsonSchema or
    // Regex is treated as Lark.
    auto kind = spec->kind == engine::GrammarKind::JsonSchema ? grammar::GrammarKind::JsonSchema
                : spec->kind == engine::GrammarKind::Regex    ? grammar::GrammarKind::Regex
                                                              : grammar::GrammarKind::Lark;
    auto valid = grammar::validate_grammar(kind, spec->text);
    if (!valid)
        return std::unexpected(ApiError::bad_request("invalid tool parameters schema: " + valid.error().message()));
    return {};
}

}  // namespace corvane::api
