#pragma once
// Tensor helpers of the engine-held decode path: owned copies, KV slices and concatenation,
// zero-filled loop state, logits read-out and the classification of run failures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ort/error.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::decode {

// An owned copy of a Float32, Float16, BFloat16 or Int64 tensor.
Result<ort::OrtTensor> copy_to_owned_tensor(const ort::OrtTensor& tensor);
Result<ort::OrtTensor> slice_kv_tensor(const ort::OrtTensor& tensor, std::size_t axis, std::uint64_t start,
                                       std::uint64_t length);
Result<ort::OrtTensor> concat_kv_tensors(const ort::OrtTensor& a, const ort::OrtTensor& b, std::size_t axis);
Result<ort::OrtTensor> zero_state_tensor(const ort::IoInfo& input);
// A routed tensor of generated codes as built; a failure wrapped as "failed to build generated-codes
// tensor '{endpoint}'".
Result<ort::OrtTensor> generated_codes_tensor_context(ort::OrtResult<ort::OrtTensor> built, std::string_view endpoint);

// Logits rows by shape: [B, S, V] (batch entry 0), [S, V] or [V].
Result<std::vector<std::vector<float>>> logits_rows_from_tensor(const ort::OrtTensor& tensor);
Result<std::vector<float>> last_row_of_tensor(const ort::OrtTensor& tensor);
Result<std::size_t> find_logits_output_index(const std::vector<std::string>& names,
                                             const std::optional<std::string>& requested);
Result<std::vector<float>> last_logits_row(const std::vector<std::string>& names,
                                           std::span<const ort::OrtTensor> outputs,
                                           const std::optional<std::string>& requested);

bool is_gather_index_error(std::string_view text);
Error map_context_overflow_error(Error error);
Error classify_session_run_error(const ort::OrtError& error);

}  // namespace corvane::decode
