#pragma once
// The roles of a decoder's ports as a model's metadata declares them, checked against the graph.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "metadata/records.hpp"
#include "ort/session.hpp"

namespace corvane::decode {

using LoopStatePair = metadata::LoopStatePair;
using ModelIoSpec = metadata::ModelIoSpec;
using PositionProgram = metadata::PositionProgram;

using NamePair = std::pair<std::string, std::string>;

struct DecoderIoRoles {
    std::vector<NamePair> kv_pairs;     // (past input, present output), declared order
    std::vector<NamePair> state_pairs;  // (state input, state output)
    std::optional<std::string> token_input;
    std::optional<std::string> inputs_embeds_input;
    std::optional<std::string> attention_mask_input;
    std::optional<std::string> position_input;
    std::optional<std::string> logits_output;
    std::optional<std::string> hidden_output;
    bool explicit_io = false;  // the model has an io block
};

Result<DecoderIoRoles> resolve_decoder_io(const ort::OrtSession& session, const ModelIoSpec* io,
                                          const PositionProgram* positions);
// The position input's declared dims fit a position program of `rank` axes at batch 1.
Result<void> check_position_input_shape(const ort::IoInfo& input, std::uint64_t rank);

}  // namespace corvane::decode
