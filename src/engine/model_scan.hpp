#pragma once
// Reads the operator type and domain of every node of a model's main graph straight from the
// binary ModelProto bytes, stepping over every other field (weights included) without copying.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "engine/model_files.hpp"

namespace corvane::engine {

struct ScanNode {
    std::string op_type;
    std::string domain;
    bool operator==(const ScanNode&) const = default;
};

struct ScanDecodeError {
    std::string message;
    // The fields being decoded, innermost first: (message type, field name).
    std::vector<std::pair<std::string_view, std::string_view>> path;
    std::string to_string() const;
};

// The main graph's nodes in file order (empty without a graph), or the decode error.
std::expected<std::vector<ScanNode>, ScanDecodeError> scan_model_control_flow(std::span<const std::uint8_t> bytes);
// If, Loop or Scan in the empty or "ai.onnx" domain.
bool has_control_flow(std::span<const ScanNode> nodes);
// The control-flow check of a model file: a binary model is read through a memory map, a
// text-format one through the converter. An unreadable or undecodable model counts as having
// control flow.
bool model_file_has_control_flow(const std::filesystem::path& path, const TextModelConverter& converter = {});

// The declared dimensions of the main graph's token input (named "input_ids" or ending with
// ".input_ids", any letter case), -1 for a symbolic or unset one; none without such an input.
std::expected<std::optional<std::vector<std::int64_t>>, ScanDecodeError> scan_token_input_dims(
    std::span<const std::uint8_t> bytes);
// The same for a model file, read as for the control-flow check; none when unreadable.
std::optional<std::vector<std::int64_t>> model_file_token_input_dims(const std::filesystem::path& path,
                                                                     const TextModelConverter& converter = {});

// How many positions the main graph's tables can take: the rows of a 2-D initializer that the
// `position_ids` input (through casts and reshapes) indexes with Gather, or of the cos cache of a
// RotaryEmbedding or a rotary GroupQueryAttention; the smallest when several tell; none when none does.
std::expected<std::optional<std::uint64_t>, ScanDecodeError> scan_position_limit(std::span<const std::uint8_t> bytes);
// The same for a model file, read as for the control-flow check; none when unreadable.
std::optional<std::uint64_t> model_file_position_limit(const std::filesystem::path& path,
                                                       const TextModelConverter& converter = {});

}  // namespace corvane::engine
