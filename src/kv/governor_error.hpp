/*
 * Holds one resource-governor failure as one of ten payload structs in a std::variant. The wrapper
 * converts implicitly from any payload, tests which payload it holds, compares by value, and
 * renders the message through to_string. Each payload carries only the numbers and texts its
 * message needs.
 */
#pragma once
// Errors of the resource governor. Variants 4 to 9 belong to host-memory arbitration, which this
// system does not perform; they exist with their texts only.
#include <cstdint>
#include <string>
#include <variant>

namespace corvane::kv {

struct ResourceGovernorError {
    struct CannotSatisfyLoweredLimit {
        std::uint64_t requested_bytes;
        std::uint64_t minimum_bytes;
        std::string reason;
        bool operator==(const CannotSatisfyLoweredLimit&) const = default;
    };
    struct InvalidFraction {
        std::string tier;
        std::string fraction;  // the value as printed
        bool operator==(const InvalidFraction&) const = default;
    };
    struct MissingDiskCapacityProvider {
        bool operator==(const MissingDiskCapacityProvider&) const = default;
    };
    struct BudgetArithmeticOverflow {
        std::string operation;
        std::string reason;
        bool operator==(const BudgetArithmeticOverflow&) const = default;
    };
    struct InvalidHostRequest {
        std::string reason;
        bool operator==(const InvalidHostRequest&) const = default;
    };
    struct HostQuotaDenied {
        std::uint64_t requested_bytes;
        std::uint64_t reclaimable_budget_bytes;
        bool operator==(const HostQuotaDenied&) const = default;
    };
    struct HostMailboxBackpressure {
        std::uint64_t capacity;
        bool operator==(const HostMailboxBackpressure&) const = default;
    };
    struct HostPressureTimeout {
        std::uint64_t request_id;
        bool operator==(const HostPressureTimeout&) const = default;
    };
    struct HostReconfigurationInvalidated {
        std::uint64_t request_id;
        // This is the generation the ticket was admitted under, printed beside current_generation
        // to show the mismatch.
        std::uint64_t stale_generation;
        std::uint64_t current_generation;
        bool operator==(const HostReconfigurationInvalidated&) const = default;
    };
    struct HostLedgerInvariant {
        std::string operation;
        std::string reason;
        bool operator==(const HostLedgerInvariant&) const = default;
    };

    using Value = std::variant<CannotSatisfyLoweredLimit, InvalidFraction, MissingDiskCapacityProvider,
                               BudgetArithmeticOverflow, InvalidHostRequest, HostQuotaDenied, HostMailboxBackpressure,
                               HostPressureTimeout, HostReconfigurationInvalidated, HostLedgerInvariant>;

    // The constructor is a non-explicit template, so code can return or pass a payload struct
    // directly, for example E::HostPressureTimeout{7}, where a ResourceGovernorError is expected.
    // A type that Value cannot be built from fails to compile here.
    template <typename V>
    ResourceGovernorError(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

    // V must be exactly one of the alternatives. std::holds_alternative rejects at compile time a
    // type that is not in Value, or one that occurs in it twice.
    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    std::string to_string() const;
    // Two errors are equal only when they hold the same alternative and that alternative's
    // defaulted operator== finds all its fields equal. Every payload declares one, so the
    // defaulted comparison of Value compiles.
    bool operator==(const ResourceGovernorError&) const = default;

    Value value;
};

}  // namespace corvane::kv
