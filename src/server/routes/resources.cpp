/*
 * Turns a model's resource figures into the JSON body of the resources API. `from_published` maps
 * the plain figures a driver published into a `kv::ResourceSnapshot` and hands it to
 * `from_snapshot`. `from_snapshot` turns each configured limit into text and copies the other
 * figures as they are. `to_json` then writes them in a fixed member order, with null wherever disk
 * spill is absent.
 */
#include "server/routes/resources.hpp"

#include <charconv>

#include "server/routes/members.hpp"

namespace corvane::routes {
namespace {

// Writes "key":{used,limit,headroom}; `used` passes true, as every first member in `to_json` does.
void write_usage(std::string& out, std::string_view key, const kv::ResourceUsage& usage) {
    json::write_key(out, key);
    out.push_back('{');
    member::u64(out, "used", usage.used, true);
    member::u64(out, "limit", usage.limit);
    member::u64(out, "headroom", usage.headroom);
    out.push_back('}');
}

}  // namespace

std::string resource_limit_text(const kv::ResourceLimit& limit) {
    // A kind with no case here, including Auto, falls out of the switch and yields "auto".
    switch (limit.kind) {
        case kv::ResourceLimit::Kind::Bytes: return std::to_string(limit.bytes);
        case kv::ResourceLimit::Kind::Fraction: {
            char buf[32];
            // With no format, `to_chars` writes the shortest text that reads back to the same
            // value, e.g. 0.9f becomes "0.9" and 1.0f becomes "1"; 32 chars exceed any such text.
            auto end = std::to_chars(buf, buf + sizeof buf, limit.fraction).ptr;
            return std::string(buf, end);
        }
        case kv::ResourceLimit::Kind::Auto: break;
    }
    return "auto";
}

ResourcesResponse ResourcesResponse::from_snapshot(kv::ResourceSnapshot snapshot) {
    ResourcesResponse out;
    out.configured_limits.vram = resource_limit_text(snapshot.configured_limits.vram);
    out.configured_limits.host_ram = resource_limit_text(snapshot.configured_limits.host_ram);
    // With no disk-spill limit the field stays empty, and `to_json` writes it as null.
    if (snapshot.configured_limits.disk_spill)
        out.configured_limits.disk_spill = resource_limit_text(*snapshot.configured_limits.disk_spill);
    out.resolved_limits = snapshot.resolved_limits;
    out.derived_kv_budget = snapshot.derived_kv_budget;
    out.vram = snapshot.vram;
    out.host_ram = snapshot.host_ram;
    out.disk_spill = snapshot.disk_spill;
    return out;
}

ResourcesResponse ResourcesResponse::from_published(const core::ResourceSnapshot& s) {
    // Maps core's limit kinds onto kv's one by one; automatic, and any kind not matched, becomes
    // `ResourceLimit::automatic()`.
    auto limit = [](const core::ResourceLimitSetting& setting) {
        switch (setting.kind) {
            case core::ResourceLimitSetting::Kind::bytes: return kv::ResourceLimit::of_bytes(setting.bytes);
            case core::ResourceLimitSetting::Kind::fraction: return kv::ResourceLimit::of_fraction(setting.fraction);
            case core::ResourceLimitSetting::Kind::automatic: break;
        }
        return kv::ResourceLimit::automatic();
    };
    auto usage = [](const core::ResourceUsage& u) { return kv::ResourceUsage{u.used, u.limit, u.headroom}; };
    kv::ResourceSnapshot snapshot;
    snapshot.configured_limits.vram = limit(s.configured_limits.vram);
    snapshot.configured_limits.host_ram = limit(s.configured_limits.host_ram);
    if (s.configured_limits.disk_spill) snapshot.configured_limits.disk_spill = limit(*s.configured_limits.disk_spill);
    // Positional braces: the order must match the member order of
    // `kv::ResourceSnapshot::Resolved`.
    snapshot.resolved_limits = {s.resolved_limits.vram_bytes, s.resolved_limits.host_ram_bytes,
                                s.resolved_limits.disk_spill_bytes};
    const auto& budget = s.derived_kv_budget;
    // Also positional: the order must match `kv::KvPageBudget`'s members.
    snapshot.derived_kv_budget = {budget.bytes, budget.total_pages, budget.max_total_tokens, budget.reserved_bytes};
    snapshot.vram = usage(s.vram);
    snapshot.host_ram = usage(s.host_ram);
    if (s.disk_spill) snapshot.disk_spill = usage(*s.disk_spill);
    // Both sources end in `from_snapshot`, so they format limits identically.
    return from_snapshot(std::move(snapshot));
}

std::string ResourcesResponse::to_json() const {
    std::string out;
    out.reserve(512);
    out.append("{\"configured_limits\":{");
    member::text(out, "vram", configured_limits.vram, true);
    member::text(out, "host_ram", configured_limits.host_ram);
    // Writes null when the optional text is empty.
    member::text_or_null(out, "disk_spill", configured_limits.disk_spill);
    out.append("},\"resolved_limits\":{");
    member::u64(out, "vram_bytes", resolved_limits.vram_bytes, true);
    member::u64(out, "host_ram_bytes", resolved_limits.host_ram_bytes);
    member::u64_or_null(out, "disk_spill_bytes", resolved_limits.disk_spill_bytes);
    out.append("},\"derived_kv_budget\":{");
    member::u64(out, "bytes", derived_kv_budget.bytes, true);
    member::u64(out, "total_pages", derived_kv_budget.total_pages);
    member::u64(out, "max_total_tokens", derived_kv_budget.max_total_tokens);
    member::u64(out, "reserved_bytes", derived_kv_budget.reserved_bytes);
    // Closes `derived_kv_budget`; the usage objects that follow sit at the top level.
    out.push_back('}');
    write_usage(out, "vram", vram);
    write_usage(out, "host_ram", host_ram);
    // The null branch writes its own leading comma, like the members before it.
    if (disk_spill)
        write_usage(out, "disk_spill", *disk_spill);
    else
        out.append(",\"disk_spill\":null");
    out.push_back('}');
    return out;
}

}  // namespace corvane::routes
