/*
 * Parses the JSON bodies of the four top-level API requests and answers two questions about a
 * parsed chat request. Each `read_*_request` starts from a default-constructed record and hands
 * `Reader::object` a table of field names. The reader calls back with the index of each field it
 * meets, and the switch assigns that field through `into` with a small per-type reader. Fields
 * that never appear keep the defaults from the header, such as 256 for `max_tokens`. The first
 * failing field read ends the parse with its error.
 */
#include "server/api/requests.hpp"

#include <limits>

#include "base/try.hpp"

namespace corvane::api {

bool ChatCompletionRequest::json_mode() const {
    // False both when no `response_format` was sent and when it names any type other than
    // `json_object`.
    return response_format && response_format->type == ResponseFormatType::json_object;
}

bool ChatCompletionRequest::tool_choice_none() const {
    if (!tool_choice) return false;
    // `tool_choice` can hold other alternatives besides a mode; `get_if` yields null for them, so
    // a named tool choice counts as not "none".
    const auto* mode = std::get_if<ToolChoiceMode>(&*tool_choice);
    return mode && *mode == ToolChoiceMode::none;
}

namespace records {
namespace {

using jsonread::Field;
using jsonread::Read;
using jsonread::Reader;

// Stores a read value into `out`.
template <typename T, typename F>
Read<void> into(T& out, Reader& r, F read) {
    // `CORVANE_TRY` returns the read error straight away, so `out` is assigned only when the read
    // succeeded and otherwise keeps its previous value.
    out = CORVANE_TRY(read(r));
    return {};
}

Read<std::string> string(Reader& r) { return r.string(); }
Read<bool> boolean(Reader& r) { return r.boolean(); }
Read<std::uint64_t> u64(Reader& r) { return r.u64(); }
Read<float> f32(Reader& r) { return r.f32(); }
template <typename F>
auto optional(F read) {
    // The lambda holds its own copy of `read`, so the returned reader can be passed around and
    // called after `optional` has returned.
    return [read](Reader& r) { return r.optional(read); };
}

Read<EmbeddingInput> read_embedding_input(Reader& r) {
    // The value is read untyped first because the three forms can be told apart only by their JSON
    // shape. They are tried in this order: one string, then an array of strings, then an array of
    // id arrays.
    const auto v = CORVANE_TRY(r.any());
    if (v.is_string()) return EmbeddingInput(v.get<std::string>());
    if (v.is_array()) {
        bool all_strings = true;
        // An empty array passes this test, so `[]` becomes an empty list of texts and never
        // reaches the id-list branch.
        for (const auto& item : v) all_strings = all_strings && item.is_string();
        if (all_strings) {
            std::vector<std::string> texts;
            texts.reserve(v.size());
            for (const auto& item : v) texts.push_back(item.get<std::string>());
            return EmbeddingInput(std::move(texts));
        }
        std::vector<std::vector<std::uint32_t>> lists;
        for (const auto& item : v) {
            // From here on a failure only stops the loop. The count check below then turns a short
            // `lists` into the error, so a half-read list is never returned.
            if (!item.is_array()) break;
            std::vector<std::uint32_t> ids;
            for (const auto& id : item) {
                // Ids must be unsigned integers that fit in 32 bits. For example, 4294967295 is
                // accepted and 4294967296 or -1 stop the inner loop.
                if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                    break;
                ids.push_back(static_cast<std::uint32_t>(id.get<std::uint64_t>()));
            }
            // A stop inside the inner loop leaves `ids` shorter than `item`. For example, `[1,-1]`
            // gives one id for two items and rejects the whole input.
            if (ids.size() != item.size()) break;
            lists.push_back(std::move(ids));
        }
        // `[[1,2],[3]]` gives two lists for two items and is accepted. `[[1],"a"]` stops at the
        // string with one list for two items and falls through to the error.
        if (lists.size() == v.size()) return EmbeddingInput(std::move(lists));
    }
    return std::unexpected(r.data_error("data did not match any variant of untagged enum EmbeddingInput"));
}

}  // namespace

Read<ChatCompletionRequest> read_chat_completion_request(Reader& r) {
    // Each case label in the switch below is the position of its field in this table, so adding or
    // reordering an entry means changing the cases to match. The flag is true only for `model` and
    // `messages`.
    static constexpr Field kFields[] = {{"model", true},        {"messages", true},         {"max_tokens", false},
                                        {"temperature", false}, {"top_p", false},           {"stream", false},
                                        {"stop", false},        {"response_format", false}, {"tools", false},
                                        {"tool_choice", false}, {"logprobs", false},        {"top_logprobs", false}};
    ChatCompletionRequest out;
    auto st = r.object("struct ChatCompletionRequest", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        switch (i) {
            case 0: return into(out.model, f, string);
            case 1: return into(out.messages, f, read_chat_messages);
            case 2: return into(out.max_tokens, f, u64);
            case 3: return into(out.temperature, f, f32);
            case 4: return into(out.top_p, f, f32);
            case 5: return into(out.stream, f, boolean);
            case 6: return into(out.stop, f, optional(read_stop_input));
            case 7: return into(out.response_format, f, optional(read_response_format));
            case 8: return into(out.tools, f, optional(read_chat_tools));
            case 9: return into(out.tool_choice, f, optional(read_tool_choice));
            case 10: return into(out.logprobs, f, boolean);
            // The default label serves index 11, the last entry of the table.
            default: return into(out.top_logprobs, f, optional(u64));
        }
    });
    // Turns a failure reported by `object`, including one from any field callback, into this
    // function's error. Only then is the filled record returned.
    CORVANE_TRY(std::move(st));
    return out;
}

Read<CompletionRequest> read_completion_request(Reader& r) {
    static constexpr Field kFields[] = {{"model", true},
                                        {"prompt", true},
                                        {"suffix", false},
                                        {"max_tokens", false},
                                        {"temperature", false},
                                        {"top_p", false},
                                        {"min_p", false},
                                        {"frequency_penalty", false},
                                        {"presence_penalty", false},
                                        {"stream", false},
                                        {"stop", false},
                                        {"logprobs", false}};
    CompletionRequest out;
    auto st = r.object("struct CompletionRequest", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        switch (i) {
            case 0: return into(out.model, f, string);
            case 1: return into(out.prompt, f, string);
            case 2: return into(out.suffix, f, optional(string));
            case 3: return into(out.max_tokens, f, u64);
            case 4: return into(out.temperature, f, f32);
            case 5: return into(out.top_p, f, f32);
            case 6: return into(out.min_p, f, f32);
            case 7: return into(out.frequency_penalty, f, f32);
            case 8: return into(out.presence_penalty, f, f32);
            case 9: return into(out.stream, f, boolean);
            case 10: return into(out.stop, f, optional(read_stop_input));
            default: return into(out.logprobs, f, optional(u64));
        }
    });
    CORVANE_TRY(std::move(st));
    return out;
}

Read<EmbeddingRequest> read_embedding_request(Reader& r) {
    static constexpr Field kFields[] = {
        {"model", true}, {"input", true}, {"encoding_format", false}, {"dimensions", false}};
    EmbeddingRequest out;
    auto st = r.object("struct EmbeddingRequest", kFields, [&](Reader& f, std::size_t i) -> Read<void> {
        switch (i) {
            case 0: return into(out.model, f, string);
            case 1: return into(out.input, f, read_embedding_input);
            case 2: return into(out.encoding_format, f, read_encoding_format);
            // Index 3, the last of the four entries, lands here.
            default: return into(out.dimensions, f, optional(u64));
        }
    });
    CORVANE_TRY(std::move(st));
    return out;
}

Read<SetVramLimitRequest> read_set_vram_limit_request(Reader& r) {
    static constexpr Field kFields[] = {{"limit", true}};
    SetVramLimitRequest out;
    auto st = r.object("struct SetVramLimitRequest", kFields,
                       [&](Reader& f, std::size_t) -> Read<void> { return into(out.limit, f, string); });
    CORVANE_TRY(std::move(st));
    return out;
}

}  // namespace records
}  // namespace corvane::api
