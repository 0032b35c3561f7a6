#pragma once
// Embeddings: one forward pass over a token sequence, one hidden-state output read as a row per
// token, pooled into one vector.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ort/session.hpp"

namespace corvane::engine {

enum class EmbeddingPooling : std::uint8_t { Mean, LastToken };

struct EmbeddingOptions {
    std::optional<std::string> hidden_state_output;
    EmbeddingPooling pooling = EmbeddingPooling::Mean;
    bool normalize = false;
};

struct HiddenStateMatrix {
    std::vector<float> values;
    std::uint64_t positions = 0;
    std::uint64_t hidden = 0;
};

// The output to read: the requested one after its checks, or the automatic choice.
Result<std::string> select_hidden_output(const std::vector<ort::IoInfo>& outputs,
                                         const std::optional<std::string>& requested);
Result<HiddenStateMatrix> read_hidden_output(const ort::OrtSession& session, std::span<const ort::OrtTensor> outputs,
                                             const std::string& name, std::uint64_t tokens);
Result<std::vector<float>> pool_hidden_states(std::span<const float> values, std::uint64_t positions,
                                              std::uint64_t hidden, EmbeddingPooling pooling, bool normalize);
// The value of the first run of decimal digits in the text; nothing without one or on overflow.
std::optional<std::uint64_t> first_decimal_number(std::string_view text);

}  // namespace corvane::engine
