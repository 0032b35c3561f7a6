#pragma once
// ResourceGovernor: resolves memory limits for VRAM, host RAM and optional disk spill against
// capacity providers, derives the KV page budget from the VRAM ceiling, and owns the KV byte
// ledger shared with the admission queue. Lock order: the governor's mutex, then the ledger's.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kv/byte_ledger.hpp"
#include "kv/governor_error.hpp"

namespace corvane::kv {

struct ResourceLimit {
    enum class Kind : std::uint8_t { Bytes = 0, Fraction = 1, Auto = 2 };
    Kind kind = Kind::Auto;
    std::uint64_t bytes = 0;  // Bytes
    float fraction = 0.0f;    // Fraction: share of the provider's total, finite in [0, 1]

    static ResourceLimit of_bytes(std::uint64_t n) { return {Kind::Bytes, n, 0.0f}; }
    static ResourceLimit of_fraction(float f) { return {Kind::Fraction, 0, f}; }
    static ResourceLimit automatic() { return {Kind::Auto, 0, 0.0f}; }
    bool operator==(const ResourceLimit&) const = default;
};

struct ResourceLimits {
    ResourceLimit vram = ResourceLimit::automatic();
    ResourceLimit host_ram = ResourceLimit::automatic();
    std::optional<ResourceLimit> disk_spill;  // absent disables disk spill
    bool operator==(const ResourceLimits&) const = default;
};

class CapacityProvider {
  public:
    virtual ~CapacityProvider() = default;
    virtual std::uint64_t total_bytes() const = 0;
    virtual std::uint64_t available_bytes() const = 0;
};

// A provider answering constants.
class FixedCapacityProvider final : public CapacityProvider {
  public:
    explicit FixedCapacityProvider(std::uint64_t total) : total_(total), available_(total) {}
    FixedCapacityProvider(std::uint64_t total, std::uint64_t available) : total_(total), available_(available) {}
    std::uint64_t total_bytes() const override { return total_; }
    std::uint64_t available_bytes() const override { return available_; }

  private:
    std::uint64_t total_;
    std::uint64_t available_;
};

struct CapacityProviders {
    std::shared_ptr<const CapacityProvider> vram;
    std::shared_ptr<const CapacityProvider> host_ram;
    std::shared_ptr<const CapacityProvider> disk;  // optional
};

struct FixedReservations {
    std::uint64_t weights = 0;
    std::uint64_t activations = 0;
    std::uint64_t overhead = 0;
};

struct KvPageSize {
    std::uint64_t bytes_per_page = 0;
    std::uint64_t tokens_per_page = 0;
};

struct KvPageBudget {
    std::uint64_t bytes = 0;  // VRAM ceiling minus fixed reservations
    std::uint64_t total_pages = 0;
    std::uint64_t max_total_tokens = 0;
    std::uint64_t reserved_bytes = 0;
    bool operator==(const KvPageBudget&) const = default;
};

struct ResolvedLimits {
    bool disk_spill_enabled = false;
    std::uint64_t disk_spill_bytes = 0;
    std::uint64_t vram_bytes = 0;
    std::uint64_t host_ram_bytes = 0;
    bool operator==(const ResolvedLimits&) const = default;
};

struct ResourceUsage {
    std::uint64_t used = 0;
    std::uint64_t limit = 0;
    std::uint64_t headroom = 0;
    bool operator==(const ResourceUsage&) const = default;
};

struct ResourceSnapshot {
    struct Configured {
        ResourceLimit vram;
        ResourceLimit host_ram;
        std::optional<ResourceLimit> disk_spill;
    };
    struct Resolved {
        std::uint64_t vram_bytes = 0;
        std::uint64_t host_ram_bytes = 0;
        std::optional<std::uint64_t> disk_spill_bytes;
    };
    Configured configured_limits;
    Resolved resolved_limits;
    KvPageBudget derived_kv_budget;
    ResourceUsage vram;
    ResourceUsage host_ram;
    std::optional<ResourceUsage> disk_spill;
};

struct LimitChangeReport {
    ResolvedLimits previous;
    ResolvedLimits current;
    std::vector<std::uint8_t> over_capacity_codes;  // 0..3 when the ledger holds more than its new capacity
    KvPageBudget budget;
    std::uint64_t previous_capacity = 0;
    std::uint64_t new_capacity = 0;
    std::uint64_t used = 0;
    std::uint64_t excess = 0;
};

template <typename T>
using GovernorResult = std::expected<T, ResourceGovernorError>;

// Resolves one limit against a provider's total: Bytes n -> min(total, n); Fraction f -> round(f * total);
// Auto -> round(k * total) with k 0.9f (VRAM), 0.25 (host RAM) or 1.0 (disk spill).
GovernorResult<std::uint64_t> resolve_resource_limit(const ResourceLimit& limit, const CapacityProvider& provider,
                                                     std::string_view resource);
GovernorResult<ResolvedLimits> resolve_resource_limits(const ResourceLimits& limits,
                                                       const CapacityProviders& providers);
GovernorResult<KvPageBudget> derive_kv_page_budget(std::uint64_t ceiling, const FixedReservations& reservations,
                                                   std::uint64_t page_bytes, std::uint64_t tokens_per_page);

// Resource names in messages.
inline constexpr std::string_view kVramResource = "vram";
inline constexpr std::string_view kHostRamResource = "host RAM";
inline constexpr std::string_view kDiskSpillResource = "disk spill";

class ResourceGovernor {
  public:
    static GovernorResult<ResourceGovernor> create(ResourceLimits limits, CapacityProviders providers,
                                                   FixedReservations reservations, KvPageSize page_size);
    ResourceGovernor(ResourceGovernor&&) noexcept;
    ResourceGovernor& operator=(ResourceGovernor&&) noexcept;
    ~ResourceGovernor();

    // Changes the VRAM limit (host RAM and disk stay as configured). Bytes already reserved are
    // kept; while they exceed the new capacity no reservation succeeds.
    GovernorResult<LimitChangeReport> set_vram_limit(ResourceLimit vram);
    ResourceSnapshot snapshot() const;
    const std::shared_ptr<KvByteLedger>& ledger() const { return ledger_; }

  private:
    struct State;
    ResourceGovernor(std::unique_ptr<State> state, std::shared_ptr<KvByteLedger> ledger);

    std::unique_ptr<State> state_;
    std::shared_ptr<KvByteLedger> ledger_;
};

}  // namespace corvane::kv
