// Model objects: header fields, load with one retry, and writing a model back.
#include "onnx/onnx_model.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "base/try.hpp"
#include "onnx/encoder.hpp"
#include "onnx/text_format_detail.hpp"

namespace corvane::onnx {
namespace {

// The model directory for from_proto and for a file path with no parent, so relative external data
// resolve against the process's working directory.
const std::filesystem::path kCurrentDir{"."};

// load_model takes wire bytes, so the rewritten message is encoded first; a failure to encode is
// reported as ProtobufParse before any load.
std::expected<Model, LoadError> load_message(const pb::ModelProto& model, const std::filesystem::path& dir) {
    auto bytes = encode_message(model);
    if (!bytes) return std::unexpected(LoadError::protobuf_parse(bytes.error()));
    return load_model(*bytes, dir);
}

// The load, then once more with the sparse initializers declared as inputs; the first error is dropped.
// Sparse initializers are not weights the store can map; a graph that uses one only builds when
// the name is a declared input, which older exporters left out. The retry declares them; its
// error, not the first, is the one a caller sees.
std::expected<Model, LoadError> load_with_retry(const pb::ModelProto& model, std::span<const std::uint8_t> bytes,
                                                const std::filesystem::path& dir) {
    // bytes and model must hold the same message: the first attempt loads the bytes, the retry
    // rebuilds from model. When every sparse initializer is already an input, the retry loads an
    // equal message again.
    auto loaded = load_model(bytes, dir);
    if (loaded) return loaded;
    return load_message(declare_initializers_as_inputs(model), dir);
}

// The header is read from proto before proto is moved into the shared pointer; in the other order
// from_proto would read a moved-from message.
OnnxModel make_model(Model loaded, pb::ModelProto proto) {
    OnnxModel out;
    out.header = ModelHeader::from_proto(proto);
    out.graph = std::move(loaded.graph);
    out.weights = std::move(loaded.weights);
    // Retained so that to_model_proto hands back this message instead of re-encoding the graph.
    out.proto = std::make_shared<const pb::ModelProto>(std::move(proto));
    return out;
}

}  // namespace

ModelHeader ModelHeader::from_proto(const pb::ModelProto& model) {
    ModelHeader h;
    h.producer_name = model.producer_name();
    h.producer_version = model.producer_version();
    h.domain = model.domain();
    if (model.has_graph()) h.graph_name = model.graph().name();
    for (const auto& entry : model.metadata_props()) h.metadata_props.emplace_back(entry.key(), entry.value());
    if (!model.doc_string().empty()) h.doc_string = model.doc_string();
    h.ir_version = model.ir_version();
    h.model_version = model.model_version();
    return h;
}

pb::ModelProto declare_initializers_as_inputs(const pb::ModelProto& model) {
    pb::ModelProto out = model;
    if (!out.has_graph()) return out;
    pb::GraphProto& graph = *out.mutable_graph();
    std::unordered_set<std::string> inputs;
    // Seeding with the existing inputs makes insert().second false for a declared name and for a
    // repeated sparse name: inputs {x} with sparse values w, w, x add one input w.
    for (const auto& in : graph.input()) inputs.insert(in.name());
    for (const auto& sparse : graph.sparse_initializer()) {
        // The name comes from the values tensor, so a sparse initializer without values or with
        // unnamed values cannot be declared and is skipped.
        if (!sparse.has_values() || sparse.values().name().empty()) continue;
        const std::string& name = sparse.values().name();
        if (!inputs.insert(name).second) continue;
        auto* info = graph.add_input();
        info->set_name(name);
        auto* tensor = info->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(sparse.values().data_type());
        auto* shape = tensor->mutable_shape();
        // Each dimension is written as a fixed dim_value from the sparse tensor's dense dims,
        // copied unchecked.
        for (std::int64_t d : sparse.dims()) shape->add_dim()->set_dim_value(d);
    }
    return out;
}

// The message is encoded once for the first load and kept whole for the retry and for retention;
// an encode failure is ProtobufParse with no load attempted.
std::expected<OnnxModel, LoadError> OnnxModel::from_proto(pb::ModelProto model) {
    auto bytes = encode_message(model);
    if (!bytes) return std::unexpected(LoadError::protobuf_parse(bytes.error()));
    auto loaded = CORVANE_TRY(load_with_retry(model, *bytes, kCurrentDir));
    return make_model(std::move(loaded), std::move(model));
}

// Text is parsed into a dynamic message, encoded, transcoded to a ModelProto and loaded by
// from_proto with the current directory; parse and transcode failures become TextProto, load
// failures are wrapped as Load.
std::expected<OnnxModel, ProtoSerdeError> OnnxModel::from_textproto(std::string_view text) {
    auto message = parse_text_model(text);
    if (!message) return std::unexpected(ProtoSerdeError::text_proto(message.error()));
    auto bytes = CORVANE_TRY(encode_dynamic_message(**message));
    auto model = transcode_to_model_proto(bytes);
    if (!model) return std::unexpected(ProtoSerdeError::text_proto(model.error().to_string()));
    auto loaded = from_proto(std::move(*model));
    if (!loaded) return std::unexpected(ProtoSerdeError::from_load(loaded.error()));
    return std::move(*loaded);
}

std::expected<OnnxModel, ProtoSerdeError> OnnxModel::from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ProtoSerdeError::read_model_file(path.string(), std::strerror(errno)));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only badbit counts: reaching the end of the file sets eofbit, which is expected here.
    if (in.bad()) return std::unexpected(ProtoSerdeError::read_model_file(path.string(), std::strerror(errno)));
    auto model = decode_model_proto(bytes);
    if (!model) return std::unexpected(ProtoSerdeError::from_load(model.error()));
    // "model.onnx" has no parent and uses "."; "models/a.onnx" uses "models" for external data.
    auto dir = path.has_parent_path() ? path.parent_path() : kCurrentDir;
    // The file's own bytes go to the first load, so only the retry re-encodes.
    auto loaded = load_with_retry(*model, bytes, dir);
    if (!loaded) return std::unexpected(ProtoSerdeError::from_load(loaded.error()));
    return make_model(std::move(*loaded), std::move(*model));
}

std::expected<pb::ModelProto, LoadError> OnnxModel::to_model_proto() const {
    // A copy of the retained message wins over the in-memory graph, so edits to graph or header
    // after loading with a proto do not show here.
    if (proto) return *proto;
    return encode_model(header, graph, weights.get());
}

std::expected<std::vector<std::uint8_t>, LoadError> OnnxModel::to_model_bytes() const {
    auto model = CORVANE_TRY(to_model_proto());
    auto bytes = encode_message(model);
    // Encoding a model for output is reported as GraphBuild, while the same failure on the load
    // path is ProtobufParse.
    if (!bytes) return std::unexpected(LoadError::graph_build(bytes.error()));
    return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, LoadError> encode_model_bytes(const ModelHeader& header, const Graph& graph,
                                                                       const WeightStore* weights) {
    auto model = CORVANE_TRY(encode_model(header, graph, weights));
    auto bytes = encode_message(model);
    if (!bytes) return std::unexpected(LoadError::graph_build(bytes.error()));
    return std::move(*bytes);
}

}  // namespace corvane::onnx
