#pragma once
// The generation records the streaming side reads from a driver's event channel.
// They mirror the engine's records field for field; once the engine target exists these
// become aliases of its types.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/http/channel.hpp"

namespace corvane::http {

struct FinishReason {
    enum class Kind { length, eos, stop_sequence, context_limit };
    Kind kind = Kind::length;
    std::size_t stop_index = 0;  // the matched stop entry, for stop_sequence

    static FinishReason length() { return {Kind::length, 0}; }
    static FinishReason eos() { return {Kind::eos, 0}; }
    static FinishReason stop_sequence(std::size_t index) { return {Kind::stop_sequence, index}; }
    static FinishReason context_limit() { return {Kind::context_limit, 0}; }
};

struct TokenPiece {
    std::string text;
    std::uint32_t token_id = 0;
    std::optional<FinishReason> finish;
};

struct TokenLogprobs {
    std::uint32_t token_id = 0;
    float logprob = 0;
    std::vector<std::pair<std::uint32_t, float>> top;  // most likely first
};

struct GenerationOutput {
    FinishReason finish;
    std::string text;
    std::vector<std::uint32_t> token_ids;
    std::optional<std::vector<TokenLogprobs>> logprobs;
};

struct GenerationError {
    std::string message;
};

// One event of a generation, offered by the driver thread.
using DriverEvent = std::variant<TokenPiece, GenerationOutput, GenerationError>;
using EventSender = Sender<DriverEvent>;
using EventReceiver = Receiver<DriverEvent>;

inline constexpr std::size_t kEventChannelCapacity = 16;

inline std::pair<EventSender, EventReceiver> event_channel() {
    return channel<DriverEvent>(kEventChannelCapacity);
}

}  // namespace corvane::http
