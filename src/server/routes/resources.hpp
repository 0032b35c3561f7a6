#pragma once
// The resource figures of a model as the API reports them (GET /v1/resources and the answer of
// a VRAM-limit change), and the text form of a configured limit.
#include <cstdint>
#include <optional>
#include <string>

#include "kv/governor.hpp"
#include "server/core/metrics.hpp"

namespace corvane::routes {

// "auto", the byte count in decimal, or the fraction as the shortest f32 decimal ("0.9", "1").
std::string resource_limit_text(const kv::ResourceLimit& limit);

struct ResourcesResponse {
    struct ConfiguredLimits {
        std::string vram;
        std::string host_ram;
        std::optional<std::string> disk_spill;
    };
    ConfiguredLimits configured_limits;
    kv::ResourceSnapshot::Resolved resolved_limits;
    kv::KvPageBudget derived_kv_budget;
    kv::ResourceUsage vram;
    kv::ResourceUsage host_ram;
    std::optional<kv::ResourceUsage> disk_spill;

    static ResourcesResponse from_snapshot(kv::ResourceSnapshot snapshot);
    // From the figures a driver last published (the same fields, in plain form).
    static ResourcesResponse from_published(const core::ResourceSnapshot& snapshot);
    std::string to_json() const;
};

}  // namespace corvane::routes
