/*
 * Represents each way a model load can fail as one flat value: a Kind tag plus a pool of fields
 * shared by all kinds, so one type carries every failure through std::expected without a variant.
 * Each static factory stands for one kind, and to_string and debug render the result for users and
 * for diagnostics.
 */
#pragma once
// The error of the model loader: one kind per failure, with named fields and a fixed message.
#include <cstdint>
#include <optional>
#include <string>

#include "shape/error.hpp"

namespace corvane::onnx {

struct LoadError {
    enum class Kind : std::uint8_t {
        Io,
        ProtobufParse,
        TextProtoParse,
        MissingOpsetImport,
        UnsupportedControlFlow,
        DanglingTensorRef,
        InitializerHasProducer,
        DuplicateValueProducer,
        RefAttributeOutsideFunction,
        InvalidIrVersion,
        MissingModelOpsetImport,
        SubgraphInputShadowsInitializer,
        GraphOutputMissingProducer,
        ExternalDataNotFound,
        ExternalDataPath,
        Mmap,
        GraphBuild,
        RecursiveFunction,
        FunctionArityMismatch,
        MissingRequiredFunctionAttribute,
        UnsupportedDataType,
        ShapeInference,
    };
    // A default-constructed LoadError therefore reads as GraphBuild with every string empty and
    // every number zero.
    Kind kind = Kind::GraphBuild;
    // Fields; each kind uses the ones its constructor sets.
    std::string path;  // Io, ExternalDataNotFound, ExternalDataPath
    std::string text;  // Io (source), ProtobufParse, TextProtoParse, Mmap, GraphBuild
    // op_type, node and domain match the parameters of the same names in missing_opset_import,
    // unsupported_control_flow, dangling_tensor_ref and ref_attribute_outside_function.
    std::string op_type;
    std::string node;
    std::string domain;
    std::string attr;  // also the attribute of MissingRequiredFunctionAttribute
    std::string tensor;
    // first and second match the two names that duplicate_value_producer takes after the tensor.
    std::string first;
    std::string second;
    std::string ref_attr_name;
    std::string reason;  // ExternalDataPath
    std::string function;
    std::string chain;    // RecursiveFunction
    std::string io_kind;  // FunctionArityMismatch: "input" or "output"
    // Unsigned 64-bit, matching the count parameters of function_arity_mismatch.
    std::uint64_t formal = 0;
    std::uint64_t actual = 0;
    // Signed like the parameter of invalid_ir_version and missing_model_opset_import, so a
    // negative version can be held and shown.
    std::int64_t ir_version = 0;
    // decode_tensor passes 0 here for an Undefined element type, while build_weight_store passes
    // the tensor's own data_type code.
    std::int32_t raw = 0;  // UnsupportedDataType
    std::string context;   // UnsupportedDataType
    // Holds the ShapeInferenceError that shape_inference takes; as a std::optional it is empty in
    // a default-constructed LoadError.
    std::optional<shape::ShapeInferenceError> shape;

    static LoadError io(std::string path, std::string source);
    static LoadError protobuf_parse(std::string text);
    static LoadError text_proto_parse(std::string text);
    static LoadError missing_opset_import(std::string op_type, std::string node, std::string domain);
    static LoadError unsupported_control_flow(std::string op_type, std::string node, std::string domain,
                                              std::string attr);
    static LoadError dangling_tensor_ref(std::string op_type, std::string node, std::string domain, std::string tensor);
    static LoadError initializer_has_producer(std::string tensor, std::string node);
    static LoadError duplicate_value_producer(std::string tensor, std::string first, std::string second);
    static LoadError ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                    std::string attr, std::string ref_attr_name);
    static LoadError invalid_ir_version(std::int64_t ir_version);
    static LoadError missing_model_opset_import(std::int64_t ir_version);
    static LoadError subgraph_input_shadows_initializer(std::string tensor);
    static LoadError graph_output_missing_producer(std::string tensor);
    static LoadError external_data_not_found(std::string path);
    static LoadError external_data_path(std::string path, std::string reason);
    static LoadError mmap(std::string text);
    static LoadError graph_build(std::string text);
    static LoadError recursive_function(std::string function, std::string chain);
    // The kind parameter is the text held in io_kind, not the Kind enum of this struct.
    static LoadError function_arity_mismatch(std::string function, std::string node, std::string kind,
                                             std::uint64_t formal, std::uint64_t actual);
    static LoadError missing_required_function_attribute(std::string function, std::string node, std::string attribute);
    static LoadError unsupported_data_type(std::int32_t raw, std::string context);
    static LoadError shape_inference(shape::ShapeInferenceError error);

    std::string to_string() const;  // the display message
    std::string debug() const;      // kind name with its fields
};

}  // namespace corvane::onnx
