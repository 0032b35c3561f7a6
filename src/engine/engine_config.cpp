#include "engine/engine_config.hpp"

#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>

#include "engine/kv_bridge.hpp"

namespace corvane::engine {
namespace {

std::string trim_ascii(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (!checked_mul(value, 10, value) || !checked_add(value, static_cast<std::uint64_t>(c - '0'), value))
            return std::nullopt;
    }
    return value;
}

Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend requested) {
    if (requested != EngineDecodeBackend::Auto) return requested;
    const char* raw = std::getenv("CORVANE_BACKEND");
    if (raw == nullptr) return EngineDecodeBackend::Auto;
    std::string_view value(raw);
    if (!valid_utf8(value)) return fail("failed to read CORVANE_BACKEND: {}", "environment variable was not valid unicode");
    std::string t = trim_ascii(value);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "auto") return EngineDecodeBackend::Auto;
    if (t == "ort") return EngineDecodeBackend::Ort;
    if (t == "native") return EngineDecodeBackend::Native;
    return fail("invalid CORVANE_BACKEND={}; expected one of: auto, ort, native", value);
}

std::optional<std::uint64_t> kv_length_override() {
    const char* raw = std::getenv("CORVANE_KV_MAX_LEN");
    if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
    auto value = parse_unsigned_decimal(trim_ascii(raw));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

Result<std::pair<std::uint64_t, std::uint64_t>> kv_page_accounting(const KvBridge* bridge, std::uint64_t page_size,
                                                                   bool quantized) {
    std::uint64_t tokens = std::max<std::uint64_t>(1, page_size);
    if (bridge == nullptr) return std::pair{tokens, tokens};
    if (bridge->layer_configs().empty()) return std::pair{std::uint64_t{1}, tokens};
    std::uint64_t total = 0;
    for (const auto& layer : bridge->layer_configs()) {
        std::uint64_t values = 0;
        std::uint64_t data = 0;
        if (!checked_mul(layer.num_kv_heads, 2, values) || !checked_mul(values, page_size, values) ||
            !checked_mul(values, layer.head_dim, data))
            return fail("KV page value count overflowed Resource Governor accounting");
        std::uint64_t bytes = 0;
        if (!quantized) {
            if (!checked_mul(data, 4, bytes)) return fail("KV page byte size overflowed Resource Governor accounting");
        } else {
            std::uint64_t scales = 0;
            if (!checked_mul(values, 4, scales))
                return fail("KV quantization scale size overflowed Resource Governor accounting");
            if (!checked_add(data, scales, bytes))
                return fail("KV page byte size overflowed Resource Governor accounting");
        }
        if (!checked_add(total, bytes, total))
            return fail("total KV page byte size overflowed Resource Governor accounting");
    }
    return std::pair{std::max<std::uint64_t>(1, total), tokens};
}

kv::GovernorResult<kv::ResourceGovernor> build_resource_governor(kv::ResourceLimit vram, kv::ResourceLimit host_ram,
                                                                 std::optional<kv::ResourceLimit> disk_spill,
                                                                 std::uint64_t page_bytes,
                                                                 std::uint64_t tokens_per_page) {
    kv::CapacityProviders providers;
    providers.vram = std::make_shared<kv::FixedCapacityProvider>(kEngineVramCapacity);
    providers.host_ram = std::make_shared<kv::FixedCapacityProvider>(kEngineHostRamCapacity);
    if (disk_spill) providers.disk = std::make_shared<kv::FixedCapacityProvider>(kEngineDiskCapacity);
    kv::ResourceLimits limits{vram, host_ram, disk_spill};
    return kv::ResourceGovernor::create(limits, std::move(providers), kv::FixedReservations{},
                                        kv::KvPageSize{page_bytes, tokens_per_page});
}

std::string VramLimitError::to_string() const {
    if (std::holds_alternative<OverrideDisabled>(value))
        return "runtime resource-limit override is disabled; set serving.memory.limits.allow_runtime_override: true "
               "or construct EngineConfig with allow_runtime_override = true before calling set_vram_limit";
    return std::get<kv::ResourceGovernorError>(value).to_string();
}

}  // namespace corvane::engine
