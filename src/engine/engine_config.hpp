#pragma once
// The configuration an engine is loaded with, the decode backend choice, the KV length override
// and the memory budget derived at load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "engine/request.hpp"
#include "kv/governor.hpp"
#include "kv/local_tiered.hpp"
#include "kv/storage.hpp"

namespace corvane::engine {

class KvBridge;

enum class EngineDecodeBackend : std::uint8_t { Auto, Ort, Native };

struct AdmissionSettings {
    std::optional<std::uint64_t> bytes_per_token;
    std::uint64_t max_running = 32;
};

// Settings of the local tiered KV connector.
struct KvConnectorSettings {
    std::optional<std::string> key_prefix;  // absent: the model directory's name
    std::optional<std::string> disk_path;
    kv::LocalTieredConfig local;  // disk_dir is taken from disk_path
};

struct EngineConfig {
    AdmissionSettings admission;
    std::optional<std::filesystem::path> draft_model_dir;
    std::optional<KvConnectorSettings> kv_connector;
    std::uint64_t connector_chunk_tokens = 256;
    double connector_cost_factor = 0.05;
    bool connector_flag = true;
    SpeculationMethod speculation{SpeculationMethod::Off{}};
    kv::ResourceLimit vram_limit = kv::ResourceLimit::of_fraction(0.9F);
    kv::ResourceLimit host_ram_limit = kv::ResourceLimit::of_fraction(0.25F);
    std::optional<kv::ResourceLimit> disk_spill_limit;
    std::uint64_t kv_pages = 1024;
    std::uint64_t kv_page_size = 16;
    std::uint64_t num_speculative_tokens = 4;
    bool allow_runtime_override = false;
    EngineDecodeBackend decode_backend = EngineDecodeBackend::Auto;
    kv::KvCacheDtype kv_cache_dtype = kv::KvCacheDtype::F32;
    // Prompt tokens per pass when a continuous batch prefills an admitted row (CORVANE_PREFILL_CHUNK
    // overrides it).
    std::uint64_t prefill_chunk_tokens = 256;
};

inline constexpr std::string_view kNativeBackendLoadMessage =
    "native decoder backend requires building corvane-engine with the 'native-backend' feature; set decode_backend = "
    "EngineDecodeBackend::Ort (or CORVANE_BACKEND=ort) to run this model on ONNX Runtime";

// A requested backend other than Auto unchanged; Auto consults CORVANE_BACKEND.
Result<EngineDecodeBackend> resolve_decode_backend(EngineDecodeBackend requested);
// CORVANE_KV_MAX_LEN when it is a positive decimal integer.
std::optional<std::uint64_t> kv_length_override();
// CORVANE_PREFILL_CHUNK when it is a positive decimal integer; any other value set is ignored with
// a warning.
std::optional<std::uint64_t> prefill_chunk_override();
// An unsigned decimal integer: one optional leading '+', digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// (bytes of one KV page, tokens per page)
Result<std::pair<std::uint64_t, std::uint64_t>> kv_page_accounting(const KvBridge* bridge, std::uint64_t page_size,
                                                                   bool quantized);

// The engine's fixed capacity figures.
inline constexpr std::uint64_t kEngineVramCapacity = 8589934592ULL;
inline constexpr std::uint64_t kEngineHostRamCapacity = 17179869184ULL;
inline constexpr std::uint64_t kEngineDiskCapacity = 17179869184ULL;

kv::GovernorResult<kv::ResourceGovernor> build_resource_governor(kv::ResourceLimit vram, kv::ResourceLimit host_ram,
                                                                 std::optional<kv::ResourceLimit> disk_spill,
                                                                 std::uint64_t page_bytes,
                                                                 std::uint64_t tokens_per_page);

// The host RAM budget of a pipeline decoder's fixed state: the host RAM limit a governor built from
// the configuration resolves to.
Result<std::uint64_t> resolve_fixed_state_budget(const EngineConfig& config, const KvBridge* bridge);

struct ResourceLimitParseError {
    std::string input;  // the trimmed text
    std::string reason;
    std::string to_string() const;
};
// A memory limit as text: "auto", a byte count, a fraction in [0, 1], or a number with a unit
// (KB, MB, GB, KiB, MiB, GiB; any letter case).
std::expected<kv::ResourceLimit, ResourceLimitParseError> parse_resource_limit(std::string_view text);

struct VramLimitError {
    struct OverrideDisabled {};
    std::variant<OverrideDisabled, kv::ResourceGovernorError> value;
    std::string to_string() const;
};

}  // namespace corvane::engine
