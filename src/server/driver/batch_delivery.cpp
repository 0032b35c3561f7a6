/*
 * Delivers a generation's events without blocking. Per-request generations feed pieces through
 * take_piece or forward_piece_to_stream. Batched requests move between two maps keyed by the
 * batcher's request id: a request stays in `in_flight` while its client reads, and moves to
 * `detached` once its channel refuses a piece. From `detached` no further pieces are offered, and
 * stop_abandoned cancels it in the batcher between steps. Each InFlightRequest owns its sender and
 * permit, so destroying a record ends the client's stream and frees the permit.
 */
#include "server/driver/batch_delivery.hpp"

#include <utility>

#include "base/try.hpp"
#include "server/driver/core_events.hpp"

namespace corvane::server {

engine::EngineResult<void> forward_piece_to_stream(core::RequestTimer& timer, core::EventSender& events,
                                                   const engine::TokenPiece& piece) {
    core::metrics_record_first_token(timer);
    // A full channel and a closed one both end the generation; the piece is not retried.
    if (events.try_send(core::DriverEvent{core_piece(piece)}) != core::TrySend::sent) {
        return std::unexpected(Error(std::string(kStreamReceiverClosed)));
    }
    return {};
}

InFlightRequest::InFlightRequest(core::EventSender events, AdmissionPermit permit)
    : events_(std::move(events)), permit_(std::move(permit)) {
    core::metrics().batch_size_current.fetch_add(1);
}

InFlightRequest::InFlightRequest(InFlightRequest&& other) noexcept
    : timer(other.timer),
      generated(other.generated),
      events_(std::move(other.events_)),
      permit_(std::move(other.permit_)) {
    // A moved-from std::optional stays engaged with a moved-from value; resetting it makes the
    // source's finish return early, so the metrics and the permit are settled only once.
    other.events_.reset();
    other.permit_.reset();
}

InFlightRequest& InFlightRequest::operator=(InFlightRequest&& other) noexcept {
    if (this == &other) return *this;
    finish();
    timer = other.timer;
    generated = other.generated;
    events_ = std::move(other.events_);
    permit_ = std::move(other.permit_);
    other.events_.reset();
    other.permit_.reset();
    return *this;
}

void InFlightRequest::finish() {
    // A moved-from or already finished record has no sender, so the rest runs at most once per
    // record.
    if (!events_) return;
    // Accounting first, so that a client who sees its stream end finds its permit free again.
    permit_.reset();
    core::metrics_record_request_done(timer.start);
    events_.reset();
}

engine::EngineResult<void> InFlightRequest::take_piece(const engine::TokenPiece& piece, bool forward) {
    ++generated;
    if (forward) return forward_piece_to_stream(timer, *events_, piece);
    // Without forwarding, the closed channel is seen only here, and the error makes the generation
    // stop at this token.
    if (abandoned()) return std::unexpected(Error(std::string(kStreamReceiverClosed)));
    return {};
}

bool drop_if_abandoned(DriverCommand& command) {
    const core::EventSender* events = std::visit(
        [](auto& c) -> const core::EventSender* {
            // Only alternatives with an `events` member are generating commands; the others never
            // count as abandoned.
            if constexpr (requires { c.events; }) {
                return &c.events;
            } else {
                return nullptr;
            }
        },
        command.value);
    if (events == nullptr || !events->is_closed()) return false;
    core::decrement_saturating(core::metrics().requests_waiting);
    core::metrics_record_abandoned(false, 0);
    return true;
}

void admit_to_batch(DriverBatch& batch, InFlightMap& in_flight, InFlightMap& detached,
                    engine::GenerationRequest request, core::EventSender events, AdmissionPermit permit) {
    auto& m = core::metrics();
    if (events.is_closed()) {
        core::decrement_saturating(m.requests_waiting);
        core::metrics_record_abandoned(false, 0);
        return;  // the permit and the sender go with this frame
    }
    auto id = batch.submit(std::move(request));
    core::decrement_saturating(m.requests_waiting);
    // A rejected submission is answered with the error. The permit is returned at once by moving
    // it into a block that ends immediately.
    if (!id) {
        (void)events.try_send(core::DriverEvent{core::GenerationError{id.error().message()}});
        { auto returned = std::move(permit); }
        return;  // the sender goes with this frame
    }
    // insert_or_assign over an existing id would finish the old record first, through the move
    // assignment.
    in_flight.insert_or_assign(*id, InFlightRequest(std::move(events), std::move(permit)));
    // Outputs the submission already produced are delivered now rather than after the next step.
    dispatch_batch_outputs(batch.drain_outputs(), in_flight, detached);
}

void dispatch_batch_outputs(std::vector<engine::BatchOutput> outputs, InFlightMap& in_flight, InFlightMap& detached) {
    for (auto& output : outputs) {
        const auto k = output.request_id;
        if (auto* piece = std::get_if<engine::OwnedTokenPiece>(&output.value)) {
            auto it = in_flight.find(k);
            // A piece for an id that is no longer in flight (detached or finished) is dropped.
            if (it == in_flight.end()) continue;
            core::metrics_record_first_token(it->second.timer);
            if (it->second.offer(core::DriverEvent{core_piece(std::move(*piece))}) != core::TrySend::sent) {
                // Detaching keeps the record, and so the permit, alive until stop_abandoned
                // cancels the request; later pieces for this id find nothing in `in_flight` and
                // are skipped.
                auto node = in_flight.extract(it);
                detached.insert_or_assign(k, std::move(node.mapped()));
            }
            continue;
        }
        if (auto* failed = std::get_if<engine::BatchFailure>(&output.value)) {
            // That request alone ends with its error, as on the per-request road.
            if (auto node = in_flight.extract(k)) {
                offer_result(node.mapped(), std::unexpected(std::move(failed->error)));
            } else {
                detached.erase(k);
            }
            continue;
        }
        // The output is neither a piece nor a failure, so it is the finished generation.
        auto& finished = std::get<engine::GenerationOutput>(output.value);
        // The record is extracted, so it dies at the end of the iteration and the stream ends
        // after the output. A detached request that still finished is only counted, with nothing
        // offered.
        if (auto node = in_flight.extract(k)) {
            core::metrics_record_completion(node.mapped().timer, finished.token_ids.size(), finished.cached_tokens);
            (void)node.mapped().offer(core::DriverEvent{core_output(std::move(finished))});
        } else if (auto gone = detached.extract(k)) {
            core::metrics_record_completion(gone.mapped().timer, finished.token_ids.size(), finished.cached_tokens);
        }
    }
}

engine::EngineResult<std::size_t> stop_abandoned(DriverBatch& batch, InFlightMap& in_flight, InFlightMap& detached) {
    // The first pass moves every abandoned record to `detached`; `it++` advances before extract
    // invalidates the node.
    for (auto it = in_flight.begin(); it != in_flight.end();) {
        if (!it->second.abandoned()) {
            ++it;
            continue;
        }
        auto node = in_flight.extract(it++);
        detached.insert_or_assign(node.key(), std::move(node.mapped()));
    }
    std::size_t stopped = 0;
    while (!detached.empty()) {
        auto node = detached.extract(detached.begin());
        // On a batcher failure that failure is returned at once, and the entries not yet taken
        // stay in `detached`.
        const auto cancelled = CORVANE_TRY(batch.cancel(node.key()));
        // An empty result is not recorded as abandoned, but the record still dies with `node` and
        // counts toward `stopped`.
        if (cancelled) core::metrics_record_abandoned(cancelled->started, cancelled->generated);
        ++stopped;
    }
    return stopped;
}

}  // namespace corvane::server
