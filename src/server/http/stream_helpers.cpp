/*
 * Extracts tool calls from generated text, trims a run of per-token texts at the first stop
 * string, and recognises one engine error by a fixed phrase in its message.
 */
#include "server/http/stream_helpers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane::http {

std::vector<ChunkToolCall> parse_tool_calls(std::string_view text) {
    static constexpr std::string_view kOpen = "<tool_call>";
    static constexpr std::string_view kClose = "</tool_call>";
    std::vector<ChunkToolCall> calls;
    std::size_t pos = 0;
    for (;;) {
        auto open = text.find(kOpen, pos);
        if (open == std::string_view::npos) break;
        auto inner_start = open + kOpen.size();
        auto close = text.find(kClose, inner_start);
        // An opening tag with no closing tag after it ends the scan; otherwise the next search
        // starts after this closing tag, so blocks never overlap.
        if (close == std::string_view::npos) break;
        pos = close + kClose.size();
        auto inner = text.substr(inner_start, close - inner_start);
        while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
        while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
        auto block = nlohmann::ordered_json::parse(inner, nullptr, false);
        // Blocks that fail to parse, are not objects or lack a string name are skipped without
        // using an id, so the kept calls are numbered without gaps.
        if (block.is_discarded() || !block.is_object()) continue;
        auto name = block.find("name");
        if (name == block.end() || !name->is_string()) continue;
        ChunkToolCall call;
        call.id = "call_" + std::to_string(calls.size());
        call.type = "function";
        call.name = name->get<std::string>();
        auto args = block.find("arguments");
        try {
            // dump throws on strings that are not valid UTF-8; such a call is dropped.
            call.arguments = args == block.end() ? std::string("{}") : args->dump();
        } catch (const nlohmann::ordered_json::exception&) {
            continue;  // arguments that cannot be written drop the call
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<std::string> split_pieces_at_stop(std::vector<std::string> pieces, const std::vector<std::string>& stops) {
    std::string joined;
    for (const auto& p : pieces) joined.append(p);
    // Empty stops are skipped because finding an empty string matches at 0 and would cut
    // everything.
    std::size_t cut = std::string::npos;
    for (const auto& stop : stops)
        if (!stop.empty()) cut = std::min(cut, joined.find(stop));
    if (cut == std::string::npos) return pieces;
    std::vector<std::string> out;
    std::size_t offset = 0;
    for (auto& p : pieces) {
        if (offset >= cut) break;
        // Example: pieces "ab", "cd", "ef" with stop "d" give cut 3 and result "ab", "c". The kept
        // length is then backed off any UTF-8 continuation byte so no character is split, and
        // offset grows by the piece's full size before it is resized.
        auto keep = std::min(p.size(), cut - offset);
        while (keep > 0 && keep < p.size() && (static_cast<unsigned char>(p[keep]) & 0xC0) == 0x80) --keep;
        offset += p.size();
        p.resize(keep);
        out.push_back(std::move(p));
    }
    return out;
}

bool is_json_incomplete_error(std::string_view message) {
    return message.find("JSON constrained decoding stopped before a complete JSON value") != std::string_view::npos;
}

}  // namespace corvane::http
