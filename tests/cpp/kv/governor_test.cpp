/*
 * Tests the path from configured resource limits to a KV page budget. resolve_resource_limit turns
 * one limit into bytes against a capacity provider, and resolve_resource_limits does this for
 * VRAM, host RAM and disk spill in a fixed order. derive_kv_page_budget subtracts fixed
 * reservations from the VRAM ceiling and counts whole pages. ResourceGovernor ties these to a byte
 * ledger whose capacity changes with set_vram_limit. Failing steps return ResourceGovernorError
 * values whose texts are checked word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kv/governor.hpp"

namespace corvane::kv {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The provider reports a total and what is available; available defaults to the total.
std::shared_ptr<const CapacityProvider> fixed(std::uint64_t total, std::optional<std::uint64_t> available = {}) {
    return std::make_shared<FixedCapacityProvider>(total, available.value_or(total));
}

TEST(ResolveResourceLimit, Table) {
    struct Case {
        ResourceLimit limit;
        std::uint64_t capacity;
        std::string_view resource;
        std::uint64_t expected;
    };
    // Automatic VRAM resolves as the fraction 0.9f, a little under 0.9, so 1,000,000,000 bytes
    // gives 899,999,976 rather than 900,000,000. Automatic disk spill takes the whole capacity,
    // and a 5000-byte limit on 4000 bytes of capacity is cut to 4000.
    const std::vector<Case> cases = {
        {ResourceLimit::automatic(), 1'000'000'000, kVramResource, 899'999'976},
        {ResourceLimit::automatic(), 16 * kGiB, kHostRamResource, 4'294'967'296},
        {ResourceLimit::automatic(), 12345, kDiskSpillResource, 12345},
        {ResourceLimit::of_bytes(5000), 4000, kVramResource, 4000},
        {ResourceLimit::of_bytes(3000), 4000, kVramResource, 3000},
        {ResourceLimit::of_fraction(0.5f), 3, kHostRamResource, 2},  // 1.5 rounds away from zero
        {ResourceLimit::of_fraction(0.0f), 3, kHostRamResource, 0},
        {ResourceLimit::of_fraction(1.0f), kU64Max, kVramResource, kU64Max},  // saturates
    };
    for (const Case& c : cases) {
        const auto r = resolve_resource_limit(c.limit, FixedCapacityProvider(c.capacity), c.resource);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.expected) << c.capacity << " " << c.resource;
    }
}

TEST(ResolveResourceLimit, InvalidFractions) {
    struct Case {
        float fraction;
        std::string printed;
    };
    // Only finite fractions in [0, 1] pass. The error carries the value printed with the shortest
    // digits that read back as the same float, written without an exponent: 1e20f appears as 1
    // followed by 20 zeros, -1.0e-7f as -0.0000001 and 2.0f as 2.
    const std::vector<Case> cases = {{1.5f, "1.5"},
                                     {std::nanf(""), "NaN"},
                                     {-0.25f, "-0.25"},
                                     {std::numeric_limits<float>::infinity(), "inf"},
                                     {-std::numeric_limits<float>::infinity(), "-inf"},
                                     {1.1f, "1.1"},
                                     {1e20f, "100000000000000000000"},
                                     {-1.0e-7f, "-0.0000001"},
                                     {12.75f, "12.75"},
                                     {2.0f, "2"}};
    for (const Case& c : cases) {
        const auto r = resolve_resource_limit(ResourceLimit::of_fraction(c.fraction), FixedCapacityProvider(100),
                                              kHostRamResource);
        ASSERT_FALSE(r);
        // kHostRamResource is named "host RAM" in the error.
        EXPECT_EQ(r.error(), ResourceGovernorError(ResourceGovernorError::InvalidFraction{"host RAM", c.printed}))
            << r.error().to_string();
    }
    const auto r =
        resolve_resource_limit(ResourceLimit::of_fraction(1.5f), FixedCapacityProvider(100), kHostRamResource);
    EXPECT_EQ(r.error().to_string(),
              "invalid host RAM resource fraction 1.5: expected a finite value in [0, 1]; use ResourceLimit::Bytes, a "
              "valid fraction, or ResourceLimit::Auto");
}

TEST(ResolveResourceLimits, DiskWithoutProviderFailsFirst) {
    ResourceLimits limits;
    limits.vram = ResourceLimit::of_fraction(7.0f);  // would fail too, but later
    limits.disk_spill = ResourceLimit::automatic();
    const auto r = resolve_resource_limits(limits, CapacityProviders{fixed(100), fixed(100), nullptr});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ResourceGovernorError::MissingDiskCapacityProvider>());
    EXPECT_EQ(r.error().to_string(),
              "disk spill was enabled but no disk capacity provider was supplied; provide a filesystem capacity "
              "provider or set disk_spill_limit to None");
    // VRAM is resolved before host RAM.
    limits.disk_spill.reset();
    limits.host_ram = ResourceLimit::of_fraction(2.0f);
    const auto order = resolve_resource_limits(limits, CapacityProviders{fixed(100), fixed(100), nullptr});
    EXPECT_EQ(order.error(), ResourceGovernorError(ResourceGovernorError::InvalidFraction{"vram", "7"}));
}

TEST(DeriveKvPageBudget, Table) {
    using E = ResourceGovernorError;
    struct Case {
        std::uint64_t ceiling;
        FixedReservations reservations;
        std::uint64_t page_bytes;
        std::uint64_t tokens;
        GovernorResult<KvPageBudget> expected;
    };
    // Fixed reservations are summed and set aside, and what remains of the ceiling is cut into
    // whole pages. First row: 10,000 - 1000 = 9000 bytes, 9000 / 4000 = 2 pages, 2 * 16 = 32
    // tokens, and the 1000 reserved bytes come back as the last figure. The refusals report the
    // least ceiling that would work: 900 + 200 = 1100, and 300 + 200 + 100 = 600 plus one 10-byte
    // page = 610.
    const std::vector<Case> cases = {
        {10'000, {1000, 0, 0}, 4000, 16, KvPageBudget{9000, 2, 32, 1000}},
        {1000,
         {900, 0, 0},
         200,
         16,
         std::unexpected(
             E::CannotSatisfyLoweredLimit{1000, 1100, "the remaining 100 B cannot hold one 200 B KV page"})},
        {500,
         {300, 200, 100},
         10,
         16,
         std::unexpected(E::CannotSatisfyLoweredLimit{
             500, 610, "fixed model weights, activations, and runtime overhead reserve 600 B"})},
        {1000,
         {100, 0, 0},
         0,
         16,
         std::unexpected(E::CannotSatisfyLoweredLimit{
             1000, 100, "the model reports a zero-byte KV page, so no valid page budget can be derived"})},
        {50,
         {100, 0, 0},
         0,
         16,
         std::unexpected(E::CannotSatisfyLoweredLimit{
             50, 100, "fixed model weights, activations, and runtime overhead reserve 100 B"})},
        {kU64Max,
         {kU64Max, 1, 0},
         1,
         1,
         std::unexpected(
             E::BudgetArithmeticOverflow{"summing model weights, activations, and runtime overhead",
                                         "the fixed VRAM reservations exceed the representable byte range"})},
        {kU64Max,
         {kU64Max, 0, 0},
         1,
         1,
         std::unexpected(
             E::BudgetArithmeticOverflow{"adding one KV page to the fixed VRAM reservations",
                                         "even the one-page minimum exceeds the representable byte range"})},
        {kU64Max,
         {0, 0, 0},
         1,
         2,
         std::unexpected(E::BudgetArithmeticOverflow{
             "multiplying KV pages by tokens per page",
             "18446744073709551615 pages at 2 tokens per page exceed the representable token range"})},
    };
    // A zero page size is reported with only the reservations as the requirement, but a ceiling
    // below the reservations (50 < 100) is reported before it. The overflow rows are kU64Max + 1
    // in the reservation sum, kU64Max plus a one-byte page, and kU64Max pages times 2 tokens.
    for (const Case& c : cases) {
        EXPECT_EQ(derive_kv_page_budget(c.ceiling, c.reservations, c.page_bytes, c.tokens), c.expected) << c.ceiling;
    }
    const auto lowered = derive_kv_page_budget(1000, {900, 0, 0}, 200, 16);
    EXPECT_EQ(lowered.error().to_string(),
              "cannot satisfy lowered resource limit: requested 1000 B, but at least 1100 B is required; the "
              "remaining 100 B cannot hold one 200 B KV page; raise the limit to at least 1100 B or reduce the model's "
              "fixed memory/KV page requirements");
}

TEST(ResourceGovernorError, DisplayTexts) {
    using E = ResourceGovernorError;
    const std::vector<std::pair<ResourceGovernorError, std::string>> cases = {
        {E::BudgetArithmeticOverflow{"op", "why"},
         "cannot derive a valid resource budget because op overflowed u64; why; reduce the configured ceiling, fixed "
         "reservations, KV page size, or tokens per page"},
        {E::InvalidHostRequest{"zero"},
         "host page request is invalid: zero; request a non-zero extent no larger than the reclaimable host budget"},
        {E::HostQuotaDenied{10, 5},
         "host quota denied: requested 10 B but the machine-wide reclaimable host budget is only 5 B; this request can "
         "never be satisfied even after full reclaim"},
        {E::HostMailboxBackpressure{8},
         "host pressure mailbox is full: all 8 cancellation slots are reserved; retry after an outstanding ticket "
         "resolves"},
        {E::HostPressureTimeout{3}, "host pressure ticket 3 timed out before it could be granted or claimed"},
        {E::HostReconfigurationInvalidated{3, 1, 2},
         "host pressure ticket 3 was invalidated by HostGovernor reconfiguration (admitted under generation 1, current "
         "generation 2)"},
        {E::HostLedgerInvariant{"claim", "negative"},
         "host ledger arithmetic error during claim: negative; overflow, negative headroom, duplicate physical "
         "identity, or a snapshot mismatch is a hard conformance failure"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// Builds a governor on 8 GiB of VRAM and on 16 GiB of host RAM with 10 GiB available. Only when a
// disk limit is given does it add 16 GiB of disk with 15 GiB available. 1000 bytes are reserved
// for the model, and a page is 4000 bytes holding 16 tokens.
ResourceGovernor governor(std::uint64_t vram_bytes, std::optional<ResourceLimit> disk = {}) {
    ResourceLimits limits{ResourceLimit::of_bytes(vram_bytes), ResourceLimit::automatic(), disk};
    auto g = ResourceGovernor::create(
        limits,
        CapacityProviders{fixed(8 * kGiB), fixed(16 * kGiB, 10 * kGiB), disk ? fixed(16 * kGiB, 15 * kGiB) : nullptr},
        FixedReservations{1000, 0, 0}, KvPageSize{4000, 16});
    EXPECT_TRUE(g) << g.error().to_string();
    return std::move(*g);
}

TEST(ResourceGovernor, SnapshotFigures) {
    const ResourceGovernor g = governor(10'000, ResourceLimit::of_bytes(kGiB));
    ASSERT_TRUE(g.ledger()->try_reserve(3000));
    const ResourceSnapshot s = g.snapshot();
    // The VRAM limit of 10,000 less the 1000 reserved leaves 9000 bytes: two 4000-byte pages, and
    // the ledger's capacity. After reserving 3000, the VRAM figures read 3000, 9000 and 6000.
    EXPECT_EQ(s.derived_kv_budget, (KvPageBudget{9000, 2, 32, 1000}));
    EXPECT_EQ(s.resolved_limits.vram_bytes, 10'000u);
    EXPECT_EQ(s.resolved_limits.host_ram_bytes, 4 * kGiB);
    EXPECT_EQ(s.resolved_limits.disk_spill_bytes, kGiB);
    EXPECT_EQ(s.vram, (ResourceUsage{3000, 9000, 6000}));
    // Host RAM figures come from the provider: 16 - 10 = 6 GiB in use against the 4 GiB resolved
    // limit leaves 0. Disk gives 16 - 15 = 1 GiB in use against its 1 GiB limit.
    EXPECT_EQ(s.host_ram, (ResourceUsage{6 * kGiB, 4 * kGiB, 0}));
    EXPECT_EQ(s.disk_spill, (ResourceUsage{kGiB, kGiB, 0}));
    EXPECT_EQ(s.configured_limits.vram, ResourceLimit::of_bytes(10'000));
    const ResourceGovernor no_disk = governor(10'000);
    // Without a disk limit, the snapshot has no disk figures at all.
    EXPECT_FALSE(no_disk.snapshot().disk_spill);
    EXPECT_FALSE(no_disk.snapshot().resolved_limits.disk_spill_bytes);
}

TEST(ResourceGovernor, ConstructionFailsWithoutKeepingAnything) {
    ResourceLimits limits{ResourceLimit::of_bytes(1000), ResourceLimit::automatic(), std::nullopt};
    const auto g = ResourceGovernor::create(limits, CapacityProviders{fixed(kGiB), fixed(kGiB), nullptr},
                                            FixedReservations{900, 0, 0}, KvPageSize{200, 16});
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is<ResourceGovernorError::CannotSatisfyLoweredLimit>());
}

TEST(ResourceGovernor, LoweringBelowReservedBytesReportsExcessAndBlocksReservations) {
    ResourceGovernor g = governor(10'000);
    ASSERT_TRUE(g.ledger()->try_reserve(8000));
    // Lowering to 6000 sets capacity to 6000 - 1000 = 5000, below the 8000 already reserved. The
    // change still succeeds, reports 8000 - 5000 = 3000 bytes of excess, and drops the budget to
    // one page.
    const auto report = g.set_vram_limit(ResourceLimit::of_bytes(6000));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->previous_capacity, 9000u);
    EXPECT_EQ(report->new_capacity, 5000u);
    EXPECT_EQ(report->used, 8000u);
    EXPECT_EQ(report->excess, 3000u);
    EXPECT_EQ(report->over_capacity_codes, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(report->previous.vram_bytes, 10'000u);
    EXPECT_EQ(report->current.vram_bytes, 6000u);
    EXPECT_EQ(report->budget, (KvPageBudget{5000, 1, 16, 1000}));
    const auto refused = g.ledger()->try_reserve(1);
    ASSERT_FALSE(refused);
    // While used exceeds capacity, even 1 byte is refused, with 0 available and a shortfall of 1.
    EXPECT_EQ(refused.error(), (ReservationShortfall{1, 8000, 5000, 0, 1}));
    g.ledger()->give_back(4000);
    // Giving back 4000 leaves 4000 used, so 1000 more fills the 5000 exactly.
    EXPECT_TRUE(g.ledger()->try_reserve(1000));
    EXPECT_EQ(g.snapshot().vram, (ResourceUsage{5000, 5000, 0}));
    EXPECT_EQ(g.snapshot().configured_limits.vram, ResourceLimit::of_bytes(6000));
}

TEST(ResourceGovernor, RefusedChangeKeepsEverything) {
    ResourceGovernor g = governor(10'000);
    const auto refused = g.set_vram_limit(ResourceLimit::of_bytes(1500));
    ASSERT_FALSE(refused);
    // 1500 cannot hold the 1000 reserved plus one 4000-byte page, so the least working limit is
    // 5000.
    EXPECT_EQ(refused.error().to_string(),
              "cannot satisfy lowered resource limit: requested 1500 B, but at least 5000 B is required; the remaining "
              "500 B cannot hold one 4000 B KV page; raise the limit to at least 5000 B or reduce the model's fixed "
              "memory/KV page requirements");
    // A refused change leaves the resolved limit and the ledger's capacity as they were; a NaN
    // fraction is refused the same way.
    EXPECT_EQ(g.snapshot().resolved_limits.vram_bytes, 10'000u);
    EXPECT_EQ(g.ledger()->state().capacity, 9000u);
    EXPECT_FALSE(g.set_vram_limit(ResourceLimit::of_fraction(std::nanf(""))));
    // Raising works and leaves no excess.
    const auto raised = g.set_vram_limit(ResourceLimit::automatic());
    ASSERT_TRUE(raised);
    EXPECT_TRUE(raised->over_capacity_codes.empty());
    EXPECT_EQ(raised->current.vram_bytes, 7'730'940'928u);  // 0.9f * 8 GiB, exact
}

}  // namespace
}  // namespace corvane::kv
