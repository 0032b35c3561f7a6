#pragma once
// The generation records the streaming side reads from a driver's event channel. They are the
// server's own plain copies of the engine's results, so that nothing above core sees the engine:
// the driver converts (server/driver/core_events.hpp).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/core/channel.hpp"

namespace corvane::core {

using TokenId = std::uint32_t;

// Why a generation ended.
struct FinishReason {
    struct Length {
        bool operator==(const Length&) const = default;
    };
    struct Eos {
        bool operator==(const Eos&) const = default;
    };
    // The stop sequence at `index` of the request's list matched.
    struct StopSequence {
        std::uint64_t index;
        bool operator==(const StopSequence&) const = default;
    };
    struct ContextLimit {
        bool operator==(const ContextLimit&) const = default;
    };
    std::variant<Length, Eos, StopSequence, ContextLimit> value;

    static FinishReason length() { return {Length{}}; }
    static FinishReason eos() { return {Eos{}}; }
    static FinishReason stop_sequence(std::uint64_t index) { return {StopSequence{index}}; }
    static FinishReason context_limit() { return {ContextLimit{}}; }
    bool operator==(const FinishReason&) const = default;
};

// One generated token's log-probability and the most likely alternatives.
struct TokenLogprobs {
    std::vector<std::pair<TokenId, float>> top;  // highest first
    TokenId token = 0;
    float logprob = 0.0F;
    bool operator==(const TokenLogprobs&) const = default;
};

// A finished generation: the ids decoded as one sequence, special tokens skipped.
struct GenerationOutput {
    FinishReason finish_reason;
    std::string text;
    std::vector<TokenId> token_ids;
    std::optional<std::vector<TokenLogprobs>> logprobs;
    std::uint64_t cached_tokens = 0;
};

// A committed token's piece, owning its text; the last one carries the finish reason.
struct TokenPiece {
    std::optional<FinishReason> finish_reason;
    std::string text;
    TokenId token_id = 0;
};

struct GenerationError {
    std::string message;
};

// One event of a generation, offered by the driver thread.
using DriverEvent = std::variant<TokenPiece, GenerationOutput, GenerationError>;
using EventSender = Sender<DriverEvent>;
using EventReceiver = Receiver<DriverEvent>;

// Events a generation ends with: its output or its error, and one spare.
inline constexpr std::size_t kFinalEvents = 2;

inline bool is_token_piece(const DriverEvent& event) { return std::holds_alternative<TokenPiece>(event); }

// The channel of a generation of at most `max_new_tokens` pieces: room for every event it can
// produce, so that an offer to an open receiver is never refused, while the memory it can take stays
// bounded by the request itself.
inline std::pair<EventSender, EventReceiver> event_channel(std::uint64_t max_new_tokens) {
    const std::uint64_t room = max_new_tokens > std::numeric_limits<std::size_t>::max() - kFinalEvents
                                   ? std::numeric_limits<std::size_t>::max()
                                   : max_new_tokens + kFinalEvents;
    return channel<DriverEvent>(static_cast<std::size_t>(room));
}

}  // namespace corvane::core
