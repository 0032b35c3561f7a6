/*
 * Turns engine settings and environment variables into the values an engine is loaded with. The
 * environment readers resolve the decode backend and the KV length and prefill chunk overrides,
 * using the strict integer parser that the resource-limit parser also uses. kv_page_accounting
 * sizes one KV page from the bridge's layer configurations. build_resource_governor wraps that
 * size and the configured limits in a governor over fixed capacity constants, and
 * resolve_fixed_state_budget chains the two to read back the resolved host RAM limit.
 * parse_resource_limit turns text such as "auto", "0.9" or "8GiB" into a limit, and two error
 * types render their messages.
 */
#include "engine/engine_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/logging.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "engine/kv_bridge.hpp"

namespace corvane::engine {
namespace {

// Removes leading and trailing bytes that isspace accepts; spaces inside the text are kept.
std::string trim_ascii(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Each returns false on 64-bit overflow, and every caller in this file abandons the value when
// that happens.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    // Only one leading '+' is stripped, so "+42" gives 42, while "", "+", "-1", "4 2" and "++1"
    // give nothing.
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
    // An explicit backend always wins; only Auto reads the environment, and an unset variable
    // keeps Auto.
    if (requested != EngineDecodeBackend::Auto) return requested;
    const char* raw = std::getenv("CORVANE_BACKEND");
    if (raw == nullptr) return EngineDecodeBackend::Auto;
    std::string_view value(raw);
    // Non-UTF-8 bytes are refused before trimming and matching.
    if (!is_valid_utf8(value))
        return fail("failed to read CORVANE_BACKEND: {}", "environment variable was not valid unicode");
    std::string t = trim_ascii(value);
    // Matching is case-insensitive after trimming, so " ORT " selects Ort; the error message
    // quotes the untrimmed value.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "auto") return EngineDecodeBackend::Auto;
    if (t == "ort") return EngineDecodeBackend::Ort;
    if (t == "native") return EngineDecodeBackend::Native;
    return fail("invalid CORVANE_BACKEND={}; expected one of: auto, ort, native", value);
}

namespace {

// An unset, non-UTF-8, non-integer or zero value gives nothing, and nothing is logged here.
std::optional<std::uint64_t> positive_setting(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
    auto value = parse_unsigned_decimal(trim_ascii(raw));
    if (!value || *value == 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> kv_length_override() { return positive_setting("CORVANE_KV_MAX_LEN"); }

std::optional<std::uint64_t> prefill_chunk_override() {
    // The variable is checked first so that an unset one stays silent; only a value that is set
    // but rejected, such as "0" or "abc", logs a warning.
    const char* raw = std::getenv("CORVANE_PREFILL_CHUNK");
    if (raw == nullptr) return std::nullopt;
    auto value = positive_setting("CORVANE_PREFILL_CHUNK");
    if (!value) {
        logging::logger("corvane_engine::engine")
            ->warn("Ignoring invalid CORVANE_PREFILL_CHUNK={}; expected a positive integer", raw);
    }
    return value;
}

Result<std::pair<std::uint64_t, std::uint64_t>> kv_page_accounting(const KvBridge* bridge, std::uint64_t page_size,
                                                                   bool quantized) {
    // Tokens per page is raised to at least 1, while the byte count below uses page_size as given.
    std::uint64_t tokens = std::max<std::uint64_t>(1, page_size);
    // Without a bridge there are no layer shapes, so the page byte count falls back to the token
    // count.
    if (bridge == nullptr) return std::pair{tokens, tokens};
    // With a bridge but no layers, a page counts as 1 byte.
    if (bridge->layer_configs().empty()) return std::pair{std::uint64_t{1}, tokens};
    std::uint64_t total = 0;
    for (const auto& layer : bridge->layer_configs()) {
        std::uint64_t values = 0;
        std::uint64_t data = 0;
        // For each layer, values = num_kv_heads * 2 * page_size and data = values * head_dim, with
        // every product checked for overflow.
        if (!checked_mul(layer.num_kv_heads, 2, values) || !checked_mul(values, page_size, values) ||
            !checked_mul(values, layer.head_dim, data))
            return fail("KV page value count overflowed Resource Governor accounting");
        std::uint64_t bytes = 0;
        // Unquantized pages cost 4 bytes per element; quantized pages cost data bytes plus 4 bytes
        // per values entry. Example: 2 KV heads, page size 16 and head_dim 64 give values 64 and
        // data 4096, so 16384 bytes unquantized or 4352 quantized.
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
    // Layer sizes are summed, and a zero total, for example from page_size 0, is raised to 1 byte.
    return std::pair{std::max<std::uint64_t>(1, total), tokens};
}

kv::GovernorResult<kv::ResourceGovernor> build_resource_governor(kv::ResourceLimit vram, kv::ResourceLimit host_ram,
                                                                 std::optional<kv::ResourceLimit> disk_spill,
                                                                 std::uint64_t page_bytes,
                                                                 std::uint64_t tokens_per_page) {
    // Capacities come from the fixed constants, not from the machine; a disk provider is created
    // only when a disk spill limit is given.
    kv::CapacityProviders providers;
    providers.vram = std::make_shared<kv::FixedCapacityProvider>(kEngineVramCapacity);
    providers.host_ram = std::make_shared<kv::FixedCapacityProvider>(kEngineHostRamCapacity);
    if (disk_spill) providers.disk = std::make_shared<kv::FixedCapacityProvider>(kEngineDiskCapacity);
    kv::ResourceLimits limits{vram, host_ram, disk_spill};
    return kv::ResourceGovernor::create(limits, std::move(providers), kv::FixedReservations{},
                                        kv::KvPageSize{page_bytes, tokens_per_page});
}

namespace {

// The text must pass both the whole-string strtod test and the character filter, so "0x1", "inf",
// "nan", " 0.5" and "0.5 " are all refused.
std::optional<double> parse_decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // Only plain decimal forms: no hexadecimal, no leading white space.
    for (char c : text)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
            return std::nullopt;
    return value;
}

}  // namespace

std::string ResourceLimitParseError::to_string() const {
    return fmt::format(
        "invalid resource limit {}: {}; use a byte count (for example 8589934592), a binary/decimal byte string (for "
        "example 8GiB or 8GB), a fraction in [0, 1] (for example 0.9), or \"auto\"",
        debug_quoted(input), reason);
}

std::expected<kv::ResourceLimit, ResourceLimitParseError> parse_resource_limit(std::string_view raw) {
    const std::string text = trim_ascii(raw);
    // Every error carries the trimmed text, not the raw input.
    auto refuse = [&](std::string reason) { return std::unexpected(ResourceLimitParseError{text, std::move(reason)}); };
    std::string lowered = text;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The order is "auto" in any case, then a plain integer byte count, then the number/unit
    // split, so "1" means one byte, not a fraction.
    if (lowered == "auto") return kv::ResourceLimit::automatic();
    if (auto bytes = parse_unsigned_decimal(text)) return kv::ResourceLimit::of_bytes(*bytes);
    // The unit starts at the first letter and everything before it is the number; because 'e' is a
    // letter, "1e5" splits into "1" and an unsupported unit.
    auto letter =
        std::find_if(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    const std::string number(text.begin(), letter);
    const std::string unit(letter, text.end());
    // With no letters and no integer match, the value is a fraction: "0.9" gives a fraction of
    // 0.9, while "1.5" and "-0.1" are refused.
    if (unit.empty()) {
        auto value = parse_decimal(text);
        if (!value) return refuse("the value is neither an integer byte count nor a numeric fraction");
        if (!std::isfinite(*value) || *value < 0.0 || *value > 1.0)
            return refuse("a unitless decimal is a fraction, but this value is outside [0, 1]");
        return kv::ResourceLimit::of_fraction(static_cast<float>(*value));
    }
    std::string unit_lower = unit;
    for (auto& c : unit_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::uint64_t> kUnits[] = {
        {"kb", 1000ULL},  {"mb", 1000000ULL},  {"gb", 1000000000ULL},
        {"kib", 1024ULL}, {"mib", 1048576ULL}, {"gib", 1073741824ULL},
    };
    std::uint64_t size = 0;
    // The unit must match exactly, ignoring case, so "GIB" and "gib" both work but "G" and "B" do
    // not.
    for (const auto& [name, bytes] : kUnits)
        if (unit_lower == name) size = bytes;
    if (size == 0) return refuse(fmt::format("the unit {} is not supported", unit));
    const bool digits_only = std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Integer quantities stay in integer arithmetic: "8GiB" gives 8 * 1073741824 = 8589934592
    // bytes, and an overflowing product is refused.
    if (digits_only) {
        auto value = number.empty() ? std::nullopt : parse_unsigned_decimal(number);
        if (!value) return refuse(fmt::format("the integral byte quantity {} does not fit in u64", number));
        std::uint64_t product = 0;
        if (!checked_mul(*value, size, product))
            return refuse(
                fmt::format("multiplying {} by the {} unit size ({} bytes) overflows u64; use a smaller byte "
                            "quantity or a smaller unit",
                            *value, unit, size));
        return kv::ResourceLimit::of_bytes(product);
    }
    // Fractional quantities use double: "1.5GiB" gives 1610612736 bytes, rounded to the nearest
    // byte.
    auto value = parse_decimal(number);
    if (!value) return refuse(fmt::format("the numeric part {} is not a valid non-negative number", number));
    const double bytes = *value * static_cast<double>(size);
    // 18446744073709551616 is 2^64, the first value a u64 cannot hold.
    if (!std::isfinite(bytes) || bytes < 0.0 || bytes >= 18446744073709551616.0)
        return refuse("the byte quantity is negative, non-finite, or exceeds u64");
    return kv::ResourceLimit::of_bytes(static_cast<std::uint64_t>(std::round(bytes)));
}

Result<std::uint64_t> resolve_fixed_state_budget(const EngineConfig& config, const KvBridge* bridge) {
    // The page byte size and tokens per page come from kv_page_accounting and feed a governor
    // built from the configured limits.
    auto pages = CORVANE_TRY(kv_page_accounting(bridge, config.kv_page_size, config.kv_cache_dtype.is_quantized()));
    auto governor = build_resource_governor(config.vram_limit, config.host_ram_limit, config.disk_spill_limit,
                                            pages.first, pages.second);
    if (!governor)
        return std::unexpected(
            Error(governor.error()).context("failed to resolve the engine memory budget for decoder fixed state"));
    // Only the resolved host RAM limit is returned, and the governor is discarded.
    return governor->snapshot().resolved_limits.host_ram_bytes;
}

std::string VramLimitError::to_string() const {
    // OverrideDisabled has its own fixed message; any other value is a governor error rendered by
    // that type.
    if (std::holds_alternative<OverrideDisabled>(value))
        return "runtime resource-limit override is disabled; set serving.memory.limits.allow_runtime_override: true "
               "or construct EngineConfig with allow_runtime_override = true before calling set_vram_limit";
    return std::get<kv::ResourceGovernorError>(value).to_string();
}

}  // namespace corvane::engine
