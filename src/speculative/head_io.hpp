#pragma once
// What the proposer heads share: their I/O name rules, past/present KV pairing, the empty KV
// tensors of a first step, the last-row reading of an output and the heads' arg-max.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/error.hpp"
#include "ort/io_binding.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"

namespace corvane::speculative {

// ASCII lower case of a port name; head I/O names match without regard to case.
std::string lower(std::string_view s);
// An invalid-argument error for a head whose graph does not fit.
inline std::unexpected<ort::OrtError> invalid_head(std::string message) {
    return std::unexpected(ort::OrtError::invalid_argument(std::move(message)));
}

// One past/present KV pair of a head.
struct HeadKvPair {
    std::string past_input;
    std::string present_output;
    std::vector<std::int64_t> dims;  // the past input's declared dims (dynamic: negative)
    ort::TensorElementType element_type = ort::TensorElementType::Float32;
    std::size_t sequence_axis = 0;  // rank - 2
};

// The head's KV cache: present tensors of the last step under their past input names.
using HeadKvCache = std::map<std::string, ort::SharedTensor, std::less<>>;

// A name plays `wanted` when, ASCII-lowercased, it equals it or ends with "." and it.
bool matches_head_io_name(std::string_view name, std::string_view wanted);
// The first input or output whose name plays `wanted`, or null.
const ort::IoInfo* find_head_io(const std::vector<ort::IoInfo>& infos, std::string_view wanted);
// The lowercased name without the first of "past_key_values.", "present_key_values.", "past.",
// "present." it starts with; none without one.
std::optional<std::string> kv_name_key(std::string_view name);
// Pairs each present output (in output order) with the past input of the same key. `who` names
// the head in the messages ("EAGLE-3", "MTP").
ort::OrtResult<std::vector<HeadKvPair>> pair_head_kv(const ort::OrtSession& session, std::string_view who);

struct HeadKvGeometry {
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::uint64_t num_layers = 0;
    ort::TensorElementType kv_element_type = ort::TensorElementType::Float32;
};
HeadKvGeometry kv_geometry(const std::vector<HeadKvPair>& pairs);

// Binds each pair's past input: the cached tensor unless `stateless` or none is cached, else an
// empty tensor from the default allocator (dimension 0 is 1, the sequence axis 0). `who` names the
// head in "cannot infer static dimension {} for empty {} KV input '{}'".
ort::OrtResult<void> bind_head_kv_inputs(ort::IoBinding& binding, const std::vector<HeadKvPair>& pairs,
                                         const HeadKvCache& cache, bool stateless, std::string_view who);

// Binds every session output, in order, to CPU memory.
ort::OrtResult<void> bind_outputs_to_cpu(ort::IoBinding& binding, const ort::OrtSession& session);

// "[1, 8, -1, 64]".
std::string dims_text(std::span<const std::int64_t> dims);

// The heads' arg-max: scanning from index 0, an element replaces the best unless it is less than
// or equal to it (the first of equal maxima wins; a NaN displaces the best). Empty: none.
std::optional<std::uint64_t> head_argmax(std::span<const float> values);

// Int64 ones [batch, length].
ort::OrtResult<ort::OrtTensor> ones_mask(std::uint64_t batch, std::uint64_t length);
// Int64 [batch, count], each row start, start + 1, ...
ort::OrtResult<ort::OrtTensor> position_rows(std::uint64_t batch, std::int64_t start, std::uint64_t count);

}  // namespace corvane::speculative
