#pragma once
// The generation records the streaming side reads from a driver's event channel.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/request.hpp"
#include "server/http/channel.hpp"

namespace corvane::http {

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

inline constexpr std::size_t kEventChannelCapacity = 16;

inline bool is_token_piece(const DriverEvent& event) { return std::holds_alternative<TokenPiece>(event); }

inline std::pair<EventSender, EventReceiver> event_channel() {
    return channel<DriverEvent>(kEventChannelCapacity);
}

}  // namespace corvane::http
