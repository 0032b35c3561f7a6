#pragma once
// The model-level fields of a ModelProto that the in-memory graph does not hold.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace onnx {
class ModelProto;
}

namespace corvane::onnx {

struct ModelHeader {
    std::string producer_name;
    std::string producer_version;
    std::string domain;
    std::string graph_name;                                           // the main graph's name; empty without a graph
    std::vector<std::pair<std::string, std::string>> metadata_props;  // in model order
    std::optional<std::string> doc_string;                            // absent when the model's is empty
    std::int64_t ir_version = 0;
    std::int64_t model_version = 0;

    static ModelHeader from_proto(const ::onnx::ModelProto& model);
    bool operator==(const ModelHeader&) const = default;
};

}  // namespace corvane::onnx
