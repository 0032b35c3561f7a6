#pragma once
// Position tensors of one forward pass: one row of absolute positions, or several position axes of a
// declared position program, generated or routed by a pipeline, with their continuation.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "decode/io_roles.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

Result<std::vector<std::int64_t>> collect_position_ids(std::uint64_t start, std::uint64_t end);

// Named inputs lent to one forward pass: read there, never copied.
using LentTensors = std::vector<std::pair<std::string, const ort::OrtTensor*>>;

// (position tensor, next continuation state)
Result<std::pair<ort::OrtTensor, std::vector<std::int64_t>>> build_position_input(
    const ort::IoInfo& input, const PositionProgram* program, const std::optional<std::vector<std::int64_t>>& state,
    std::uint64_t start, std::uint64_t count, const std::vector<std::int64_t>& position_ids, const LentTensors& routed);

Result<std::vector<std::int64_t>> next_positions_linear(const std::vector<std::int64_t>& base, std::uint64_t count);
Result<std::vector<std::int64_t>> next_positions_from_tensor(const std::vector<std::int64_t>& values,
                                                             std::uint64_t count);

}  // namespace corvane::decode
