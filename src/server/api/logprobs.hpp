#pragma once
// Log-probability records of a finished generation in the API's chat and completion forms,
// and the per-token texts cut at a stop string.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/core/generation.hpp"
#include "server/api/tokenizer.hpp"
#include "server/api/logprob_records.hpp"

namespace corvane::api {

// The decoded token, or its vocabulary string when it decodes to nothing.
TextResult<std::string> token_text_for_logprobs(const ApiTokenizer& tokenizer, std::uint32_t id);
TextResult<ChatLogprobEntry> chat_logprob_entry(const ApiTokenizer& tokenizer, const core::TokenLogprobs& record,
                                                std::uint64_t n);
// Nothing when not requested.
TextResult<std::optional<ChatLogprobs>> chat_logprobs_from_output(const core::GenerationOutput& output,
                                                                  const ApiTokenizer& tokenizer, bool requested,
                                                                  std::uint64_t n);
TextResult<std::optional<CompletionLogprobs>> completion_logprobs_from_output(const core::GenerationOutput& output,
                                                                              const ApiTokenizer& tokenizer,
                                                                              std::optional<std::uint64_t> logprobs);

// The pieces up to the earliest non-empty stop string in their concatenation.
std::vector<std::string> truncate_pieces_at_stop(std::vector<std::string> pieces,
                                                 const std::vector<std::string>& stops);

}  // namespace corvane::api
