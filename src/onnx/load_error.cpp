/*
 * Builds LoadError values and turns them into text. Each factory sets the kind plus only the
 * fields that kind uses, leaving every other field at its default, so the kind alone tells which
 * fields carry meaning. to_string writes a message for users. Simple failures get one line each.
 * Rule-breaking kinds go to two helpers whose messages say what was found, the rule it breaks, and
 * what to do. debug writes a struct-like dump with quoted strings. A factory, graph_rule_text or
 * function_rule_text, and debug must all agree on which fields a kind fills, or the text will show
 * empty values.
 */
#include "onnx/load_error.hpp"

#include <fmt/format.h>

namespace corvane::onnx {
using K = LoadError::Kind;

// The reason for the read failure goes in text, the same field the parse kinds use. to_string
// prints it after the path, and debug labels it "source".
LoadError LoadError::io(std::string path, std::string source) {
    return {.kind = K::Io, .path = std::move(path), .text = std::move(source)};
}

// Only text is set, so path, node and the other fields stay empty for this kind.
LoadError LoadError::protobuf_parse(std::string text) { return {.kind = K::ProtobufParse, .text = std::move(text)}; }

LoadError LoadError::text_proto_parse(std::string text) { return {.kind = K::TextProtoParse, .text = std::move(text)}; }

// The domain is printed twice in the message: once as the operator prefix and once in quotes. For
// example, domain "com.x", op "Foo" and node "n1" give "operator com.x::Foo at node n1 uses domain
// 'com.x'".
LoadError LoadError::missing_opset_import(std::string op_type, std::string node, std::string domain) {
    return {.kind = K::MissingOpsetImport,
            .op_type = std::move(op_type),
            .node = std::move(node),
            .domain = std::move(domain)};
}

// attr holds the name of the subgraph-valued attribute that makes the node control flow.
LoadError LoadError::unsupported_control_flow(std::string op_type, std::string node, std::string domain,
                                              std::string attr) {
    return {.kind = K::UnsupportedControlFlow,
            .op_type = std::move(op_type),
            .node = std::move(node),
            .domain = std::move(domain),
            .attr = std::move(attr)};
}

// tensor is the consumed name that has no graph input, initializer or producing node in scope.
LoadError LoadError::dangling_tensor_ref(std::string op_type, std::string node, std::string domain,
                                         std::string tensor) {
    return {.kind = K::DanglingTensorRef,
            .op_type = std::move(op_type),
            .node = std::move(node),
            .domain = std::move(domain),
            .tensor = std::move(tensor)};
}

// C++20 designated initializers must follow the order in which the members are declared. That is
// why node comes before tensor here, even though the parameters take tensor first.
LoadError LoadError::initializer_has_producer(std::string tensor, std::string node) {
    return {.kind = K::InitializerHasProducer, .node = std::move(node), .tensor = std::move(tensor)};
}

// first and second name the two producers in the order given. The message prints them in that
// order as "(first and second)".
LoadError LoadError::duplicate_value_producer(std::string tensor, std::string first, std::string second) {
    return {.kind = K::DuplicateValueProducer,
            .tensor = std::move(tensor),
            .first = std::move(first),
            .second = std::move(second)};
}

LoadError LoadError::ref_attribute_outside_function(std::string op_type, std::string node, std::string domain,
                                                    std::string attr, std::string ref_attr_name) {
    return {.kind = K::RefAttributeOutsideFunction,
            .op_type = std::move(op_type),
            .node = std::move(node),
            .domain = std::move(domain),
            .attr = std::move(attr),
            .ref_attr_name = std::move(ref_attr_name)};
}

// ir_version is signed and stored unchanged, so zero or negative values from the protobuf appear
// as they are. load_model builds this error for any value below 1.
LoadError LoadError::invalid_ir_version(std::int64_t ir_version) {
    return {.kind = K::InvalidIrVersion, .ir_version = ir_version};
}

// Only the version is kept, because the message is the same for every model that has no
// opset_import at IR version 3 or later.
LoadError LoadError::missing_model_opset_import(std::int64_t ir_version) {
    return {.kind = K::MissingModelOpsetImport, .ir_version = ir_version};
}

// tensor is the outer initializer name that a subgraph input with the same name reuses.
LoadError LoadError::subgraph_input_shadows_initializer(std::string tensor) {
    return {.kind = K::SubgraphInputShadowsInitializer, .tensor = std::move(tensor)};
}

LoadError LoadError::graph_output_missing_producer(std::string tensor) {
    return {.kind = K::GraphOutputMissingProducer, .tensor = std::move(tensor)};
}

// path is the external-data location as the caller gives it.
LoadError LoadError::external_data_not_found(std::string path) {
    return {.kind = K::ExternalDataNotFound, .path = std::move(path)};
}

// to_string prints reason before path, and debug prints path first.
LoadError LoadError::external_data_path(std::string path, std::string reason) {
    return {.kind = K::ExternalDataPath, .path = std::move(path), .reason = std::move(reason)};
}

LoadError LoadError::mmap(std::string text) { return {.kind = K::Mmap, .text = std::move(text)}; }

LoadError LoadError::graph_build(std::string text) { return {.kind = K::GraphBuild, .text = std::move(text)}; }

// chain is a string the caller has already formatted. Both renderers print it as it is.
LoadError LoadError::recursive_function(std::string function, std::string chain) {
    return {.kind = K::RecursiveFunction, .function = std::move(function), .chain = std::move(chain)};
}

// The parameter called kind is stored as io_kind, because kind already holds the error's Kind.
// formal is the declared count and actual is the count the call supplies.
LoadError LoadError::function_arity_mismatch(std::string function, std::string node, std::string kind,
                                             std::uint64_t formal, std::uint64_t actual) {
    return {.kind = K::FunctionArityMismatch,
            .node = std::move(node),
            .function = std::move(function),
            .io_kind = std::move(kind),
            .formal = formal,
            .actual = actual};
}

// The attribute name goes in the shared attr field, which the control-flow and ref-attribute kinds
// also use.
LoadError LoadError::missing_required_function_attribute(std::string function, std::string node,
                                                         std::string attribute) {
    return {.kind = K::MissingRequiredFunctionAttribute,
            .node = std::move(node),
            .attr = std::move(attribute),
            .function = std::move(function)};
}

// raw is the unconverted data_type integer, kept because it has no DataType to map to. context
// says where it was found.
LoadError LoadError::unsupported_data_type(std::int32_t raw, std::string context) {
    return {.kind = K::UnsupportedDataType, .raw = raw, .context = std::move(context)};
}

// The shape error is kept whole. to_string and debug test shape before using it, and fall back to
// empty text when it is unset.
LoadError LoadError::shape_inference(shape::ShapeInferenceError error) {
    return {.kind = K::ShapeInference, .shape = std::move(error)};
}

namespace {

// The illegal or unsupported graph structures: what was found, the rule it breaks, what to do.
std::string graph_rule_text(const LoadError& e) {
    // Only the rule-breaking graph kinds have a case here. to_string sends only these kinds, so
    // the default path is never taken from there.
    switch (e.kind) {
        // The positional arguments {0} and {1} are reused inside the text, so the argument order
        // here must match the placeholders.
        case K::MissingOpsetImport:
            return fmt::format(
                "illegal ONNX model: operator {0}::{1} at node {2} uses domain '{0}' but no corresponding opset_import "
                "is declared. RULES #1: the model must declare an opset_import for domain '{0}'; if you built this "
                "graph programmatically, add it before loading; if this is a file, the model is malformed/invalid per "
                "the ONNX spec",
                e.domain, e.op_type, e.node);
        // {1} appears three times, so a node "MyLoop" in domain "custom" is named in the message,
        // the rule and the advice.
        case K::UnsupportedControlFlow:
            return fmt::format(
                "unsupported ONNX model: operator {0}::{1} at node {2} carries a subgraph attribute '{3}' "
                "(control-flow / nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu recursively "
                "executes the standard control-flow ops If/Loop/Scan (ai.onnx), but not {1}, so the model cannot be "
                "run as-is. Expected: express control flow with If/Loop/Scan, lower/unroll {1} into supported ops, or "
                "register a kernel able to execute its subgraph body",
                e.domain, e.op_type, e.node, e.attr);
        // The escape writes an em dash. The message lists the three legal sources, so it says no
        // source was found among them.
        case K::DanglingTensorRef:
            return fmt::format(
                "illegal ONNX model: operator {0}::{1} at node {2} consumes tensor '{3}', but no producer exists "
                "\u2014 "
                "it is not a graph input, not an initializer, and not produced by any upstream node. RULES #1: every "
                "consumed tensor must be sourced; the graph is structurally malformed. Expected: add '{3}' as a graph "
                "input or initializer, or add a node that produces it; if this is a file, the model is invalid per the "
                "ONNX spec",
                e.domain, e.op_type, e.node, e.tensor);
        // e.node is the node that also outputs the initializer name. The tensor comes first in the
        // argument list to match the order of the placeholders.
        case K::InitializerHasProducer:
            return fmt::format(
                "illegal ONNX model: tensor '{}' is declared as an initializer but is also produced as an output of "
                "node {} \u2014 an initializer must be a constant source with no producer. RULES #1: initializer names "
                "must be unique and must not collide with any node output name; a producer-backed initializer would "
                "let a kernel write through read-only weight storage. Expected: rename the node output or the "
                "initializer so they no longer share a name; if this is a file, the model is malformed per the ONNX "
                "spec",
                e.tensor, e.node);
        case K::DuplicateValueProducer:
            return fmt::format(
                "illegal ONNX model: value '{}' has multiple producers ({} and {}). RULES #1: ONNX graphs are in SSA "
                "form, so a value name may be assigned only once. Expected: give each graph input and node output a "
                "unique name",
                e.tensor, e.first, e.second);
        // attr is the attribute on the node, and ref_attr_name is the function attribute it points
        // to. Both are quoted in the message.
        case K::RefAttributeOutsideFunction:
            return fmt::format(
                "illegal ONNX model: operator {}::{} at node {} has attribute '{}' referring to function attribute "
                "'{}' outside a FunctionProto. RULES #1: ref_attr_name is only bound while inlining a FunctionProto; "
                "it has no executable value in a main graph or control-flow subgraph. Expected: replace it with a "
                "concrete attribute value or move the node into a FunctionProto",
                e.domain, e.op_type, e.node, e.attr, e.ref_attr_name);
        case K::InvalidIrVersion:
            return fmt::format(
                "illegal ONNX model: ir_version {} is invalid. RULES #1: ir_version is required and ONNX IR versions "
                "start at 1. Expected: emit a model with ir_version >= 1",
                e.ir_version);
        case K::MissingModelOpsetImport:
            return fmt::format(
                "illegal ONNX model: ir_version {} requires at least one opset_import (ONNX IR>=3). Expected: add an "
                "opset_import for every operator domain used by the model",
                e.ir_version);
        case K::SubgraphInputShadowsInitializer:
            return fmt::format(
                "illegal ONNX model: initializer '{}' in an outer graph is shadowed by a subgraph input of the same "
                "name. RULES #1: this runtime does not permit ambiguous initializer/subgraph binding. Expected: rename "
                "the subgraph formal input or the outer initializer",
                e.tensor);
        case K::GraphOutputMissingProducer:
            return fmt::format(
                "illegal ONNX model: graph output '{0}' has no producer in its graph. RULES #1: every output must be a "
                "graph input, initializer, or node output in the same scope. Expected: produce '{0}' locally or "
                "declare it as an input/initializer",
                e.tensor);
        // Kinds outside this group produce an empty string here rather than a message.
        default: break;
    }
    return {};
}

// Calls and bodies of model-local functions.
std::string function_rule_text(const LoadError& e) {
    // Only the three kinds raised while expanding model-local functions have a case here. Any
    // other kind gives empty text.
    switch (e.kind) {
        case K::RecursiveFunction:
            return fmt::format(
                "illegal ONNX model: model-local function {} is recursive (call chain: {}). RULES #1: ONNX function "
                "bodies may reference other model-local functions but MUST NOT be recursive \u2014 inlining cannot "
                "terminate. Expected: break the cycle so no function transitively calls itself",
                e.function, e.chain);
        // The arguments are passed out of order on purpose so the placeholders read naturally.
        // Function F at node n passing 3 items where 2 are declared, with io_kind "input", gives
        // "passes 3 input(s) but the function declares only 2".
        case K::FunctionArityMismatch:
            return fmt::format(
                "illegal ONNX model: call to model-local function {0} at node {1} passes {2} {3}(s) but the function "
                "declares only {4}. RULES #1: a function call may omit trailing optional {3}s but must not supply more "
                "than are declared. Expected: remove the extra {3}(s) or fix the function signature",
                e.function, e.node, e.actual, e.io_kind, e.formal);
        // {2} is the attribute name. It is repeated in the advice to set it on the call node.
        case K::MissingRequiredFunctionAttribute:
            return fmt::format(
                "illegal ONNX model: call to model-local function {0} at node {1} is missing required attribute '{2}', "
                "and the function declares no default for it. RULES #1: an attribute listed in FunctionProto.attribute "
                "has no default and must be supplied at every call site. Expected: set '{2}' on the call node, or give "
                "the function a default via attribute_proto",
                e.function, e.node, e.attr);
        // The fallback matches graph_rule_text, so an unrelated kind gives empty text instead of a
        // wrong message.
        default: break;
    }
    return {};
}

}  // namespace

// Every enumerator has a case and there is no default. The final return is reached only when kind
// holds a value outside the enumerators, and then the result is empty text.
std::string LoadError::to_string() const {
    switch (kind) {
        case K::Io: return fmt::format("failed to read model file {}: {}", path, text);
        case K::ProtobufParse: return fmt::format("failed to parse ONNX protobuf: {}", text);
        case K::TextProtoParse: return fmt::format("failed to parse ONNX protobuf TextFormat: {}", text);
        case K::ExternalDataNotFound: return fmt::format("external data file not found: {}", path);
        case K::ExternalDataPath: return fmt::format("external data path rejected ({}): {}", reason, path);
        case K::Mmap: return fmt::format("weight mmap failed: {}", text);
        case K::GraphBuild: return fmt::format("graph construction failed: {}", text);
        case K::UnsupportedDataType: return fmt::format("unsupported ONNX data_type {} at {}", raw, context);
        // ShapeInference takes its text from the stored shape error. An unset error leaves only
        // the prefix.
        case K::ShapeInference: return fmt::format("shape inference failed: {}", shape ? shape->to_string() : "");
        // These cases fall through to a single call, so adding a graph-rule kind means listing it
        // here and giving it a case in graph_rule_text.
        case K::MissingOpsetImport:
        case K::UnsupportedControlFlow:
        case K::DanglingTensorRef:
        case K::InitializerHasProducer:
        case K::DuplicateValueProducer:
        case K::RefAttributeOutsideFunction:
        case K::InvalidIrVersion:
        case K::MissingModelOpsetImport:
        case K::SubgraphInputShadowsInitializer:
        case K::GraphOutputMissingProducer: return graph_rule_text(*this);
        // The same applies to function kinds and function_rule_text. A kind listed here but not
        // there prints as empty text.
        case K::RecursiveFunction:
        case K::FunctionArityMismatch:
        case K::MissingRequiredFunctionAttribute: return function_rule_text(*this);
    }
    return {};
}

// fmt's {:?} spec writes strings quoted and escaped, and {{ and }} write literal braces. Integer
// fields use plain {} because they need no quoting.
std::string LoadError::debug() const {
    switch (kind) {
        // The field text is shown under the name "source", matching the parameter name of the io
        // factory.
        case K::Io: return fmt::format("Io {{ path: {:?}, source: {:?} }}", path, text);
        case K::ProtobufParse: return fmt::format("ProtobufParse({:?})", text);
        case K::TextProtoParse: return fmt::format("TextProtoParse({:?})", text);
        case K::MissingOpsetImport:
            return fmt::format("MissingOpsetImport {{ op_type: {:?}, node: {:?}, domain: {:?} }}", op_type, node,
                               domain);
        case K::UnsupportedControlFlow:
            return fmt::format("UnsupportedControlFlow {{ op_type: {:?}, node: {:?}, domain: {:?}, attr: {:?} }}",
                               op_type, node, domain, attr);
        case K::DanglingTensorRef:
            return fmt::format("DanglingTensorRef {{ op_type: {:?}, node: {:?}, domain: {:?}, tensor: {:?} }}", op_type,
                               node, domain, tensor);
        case K::InitializerHasProducer:
            return fmt::format("InitializerHasProducer {{ tensor: {:?}, node: {:?} }}", tensor, node);
        case K::DuplicateValueProducer:
            return fmt::format("DuplicateValueProducer {{ tensor: {:?}, first: {:?}, second: {:?} }}", tensor, first,
                               second);
        case K::RefAttributeOutsideFunction:
            return fmt::format(
                "RefAttributeOutsideFunction {{ op_type: {:?}, node: {:?}, domain: {:?}, attr: {:?}, ref_attr_name: "
                "{:?} }}",
                op_type, node, domain, attr, ref_attr_name);
        case K::InvalidIrVersion: return fmt::format("InvalidIrVersion {{ ir_version: {} }}", ir_version);
        case K::MissingModelOpsetImport: return fmt::format("MissingModelOpsetImport {{ ir_version: {} }}", ir_version);
        case K::SubgraphInputShadowsInitializer:
            return fmt::format("SubgraphInputShadowsInitializer {{ tensor: {:?} }}", tensor);
        case K::GraphOutputMissingProducer: return fmt::format("GraphOutputMissingProducer {{ tensor: {:?} }}", tensor);
        case K::ExternalDataNotFound: return fmt::format("ExternalDataNotFound {{ path: {:?} }}", path);
        case K::ExternalDataPath: return fmt::format("ExternalDataPath {{ path: {:?}, reason: {:?} }}", path, reason);
        case K::Mmap: return fmt::format("Mmap({:?})", text);
        case K::GraphBuild: return fmt::format("GraphBuild({:?})", text);
        case K::RecursiveFunction:
            return fmt::format("RecursiveFunction {{ function: {:?}, chain: {:?} }}", function, chain);
        case K::FunctionArityMismatch:
            // io_kind is shown under the label "kind", matching the parameter name of the factory.
            return fmt::format(
                "FunctionArityMismatch {{ function: {:?}, node: {:?}, kind: {:?}, formal: {}, actual: {} }}", function,
                node, io_kind, formal, actual);
        case K::MissingRequiredFunctionAttribute:
            return fmt::format("MissingRequiredFunctionAttribute {{ function: {:?}, node: {:?}, attribute: {:?} }}",
                               function, node, attr);
        case K::UnsupportedDataType:
            return fmt::format("UnsupportedDataType {{ raw: {}, context: {:?} }}", raw, context);
        // The nested error's own debug text is embedded without quoting, and it is empty when
        // shape is unset.
        case K::ShapeInference: return fmt::format("ShapeInference({})", shape ? shape->debug() : "");
    }
    // As in to_string, only a kind value outside the enumerators reaches this return.
    return {};
}

}  // namespace corvane::onnx
