#include "kv/governor.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/try.hpp"

// Arithmetic
//
// A limit resolves against its provider's total, never its available bytes: the same settings give
// the same limits however busy the machine is when the model loads. Resolution saturates (a byte
// limit above the total is the total; a scaled one rounds and clamps to [0, u64 max]), so it cannot
// fail except for a fraction that is not a finite number in [0, 1].
//
// The KV budget is what the VRAM ceiling leaves after the fixed reservations (weights, activations,
// overhead); its page count is the whole pages that fit in it. A ceiling that cannot hold the reservations plus one
// page is an error, not an empty budget: a model with no KV page could admit nothing. Every sum and product is checked,
// since the limits come from configuration and the providers from the machine.
//
// The ledger's capacity is the budget's bytes. Lowering the limit never takes back bytes already
// reserved: the ledger only refuses new reservations until usage falls below the new capacity, and
// the change report says by how much it is over.
//
// Thread safety: `set_vram_limit` and `snapshot` may be called from any thread; they serialise on
// the governor's mutex, then take the ledger's (the declared lock order). The free functions keep no state.

namespace corvane::kv {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// round(factor * capacity) in double precision, ties away from zero, saturating at 0 and u64 max.
std::uint64_t scaled(double factor, std::uint64_t capacity) {
    const double v = std::round(factor * static_cast<double>(capacity));
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(v);
}

// Shortest decimal digits that read back as the same f32, written without an exponent
// (1e20 prints as 100000000000000000000).
std::string format_fraction(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    const int exponent = std::stoi(std::string(sci.substr(e + 1)));
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        out += digits + std::string(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The share an automatic limit takes: VRAM keeps a tenth free for the runtime and other processes,
// host RAM is shared with everything else on the machine, a spill directory is ours entirely.
double auto_share(std::string_view resource) {
    if (resource == kVramResource) return static_cast<double>(0.9f);
    if (resource == kHostRamResource) return 0.25;
    return 1.0;
}

std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Bytes in use on the provider's device; an available figure above the total counts as nothing used.
std::uint64_t used_bytes(const CapacityProvider& provider) {
    const std::uint64_t total = provider.total_bytes();
    return total - std::min(total, provider.available_bytes());
}

std::string reserve_reason(std::uint64_t reserved) {
    return fmt::format("fixed model weights, activations, and runtime overhead reserve {} B", reserved);
}

}  // namespace

GovernorResult<std::uint64_t> resolve_resource_limit(const ResourceLimit& limit, const CapacityProvider& provider,
                                                     std::string_view resource) {
    const std::uint64_t capacity = provider.total_bytes();
    switch (limit.kind) {
        case ResourceLimit::Kind::Bytes: return std::min(capacity, limit.bytes);
        case ResourceLimit::Kind::Fraction:
            if (!std::isfinite(limit.fraction) || limit.fraction < 0.0f || limit.fraction > 1.0f) {
                return std::unexpected(
                    ResourceGovernorError::InvalidFraction{std::string(resource), format_fraction(limit.fraction)});
            }
            return scaled(static_cast<double>(limit.fraction), capacity);
        case ResourceLimit::Kind::Auto: return scaled(auto_share(resource), capacity);
    }
    return 0;
}

GovernorResult<ResolvedLimits> resolve_resource_limits(const ResourceLimits& limits,
                                                       const CapacityProviders& providers) {
    ResolvedLimits resolved;
    if (limits.disk_spill) {
        if (!providers.disk) return std::unexpected(ResourceGovernorError::MissingDiskCapacityProvider{});
        auto disk = CORVANE_TRY(resolve_resource_limit(*limits.disk_spill, *providers.disk, kDiskSpillResource));
        resolved.disk_spill_enabled = true;
        resolved.disk_spill_bytes = disk;
    }
    auto vram = CORVANE_TRY(resolve_resource_limit(limits.vram, *providers.vram, kVramResource));
    resolved.vram_bytes = vram;
    auto host = CORVANE_TRY(resolve_resource_limit(limits.host_ram, *providers.host_ram, kHostRamResource));
    resolved.host_ram_bytes = host;
    return resolved;
}

GovernorResult<KvPageBudget> derive_kv_page_budget(std::uint64_t ceiling, const FixedReservations& reservations,
                                                   std::uint64_t page_bytes, std::uint64_t tokens_per_page) {
    using E = ResourceGovernorError;
    std::uint64_t reserved = 0;
    if (__builtin_add_overflow(reservations.weights, reservations.activations, &reserved) ||
        __builtin_add_overflow(reserved, reservations.overhead, &reserved)) {
        return std::unexpected(
            E::BudgetArithmeticOverflow{"summing model weights, activations, and runtime overhead",
                                        "the fixed VRAM reservations exceed the representable byte range"});
    }
    // The smallest ceiling that works: the reservations and one page.
    std::uint64_t minimum = 0;
    if (__builtin_add_overflow(reserved, page_bytes, &minimum)) {
        return std::unexpected(
            E::BudgetArithmeticOverflow{"adding one KV page to the fixed VRAM reservations",
                                        "even the one-page minimum exceeds the representable byte range"});
    }
    // Checked after the sums, so that an overflowing reservation is reported as such first.
    if (page_bytes == 0) {
        std::string reason = ceiling < reserved
                                 ? reserve_reason(reserved)
                                 : "the model reports a zero-byte KV page, so no valid page budget can be derived";
        return std::unexpected(E::CannotSatisfyLoweredLimit{ceiling, minimum, std::move(reason)});
    }
    if (ceiling < minimum) {
        return std::unexpected(E::CannotSatisfyLoweredLimit{
            ceiling, minimum,
            ceiling < reserved
                ? reserve_reason(reserved)
                : fmt::format("the remaining {} B cannot hold one {} B KV page", ceiling - reserved, page_bytes)});
    }
    KvPageBudget budget;
    // The ledger gets all of the bytes; the pages are the whole ones that fit (the remainder is slack).
    budget.bytes = ceiling - reserved;
    budget.total_pages = budget.bytes / page_bytes;
    if (__builtin_mul_overflow(budget.total_pages, tokens_per_page, &budget.max_total_tokens)) {
        return std::unexpected(E::BudgetArithmeticOverflow{
            "multiplying KV pages by tokens per page",
            fmt::format("{} pages at {} tokens per page exceed the representable token range", budget.total_pages,
                        tokens_per_page)});
    }
    budget.reserved_bytes = reserved;
    return budget;
}

struct ResourceGovernor::State {
    mutable std::mutex mutex;
    CapacityProviders providers;
    FixedReservations reservations;
    KvPageSize page_size;
    ResourceLimits limits;
    ResolvedLimits resolved;
    KvPageBudget budget;
};

ResourceGovernor::ResourceGovernor(std::unique_ptr<State> state, std::shared_ptr<KvByteLedger> ledger)
    : state_(std::move(state)), ledger_(std::move(ledger)) {}
ResourceGovernor::ResourceGovernor(ResourceGovernor&&) noexcept = default;
ResourceGovernor& ResourceGovernor::operator=(ResourceGovernor&&) noexcept = default;
ResourceGovernor::~ResourceGovernor() = default;

GovernorResult<ResourceGovernor> ResourceGovernor::create(ResourceLimits limits, CapacityProviders providers,
                                                          FixedReservations reservations, KvPageSize page_size) {
    auto resolved = CORVANE_TRY(resolve_resource_limits(limits, providers));
    auto budget = CORVANE_TRY(
        derive_kv_page_budget(resolved.vram_bytes, reservations, page_size.bytes_per_page, page_size.tokens_per_page));
    auto state = std::make_unique<State>();
    state->providers = std::move(providers);
    state->reservations = reservations;
    state->page_size = page_size;
    state->limits = limits;
    state->resolved = resolved;
    state->budget = budget;
    auto ledger = std::make_shared<KvByteLedger>(budget.bytes);
    return ResourceGovernor(std::move(state), std::move(ledger));
}

GovernorResult<LimitChangeReport> ResourceGovernor::set_vram_limit(ResourceLimit vram) {
    std::lock_guard lock(state_->mutex);
    ResourceLimits limits = state_->limits;
    limits.vram = vram;
    auto resolved = CORVANE_TRY(resolve_resource_limits(limits, state_->providers));
    auto budget =
        CORVANE_TRY(derive_kv_page_budget(resolved.vram_bytes, state_->reservations, state_->page_size.bytes_per_page,
                                          state_->page_size.tokens_per_page));

    // Nothing changes unless the new limit resolves and yields a budget; then the ledger first, so
    // that a concurrent reservation already sees the new capacity.
    const LedgerState before = ledger_->set_capacity(budget.bytes);
    LimitChangeReport report;
    report.previous = state_->resolved;
    report.current = resolved;
    report.budget = budget;
    report.previous_capacity = before.capacity;
    report.new_capacity = budget.bytes;
    report.used = before.used;
    report.excess = floored_sub(before.used, budget.bytes);
    if (before.used > budget.bytes) report.over_capacity_codes = {0, 1, 2, 3};

    state_->limits = limits;
    state_->resolved = resolved;
    state_->budget = budget;
    return report;
}

ResourceSnapshot ResourceGovernor::snapshot() const {
    std::lock_guard lock(state_->mutex);
    const LedgerState ledger = ledger_->state();
    ResourceSnapshot s;
    s.configured_limits = {state_->limits.vram, state_->limits.host_ram, state_->limits.disk_spill};
    s.resolved_limits.vram_bytes = state_->resolved.vram_bytes;
    s.resolved_limits.host_ram_bytes = state_->resolved.host_ram_bytes;
    if (state_->resolved.disk_spill_enabled) s.resolved_limits.disk_spill_bytes = state_->resolved.disk_spill_bytes;
    s.derived_kv_budget = state_->budget;
    s.vram = {ledger.used, ledger.capacity, floored_sub(ledger.capacity, ledger.used)};

    // VRAM usage is the ledger's (KV bytes reserved); host RAM and disk usage are the machine's.
    const std::uint64_t host_used = used_bytes(*state_->providers.host_ram);
    s.host_ram = {host_used, state_->resolved.host_ram_bytes, floored_sub(state_->resolved.host_ram_bytes, host_used)};
    if (state_->resolved.disk_spill_enabled && state_->providers.disk) {
        const std::uint64_t disk_used = used_bytes(*state_->providers.disk);
        s.disk_spill = ResourceUsage{disk_used, state_->resolved.disk_spill_bytes,
                                     floored_sub(state_->resolved.disk_spill_bytes, disk_used)};
    }
    return s;
}

}  // namespace corvane::kv
