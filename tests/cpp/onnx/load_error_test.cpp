/*
 * Pins the exact text of LoadError messages and debug forms, so any wording change in a
 * constructor shows up here.
 */
#include <gtest/gtest.h>

#include "onnx/load_error.hpp"

namespace corvane::onnx {
namespace {

TEST(LoadError, Messages) {
    EXPECT_EQ(
        LoadError::invalid_ir_version(0).to_string(),
        "illegal ONNX model: ir_version 0 is invalid. RULES #1: ir_version is required and ONNX IR versions start "
        "at 1. Expected: emit a model with ir_version >= 1");
    EXPECT_EQ(LoadError::external_data_path("../w.bin", "parent-directory (`..`) traversal is not allowed").to_string(),
              "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin");
    EXPECT_EQ(LoadError::function_arity_mismatch("d::F", "n", "input", 2, 3).to_string(),
              "illegal ONNX model: call to model-local function d::F at node n passes 3 input(s) but the function "
              "declares only 2. RULES #1: a function call may omit trailing optional inputs but must not supply more "
              "than are declared. Expected: remove the extra input(s) or fix the function signature");
    EXPECT_EQ(LoadError::shape_inference(shape::ShapeInferenceError::cycle()).to_string(),
              "shape inference failed: graph has a cycle; cannot order nodes for shape inference");
    EXPECT_EQ(LoadError::mmap("x").to_string(), "weight mmap failed: x");
    EXPECT_EQ(LoadError::unsupported_data_type(0, "initializer 'w'").to_string(),
              "unsupported ONNX data_type 0 at initializer 'w'");
    // Non-ASCII dash, kept as is.
    EXPECT_NE(
        LoadError::dangling_tensor_ref("Add", "n", "ai.onnx", "t").to_string().find("no producer exists \u2014 it"),
        std::string::npos);
    // rfind from position 0 tests only the prefix of the long message.
    EXPECT_EQ(
        LoadError::missing_opset_import("Op", "n", "com.x")
            .to_string()
            .rfind("illegal ONNX model: operator com.x::Op at node n uses domain 'com.x' but no corresponding", 0),
        0u);
}

// debug() spells the kind and its fields with quoted strings, and nests the shape-inference
// error's own form.
TEST(LoadError, DebugForms) {
    EXPECT_EQ(LoadError::graph_build("ModelProto has no graph").debug(), "GraphBuild(\"ModelProto has no graph\")");
    EXPECT_EQ(LoadError::invalid_ir_version(0).debug(), "InvalidIrVersion { ir_version: 0 }");
    EXPECT_EQ(LoadError::shape_inference(shape::ShapeInferenceError::invalid("If", "d")).debug(),
              "ShapeInference(Invalid { op: \"If\", detail: \"d\" })");
}

}  // namespace
}  // namespace corvane::onnx
