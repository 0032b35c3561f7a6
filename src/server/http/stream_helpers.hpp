#pragma once
// Helpers of the streaming tasks: tool-call blocks in generated text, cutting per-token
// texts at a stop string, and recognising the engine's incomplete-JSON error.
#include <string>
#include <string_view>
#include <vector>

#include "server/http/sse.hpp"

namespace corvane::http {

// "<tool_call>{…}</tool_call>" blocks with a string "name", in order of appearance; ids
// "call_0", "call_1", …; `arguments` is the compact JSON of the block's "arguments" ("{}" when absent).
std::vector<ChunkToolCall> parse_tool_calls(std::string_view text);

// The texts up to the earliest occurrence of any non-empty stop string in their
// concatenation, the last one shortened to it (at a character boundary).
std::vector<std::string> split_pieces_at_stop(std::vector<std::string> pieces, const std::vector<std::string>& stops);

bool is_json_incomplete_error(std::string_view message);

}  // namespace corvane::http
