/*
 * Turns a ResourceGovernorError into a one-line message by visiting its variant with one lambda
 * per alternative, combined into a single visitor by Overload. Each message fills in the
 * alternative's fields, then ends with what the caller can do about the failure, or why nothing
 * will help.
 */
#include "kv/governor_error.hpp"

#include <fmt/format.h>

#include "kv/overload.hpp"

namespace corvane::kv {

std::string ResourceGovernorError::to_string() const {
    using E = ResourceGovernorError;
    // std::visit needs a lambda for every alternative of Value, so an alternative added to the
    // header without one here fails to compile. All lambdas must return the same type,
    // std::string, for the visit to have one result type.
    return std::visit(
        Overload{
            [](const E::CannotSatisfyLoweredLimit& e) {
                // minimum_bytes is printed twice, as the requirement and as the suggested new
                // limit. For example, requested 1000 and minimum 4096 give "requested 1000 B, but
                // at least 4096 B is required; <reason>; raise the limit to at least 4096 B ...".
                return fmt::format(
                    "cannot satisfy lowered resource limit: requested {} B, but at least {} B is required; {}; raise "
                    "the limit to at least {} B or reduce the model's fixed memory/KV page requirements",
                    e.requested_bytes, e.minimum_bytes, e.reason, e.minimum_bytes);
            },
            [](const E::InvalidFraction& e) {
                // The fraction field is already text, so a NaN or out-of-range value appears
                // exactly as the caller rendered it.
                return fmt::format(
                    "invalid {} resource fraction {}: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a "
                    "valid fraction, or ResourceLimit::Auto",
                    e.tier, e.fraction);
            },
            [](const E::MissingDiskCapacityProvider&) {
                // This is wrapped in std::string because a bare literal would make this lambda
                // return const char* and break the single result type the visit needs.
                return std::string(
                    "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
                    "provider or set disk_spill_limit to None");
            },
            [](const E::BudgetArithmeticOverflow& e) {
                return fmt::format(
                    "cannot derive a valid resource budget because {} overflowed u64; {}; reduce the configured "
                    "ceiling, fixed reservations, KV page size, or tokens per page",
                    e.operation, e.reason);
            },
            [](const E::InvalidHostRequest& e) {
                return fmt::format(
                    "host page request is invalid: {}; request a non-zero extent no larger than the reclaimable host "
                    "budget",
                    e.reason);
            },
            [](const E::HostQuotaDenied& e) {
                // Both figures are byte counts, compared against the whole reclaimable budget and
                // not against current headroom. That is why the text says retrying cannot help.
                return fmt::format(
                    "host quota denied: requested {} B but the machine-wide reclaimable host budget is only {} B; this "
                    "request can never be satisfied even after full reclaim",
                    e.requested_bytes, e.reclaimable_budget_bytes);
            },
            [](const E::HostMailboxBackpressure& e) {
                return fmt::format(
                    "host pressure mailbox is full: all {} cancellation slots are reserved; retry after an outstanding "
                    "ticket resolves",
                    e.capacity);
            },
            [](const E::HostPressureTimeout& e) {
                return fmt::format("host pressure ticket {} timed out before it could be granted or claimed",
                                   e.request_id);
            },
            [](const E::HostReconfigurationInvalidated& e) {
                // The two generations let the reader see how far the governor moved on since the
                // ticket was admitted.
                return fmt::format(
                    "host pressure ticket {} was invalidated by HostGovernor reconfiguration (admitted under "
                    "generation {}, current generation {})",
                    e.request_id, e.stale_generation, e.current_generation);
            },
            [](const E::HostLedgerInvariant& e) {
                return fmt::format(
                    "host ledger arithmetic error during {}: {}; overflow, negative headroom, duplicate physical "
                    "identity, or a snapshot mismatch is a hard conformance failure",
                    e.operation, e.reason);
            },
        },
        value);
}

}  // namespace corvane::kv
