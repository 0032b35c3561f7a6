#include "server/routes/resources.hpp"

#include <charconv>

#include "server/http/json_writer.hpp"

namespace corvane::routes {
namespace {

void write_usage(std::string& out, const kv::ResourceUsage& usage) {
    out.append("{\"used\":");
    http::json::write_u64(out, usage.used);
    http::json::write_key(out, "limit");
    http::json::write_u64(out, usage.limit);
    http::json::write_key(out, "headroom");
    http::json::write_u64(out, usage.headroom);
    out.push_back('}');
}

}  // namespace

std::string resource_limit_text(const kv::ResourceLimit& limit) {
    switch (limit.kind) {
        case kv::ResourceLimit::Kind::Bytes:
            return std::to_string(limit.bytes);
        case kv::ResourceLimit::Kind::Fraction: {
            char buf[32];
            auto end = std::to_chars(buf, buf + sizeof buf, limit.fraction).ptr;
            return std::string(buf, end);
        }
        case kv::ResourceLimit::Kind::Auto:
            break;
    }
    return "auto";
}

ResourcesResponse ResourcesResponse::from_snapshot(kv::ResourceSnapshot snapshot) {
    ResourcesResponse out;
    out.configured_limits.vram = resource_limit_text(snapshot.configured_limits.vram);
    out.configured_limits.host_ram = resource_limit_text(snapshot.configured_limits.host_ram);
    if (snapshot.configured_limits.disk_spill)
        out.configured_limits.disk_spill = resource_limit_text(*snapshot.configured_limits.disk_spill);
    out.resolved_limits = snapshot.resolved_limits;
    out.derived_kv_budget = snapshot.derived_kv_budget;
    out.vram = snapshot.vram;
    out.host_ram = snapshot.host_ram;
    out.disk_spill = snapshot.disk_spill;
    return out;
}

std::string ResourcesResponse::to_json() const {
    namespace json = http::json;
    std::string out;
    out.reserve(512);
    out.append("{\"configured_limits\":{\"vram\":");
    json::write_string(out, configured_limits.vram);
    json::write_key(out, "host_ram");
    json::write_string(out, configured_limits.host_ram);
    json::write_key(out, "disk_spill");
    if (configured_limits.disk_spill)
        json::write_string(out, *configured_limits.disk_spill);
    else
        out.append("null");
    out.append("},\"resolved_limits\":{\"vram_bytes\":");
    json::write_u64(out, resolved_limits.vram_bytes);
    json::write_key(out, "host_ram_bytes");
    json::write_u64(out, resolved_limits.host_ram_bytes);
    json::write_key(out, "disk_spill_bytes");
    if (resolved_limits.disk_spill_bytes)
        json::write_u64(out, *resolved_limits.disk_spill_bytes);
    else
        out.append("null");
    out.append("},\"derived_kv_budget\":{\"bytes\":");
    json::write_u64(out, derived_kv_budget.bytes);
    json::write_key(out, "total_pages");
    json::write_u64(out, derived_kv_budget.total_pages);
    json::write_key(out, "max_total_tokens");
    json::write_u64(out, derived_kv_budget.max_total_tokens);
    json::write_key(out, "reserved_bytes");
    json::write_u64(out, derived_kv_budget.reserved_bytes);
    out.append("},\"vram\":");
    write_usage(out, vram);
    json::write_key(out, "host_ram");
    write_usage(out, host_ram);
    json::write_key(out, "disk_spill");
    if (disk_spill)
        write_usage(out, *disk_spill);
    else
        out.append("null");
    out.push_back('}');
    return out;
}

}  // namespace corvane::routes
