#pragma once
// The roles of a decoder's ports as a model's metadata declares them, checked against the graph.
//
// ModelIoSpec, LoopStatePair and PositionProgram mirror the metadata records of the same names
// (the fields the decode session reads); once the metadata component provides them, these become
// aliases of its records.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ort/session.hpp"

namespace corvane::decode {

struct LoopStatePair {
    std::string input;
    std::string output;
    std::optional<std::string> init;    // absent: "zeros"
    std::optional<std::string> update;  // absent: "replace"
};

struct ModelIoSpec {
    std::optional<std::string> token_input;
    std::optional<std::string> inputs_embeds_input;
    std::optional<std::string> attention_mask_input;
    std::optional<std::string> position_ids_input;
    std::optional<std::string> logits_output;
    std::optional<std::string> hidden_output;
    std::optional<std::vector<std::string>> kv_inputs;
    std::optional<std::vector<std::string>> kv_outputs;
    std::optional<std::string> encoder_hidden_states_input;
    std::optional<std::vector<std::string>> cross_kv_inputs;
    std::optional<std::vector<std::string>> cross_kv_outputs;
    std::optional<std::string> kv_update;
    std::optional<std::vector<LoopStatePair>> state_pairs;
};

struct PositionProgram {
    std::string input;
    std::uint64_t rank = 1;
    std::optional<std::vector<std::string>> axes;
    std::optional<std::vector<std::uint64_t>> sections;
    std::optional<std::string> dtype;         // absent: "int64"
    std::optional<std::string> continuation;  // absent: "linear_increment"
};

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
