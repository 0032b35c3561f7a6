/*
 * Turns each kind of KV cache error into a one-line English message. It visits the variant held in
 * value with one lambda per alternative, and each lambda fills in that alternative's fields.
 */
#include "kv/cache_error.hpp"

#include <fmt/format.h>

#include "kv/overload.hpp"

namespace corvane::kv {

std::string KvCacheError::to_string() const {
    using E = KvCacheError;
    // std::visit needs the combined visitor to accept every alternative and every lambda to return
    // the same type. A new error kind therefore needs a lambda here, and the fixed messages are
    // wrapped in std::string instead of being returned as bare literals.
    return std::visit(
        Overload{
            [](const E::SequenceNotFound& e) { return fmt::format("Sequence {} not found", e.sequence_id); },
            [](const E::OutOfMemory& e) {
                return fmt::format("Out of memory: need {} pages, have {}", e.need, e.have);
            },
            [](const E::InvalidPosition& e) {
                return fmt::format("Invalid position {} for sequence length {}", e.position, e.length);
            },
            [](const E::PositionEvicted& e) {
                return fmt::format("Position {} was evicted; first retained position is {}", e.position,
                                   e.first_retained);
            },
            [](const E::ZeroSlidingWindow&) { return std::string("Sliding-window size must be greater than zero"); },
            [](const E::StorageNotConfigured&) {
                return std::string("Tensor storage is not configured for this cache");
            },
            [](const E::InvalidTensorShape& e) { return fmt::format("Invalid KV tensor shape: {}", e.reason); },
            [](const E::UnsupportedDtype& e) { return fmt::format("Unsupported KV dtype: {}", e.text); },
            [](const E::UnsupportedQuantizationAxis& e) {
                // Names the rejected axis and states why only per-token quantization is accepted.
                return fmt::format(
                    "Unsupported KV quantization axis '{}': only per-token quantization preserves the "
                    "append-without-requantize invariant",
                    e.axis);
            },
            [](const E::InvalidLayer& e) {
                return fmt::format("Invalid KV layer {} for model with {} layers", e.layer, e.layer_count);
            },
            [](const E::InvalidQuantizationConfig& e) {
                return fmt::format("Invalid KV quantization config: {}", e.reason);
            },
            [](const E::PageNotFound& e) { return fmt::format("Page {} not found", e.page); },
        },
        value);
}

}  // namespace corvane::kv
