#pragma once
// Turning engine results into a generation's events without ever waiting on its client: the
// token sink of the per-request path, the driver's record of a batched request, admission into
// a batch and delivery of the batcher's outputs.
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/entry/continuous_batcher.hpp"
#include "engine/request.hpp"
#include "server/driver/admission.hpp"
#include "server/driver/driver_backend.hpp"
#include "server/driver/driver_command.hpp"
#include "server/core/generation.hpp"
#include "server/core/metrics.hpp"

namespace corvane::server {

inline constexpr std::string_view kStreamReceiverClosed = "stream receiver closed";

// Records the time to first token, then offers the piece; "stream receiver closed" when the
// channel is full (16 unread events) or its receiver is gone.
engine::EngineResult<void> forward_piece_to_stream(core::RequestTimer& timer, core::EventSender& events,
                                                   const engine::TokenPiece& piece);

// One running generation as the driver keeps it. Creating one starts its clock and raises the
// current batch size. Destroying a live record returns the permit, records the end-to-end
// latency and lowers the current batch size, then drops the event sender (the client's stream
// ends after its buffered events).
class InFlightRequest {
  public:
    InFlightRequest(core::EventSender events, AdmissionPermit permit);
    InFlightRequest(InFlightRequest&& other) noexcept;
    // Finishes the record held before.
    InFlightRequest& operator=(InFlightRequest&& other) noexcept;
    ~InFlightRequest() { finish(); }

    core::RequestTimer timer;
    // Tokens generated for it so far (on the per-request path).
    std::uint64_t generated = 0;
    // Offers an event without waiting.
    core::TrySend offer(core::DriverEvent event) { return events_->try_send(std::move(event)); }
    core::EventSender& events() { return *events_; }
    // Whether its client has gone: nobody receives its events any more.
    bool abandoned() const { return events_ && events_->is_closed(); }
    // The token sink of a per-request generation: counts the token and forwards its piece (only
    // counts it when `forward` is false); "stream receiver closed" once the client has gone, which
    // stops the generation at that token.
    engine::EngineResult<void> take_piece(const engine::TokenPiece& piece, bool forward = true);

  private:
    void finish();

    std::optional<core::EventSender> events_;
    std::optional<AdmissionPermit> permit_;
};

// Offers the final event of a generation (its output, with the completion metrics, or its error's
// outermost message); a refused offer is dropped. A generation that failed because its client had
// gone is counted as abandoned.
void offer_result(InFlightRequest& record, engine::EngineResult<engine::GenerationOutput> result);

// Whether a generating command's client has gone before it starts; if so it has left the
// requests-waiting gauge and been counted as abandoned, and the caller drops it unrun (which returns
// its permit). False for every other command.
bool drop_if_abandoned(DriverCommand& command);

using InFlightMap = std::unordered_map<std::uint64_t, InFlightRequest>;

// Submits the request to the batcher and delivers whatever the submission already produced; a
// request whose client has gone already is dropped unsubmitted.
void admit_to_batch(DriverBatch& batch, InFlightMap& in_flight, InFlightMap& detached,
                    engine::GenerationRequest request, core::EventSender events, AdmissionPermit permit);

// Delivers the batcher's outputs in order; a request whose channel refuses a piece is detached,
// for stop_abandoned to end. A failure ends its own request with an error event.
void dispatch_batch_outputs(std::vector<engine::BatchOutput> outputs, InFlightMap& in_flight, InFlightMap& detached);

// Ends, between two steps, every detached request and every one whose client has gone: each leaves
// the batcher at once and its record is destroyed, which frees its row and returns its permit.
// How many were ended, or the batcher's failure.
engine::EngineResult<std::size_t> stop_abandoned(DriverBatch& batch, InFlightMap& in_flight, InFlightMap& detached);

}  // namespace corvane::server
