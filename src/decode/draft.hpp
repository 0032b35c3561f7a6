#pragma once
// A draft model's proposal loop: k tokens decoded on the draft's own session, each chosen by the
// request's token selection (supplied by the engine).
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "decode/engine_session.hpp"

namespace corvane::decode {

struct DraftModel {
    const ort::OrtSession& session;
    SequenceKvStore& store;
    PresentKvMirror* bridge = nullptr;
};

// The draft slot of a session record: the draft's decode session, history and cached count, and its
// sequence in the draft model's paged store.
struct DraftSlot {
    DecodeSequence seq;
    std::uint64_t sequence = 0;
};

// What the token selection sees for one proposal.
struct DraftContext {
    std::span<const std::uint32_t> context_tokens;  // the draft history's prompt part
    std::span<const std::uint32_t> generated_ids;   // the target's generated ids, then the proposals so far
    std::string_view generated_text;
    std::uint64_t step;
};
using DraftSelector = std::function<Result<std::uint32_t>(const std::vector<float>& row, const DraftContext& context)>;

// Proposes k tokens; `generated` / `generated_text` / `generated_count` describe the target's output so far.
Result<std::vector<std::uint32_t>> draft_step(const DraftModel& draft, DraftSlot& slot, std::size_t k,
                                              std::span<const std::uint32_t> generated, std::string_view generated_text,
                                              std::uint64_t generated_count, const DraftSelector& select);

}  // namespace corvane::decode
