/*
 * Copies engine and KV-cache results into the server core's own types. These cover finish reasons,
 * through a visitor over the engine's variant, and token pieces. They also cover whole outputs
 * with their optional logprob records, and resource snapshots with configured, resolved and used
 * figures. Owned inputs are moved from, while a borrowed piece has its text copied into a new
 * string.
 */
#include "server/driver/core_events.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::server {

// Token ids cross between the two sides unconverted, so both types must be the same; a mismatch
// fails the build.
static_assert(std::is_same_v<engine::TokenId, core::TokenId>);

core::FinishReason core_finish_reason(const engine::FinishReason& reason) {
    struct Convert {
        core::FinishReason operator()(engine::FinishReason::Length) const { return core::FinishReason::length(); }
        core::FinishReason operator()(engine::FinishReason::Eos) const { return core::FinishReason::eos(); }
        // The stop's index is carried over unchanged.
        core::FinishReason operator()(engine::FinishReason::StopSequence stop) const {
            return core::FinishReason::stop_sequence(stop.index);
        }
        core::FinishReason operator()(engine::FinishReason::ContextLimit) const {
            return core::FinishReason::context_limit();
        }
    };
    return std::visit(Convert{}, reason.value);
}

namespace {

std::optional<core::FinishReason> optional_finish_reason(const std::optional<engine::FinishReason>& reason) {
    if (!reason) return std::nullopt;
    return core_finish_reason(*reason);
}

}  // namespace

core::TokenPiece core_piece(engine::OwnedTokenPiece piece) {
    // The owned piece's text is moved, not copied.
    return {optional_finish_reason(piece.finish_reason), std::move(piece.text), piece.token_id};
}

core::TokenPiece core_piece(const engine::TokenPiece& piece) {
    return {optional_finish_reason(piece.finish_reason), std::string(piece.text), piece.token_id};
}

core::GenerationOutput core_output(engine::GenerationOutput output) {
    core::GenerationOutput out{core_finish_reason(output.finish_reason), std::move(output.text),
                               std::move(output.token_ids), std::nullopt, output.cached_tokens};
    if (output.logprobs) {
        auto& records = out.logprobs.emplace();
        records.reserve(output.logprobs->size());
        for (auto& record : *output.logprobs) records.push_back({std::move(record.top), record.token, record.logprob});
    }
    return out;
}

namespace {

core::ResourceLimitSetting core_limit(const kv::ResourceLimit& limit) {
    using Kind = core::ResourceLimitSetting::Kind;
    // Bytes keeps its byte count with fraction 0, and Fraction keeps its fraction with bytes 0.
    // Auto, and any kind not listed, falls through to the default-constructed setting.
    switch (limit.kind) {
        case kv::ResourceLimit::Kind::Bytes: return {Kind::bytes, limit.bytes, 0.0f};
        case kv::ResourceLimit::Kind::Fraction: return {Kind::fraction, 0, limit.fraction};
        case kv::ResourceLimit::Kind::Auto: break;
    }
    return {};
}

}  // namespace

core::ResourceSnapshot core_resources(const kv::ResourceSnapshot& snapshot) {
    auto usage = [](const kv::ResourceUsage& u) { return core::ResourceUsage{u.used, u.limit, u.headroom}; };
    core::ResourceSnapshot out;
    const auto& configured = snapshot.configured_limits;
    out.configured_limits.vram = core_limit(configured.vram);
    out.configured_limits.host_ram = core_limit(configured.host_ram);
    // An absent disk-spill limit or usage leaves the core field at its default.
    if (configured.disk_spill) out.configured_limits.disk_spill = core_limit(*configured.disk_spill);
    out.resolved_limits = {snapshot.resolved_limits.vram_bytes, snapshot.resolved_limits.host_ram_bytes,
                           snapshot.resolved_limits.disk_spill_bytes};
    out.vram = usage(snapshot.vram);
    out.host_ram = usage(snapshot.host_ram);
    if (snapshot.disk_spill) out.disk_spill = usage(*snapshot.disk_spill);
    const auto& budget = snapshot.derived_kv_budget;
    out.derived_kv_budget = {budget.bytes, budget.total_pages, budget.max_total_tokens, budget.reserved_bytes};
    return out;
}

}  // namespace corvane::server
