/*
 * Converts the per-token log-probability records of a finished generation into the chat and
 * completion API forms, and cuts per-token texts at a stop string. Both converters first check
 * that the engine returned one record per generated token. They then decode each chosen token and
 * its alternatives through token_text_for_logprobs. Any failure returns an error text through
 * CORVANE_TRY and discards the partial result. The chat form keeps alternatives in engine order,
 * while the completion form sorts them by text and tracks running byte offsets.
 */
#include "server/api/logprobs.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::api {
namespace {

// One element per char of the UTF-8 text.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The records of a requested conversion, checked against the generated ids.
TextResult<const std::vector<core::TokenLogprobs>*> checked_records(const core::GenerationOutput& output) {
    // Logprobs were requested, so missing records are an error, not an empty result.
    if (!output.logprobs) return std::unexpected(std::string("engine did not return requested logprobs"));
    // For example, 3 records for 4 tokens gives "engine returned 3 logprob records for 4 generated
    // tokens".
    if (output.logprobs->size() != output.token_ids.size())
        return std::unexpected(fmt::format("engine returned {} logprob records for {} generated tokens",
                                           output.logprobs->size(), output.token_ids.size()));
    // The pointer refers into output and is valid only while output lives.
    return &*output.logprobs;
}

}  // namespace

TextResult<std::string> token_text_for_logprobs(const ApiTokenizer& tokenizer, std::uint32_t id) {
    const std::uint32_t ids[] = {id};
    auto text = tokenizer.decode(ids);
    if (!text) return std::unexpected(fmt::format("failed to decode token id {}", id));
    // Non-empty decoded text wins. Only text that decodes to nothing falls back to the vocabulary
    // string.
    if (!text->empty()) return std::move(*text);
    if (auto own = tokenizer.token_string(id)) return std::move(*own);
    return std::unexpected(fmt::format("token id {} is not in the tokenizer vocabulary", id));
}

TextResult<ChatLogprobEntry> chat_logprob_entry(const ApiTokenizer& tokenizer, const core::TokenLogprobs& record,
                                                std::uint64_t n) {
    std::string token = CORVANE_TRY(token_text_for_logprobs(tokenizer, record.token));
    ChatLogprobEntry entry;
    // The bytes are taken before the text is moved into entry.token. In the opposite order they
    // would be read from a moved-from string.
    entry.bytes = bytes_of(token);
    entry.token = std::move(token);
    entry.logprob = record.logprob;
    // At most n alternatives, fewer when the engine returned fewer. For example, n = 5 with 3
    // entries gives 3.
    auto count = std::min<std::uint64_t>(n, record.top.size());
    entry.top_logprobs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string alt = CORVANE_TRY(token_text_for_logprobs(tokenizer, record.top[i].first));
        auto bytes = bytes_of(alt);
        entry.top_logprobs.push_back({std::move(alt), record.top[i].second, std::move(bytes)});
    }
    return entry;
}

TextResult<std::optional<ChatLogprobs>> chat_logprobs_from_output(const core::GenerationOutput& output,
                                                                  const ApiTokenizer& tokenizer, bool requested,
                                                                  std::uint64_t n) {
    // Not requested gives success with no value, even when the engine did return records.
    if (!requested) return std::optional<ChatLogprobs>{};
    const auto* records = CORVANE_TRY(checked_records(output));
    ChatLogprobs out;
    out.content.reserve(records->size());
    for (const auto& record : *records) out.content.push_back(CORVANE_TRY(chat_logprob_entry(tokenizer, record, n)));
    return std::optional<ChatLogprobs>(std::move(out));
}

TextResult<std::optional<CompletionLogprobs>> completion_logprobs_from_output(const core::GenerationOutput& output,
                                                                              const ApiTokenizer& tokenizer,
                                                                              std::optional<std::uint64_t> logprobs) {
    if (!logprobs) return std::optional<CompletionLogprobs>{};
    const auto* records = CORVANE_TRY(checked_records(output));
    CompletionLogprobs out;
    std::uint64_t offset = 0;
    for (const auto& record : *records) {
        std::string token = CORVANE_TRY(token_text_for_logprobs(tokenizer, record.token));
        // Keying by decoded text sorts alternatives by text. Two ids that decode to the same text
        // collapse into one entry, and insert_or_assign keeps the later one's logprob.
        std::map<std::string, float> alternatives;
        auto count = std::min<std::uint64_t>(*logprobs, record.top.size());
        for (std::uint64_t i = 0; i < count; ++i) {
            alternatives.insert_or_assign(CORVANE_TRY(token_text_for_logprobs(tokenizer, record.top[i].first)),
                                          record.top[i].second);
        }
        // Each offset is the byte length of all earlier tokens. For example, tokens "He" and "llo"
        // give 0 and 2.
        out.text_offset.push_back(offset);
        offset += token.size();
        out.tokens.push_back(std::move(token));
        out.token_logprobs.push_back(record.logprob);
        out.top_logprobs.emplace_back(alternatives.begin(), alternatives.end());
    }
    return std::optional<CompletionLogprobs>(std::move(out));
}

std::vector<std::string> truncate_pieces_at_stop(std::vector<std::string> pieces,
                                                 const std::vector<std::string>& stops) {
    std::string joined;
    for (const auto& p : pieces) joined.append(p);
    // This is the earliest match over all stops. npos from a stop with no match never lowers it.
    std::size_t cut = std::string::npos;
    for (const auto& stop : stops)
        if (!stop.empty()) cut = std::min(cut, joined.find(stop));
    // With no match, the pieces are returned unchanged.
    if (cut == std::string::npos) return pieces;
    std::vector<std::string> out;
    std::size_t offset = 0;
    for (auto& p : pieces) {
        // Pieces that start at or after the cut are dropped.
        if (offset >= cut) break;
        // A cut inside a multi-byte character keeps none of it.
        auto keep = std::min(p.size(), cut - offset);
        while (keep > 0 && keep < p.size() && (static_cast<unsigned char>(p[keep]) & 0xC0) == 0x80) --keep;
        // The offset advances by the full piece, not by keep, so it stays a position in joined.
        // For example, pieces "ab" and "cd" with stop "c" give cut 2, and the result is ["ab"].
        offset += p.size();
        p.resize(keep);
        // The piece holding the cut is kept even when it shrinks to empty.
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace corvane::api
