/*
 * Checks how the resources route turns KV resource figures into text and JSON. Limits are written
 * as bytes, fractions or auto, and the full response body is pinned with and without disk spill. A
 * response built from the figures the driver publishes must match, byte for byte, one built
 * straight from the snapshot.
 */
#include "server/routes/resources.hpp"

#include <gtest/gtest.h>

#include "server/driver/core_events.hpp"

namespace corvane::routes {
namespace {

TEST(ResourceLimitText, BytesFractionsAndAuto) {
    const std::pair<kv::ResourceLimit, std::string> cases[] = {
        {kv::ResourceLimit::of_bytes(8589934592ULL), "8589934592"},
        {kv::ResourceLimit::of_bytes(0), "0"},
        {kv::ResourceLimit::of_fraction(0.9f), "0.9"},
        {kv::ResourceLimit::of_fraction(1.0f), "1"},
        {kv::ResourceLimit::of_fraction(0.0f), "0"},
        {kv::ResourceLimit::of_fraction(0.125f), "0.125"},
        {kv::ResourceLimit::automatic(), "auto"},
    };
    for (const auto& [limit, text] : cases) EXPECT_EQ(resource_limit_text(limit), text);
}

// A snapshot with no disk spill: the third configured and resolved limits and the disk_spill usage
// stay empty, and the JSON writes each of them as null.
kv::ResourceSnapshot sample_snapshot() {
    kv::ResourceSnapshot s;
    s.configured_limits = {kv::ResourceLimit::of_fraction(0.9f), kv::ResourceLimit::automatic(), std::nullopt};
    s.resolved_limits = {7730941133ULL, 4294967296ULL, std::nullopt};
    // The four figures land in order as bytes, total_pages, max_total_tokens and reserved_bytes,
    // and each usage triple as used, limit and headroom, as the expected JSON shows.
    s.derived_kv_budget = {7000, 10, 160, 30};
    s.vram = {1, 2, 3};
    s.host_ram = {4, 5, 6};
    return s;
}

TEST(ResourcesResponse, WithoutDiskSpillWritesNulls) {
    EXPECT_EQ(ResourcesResponse::from_snapshot(sample_snapshot()).to_json(),
              R"({"configured_limits":{"vram":"0.9","host_ram":"auto","disk_spill":null},)"
              R"("resolved_limits":{"vram_bytes":7730941133,"host_ram_bytes":4294967296,"disk_spill_bytes":null},)"
              R"("derived_kv_budget":{"bytes":7000,"total_pages":10,"max_total_tokens":160,"reserved_bytes":30},)"
              R"("vram":{"used":1,"limit":2,"headroom":3},"host_ram":{"used":4,"limit":5,"headroom":6},)"
              R"("disk_spill":null})");
}

TEST(ResourcesResponse, WithDiskSpill) {
    auto s = sample_snapshot();
    s.configured_limits.disk_spill = kv::ResourceLimit::of_bytes(8589934592ULL);
    s.resolved_limits.disk_spill_bytes = 8589934592ULL;
    s.disk_spill = kv::ResourceUsage{7, 8, 9};
    auto json = ResourcesResponse::from_snapshot(s).to_json();
    EXPECT_NE(json.find(R"("disk_spill":"8589934592"})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("disk_spill_bytes":8589934592})"), std::string::npos) << json;
    // The disk_spill usage object is the last key, so the whole document must end with it.
    EXPECT_TRUE(json.ends_with(R"("disk_spill":{"used":7,"limit":8,"headroom":9}})")) << json;
}

// GET /v1/resources answers from the figures the driver published: the same JSON as from the
// governor's snapshot it published them from.
TEST(ResourcesResponse, PublishedFiguresGiveTheSameAnswer) {
    // The loop also covers uneven pairings: a configured spill resolved to 0 bytes, a resolved
    // spill with no configured one, and an all-default snapshot. The published form must carry
    // each field as it stands rather than deriving one field from another.
    auto with_disk = sample_snapshot();
    with_disk.configured_limits = {kv::ResourceLimit::of_bytes(8589934592ULL), kv::ResourceLimit::of_fraction(0.25f),
                                   kv::ResourceLimit::of_fraction(0.125f)};
    with_disk.resolved_limits.disk_spill_bytes = 0;
    with_disk.disk_spill = kv::ResourceUsage{7, 8, 9};
    auto spill_unconfigured = sample_snapshot();
    spill_unconfigured.resolved_limits.disk_spill_bytes = 12;
    for (const auto& snapshot : {sample_snapshot(), with_disk, spill_unconfigured, kv::ResourceSnapshot{}}) {
        core::PublishedResources cell;
        cell.publish(server::core_resources(snapshot));
        const auto published = cell.read();
        ASSERT_TRUE(published);
        EXPECT_EQ(ResourcesResponse::from_published(*published).to_json(),
                  ResourcesResponse::from_snapshot(snapshot).to_json());
    }
}

}  // namespace
}  // namespace corvane::routes
