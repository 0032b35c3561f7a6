#pragma once
// The generation records the streaming side reads from a driver's event channel.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/request.hpp"
#include "server/core/channel.hpp"

namespace corvane::core {

using engine::FinishReason;
using engine::GenerationOutput;
using engine::TokenLogprobs;
// A committed token's piece, owning its text.
using TokenPiece = engine::OwnedTokenPiece;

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
