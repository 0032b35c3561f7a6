// ONNX Runtime sessions over models this component produced: a text-format decoder opened through
// the session's converter seam, and a decoder written back by the model encoder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "onnx/onnx_model.hpp"
#include "onnx/text_format.hpp"
#include "ort/environment.hpp"
#include "ort/session.hpp"

namespace corvane::onnx {
namespace {

namespace fs = std::filesystem;

// Fixtures for these tests live in the textformat directory, not onnx_loader.
fs::path fixture(const std::string& rel) { return fs::path(CORVANE_FIXTURES_DIR) / "textformat" / rel; }

// Gives "<ok>" on success so it can be streamed into any assertion message.
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// Greedy prefill of three tokens with an empty cache; the logits.
std::vector<float> prefill_logits(const ort::OrtSession& session) {
    std::vector<ort::OrtTensor> tensors;
    for (const auto& info : session.inputs()) {
        if (info.name == "input_ids") {
            tensors.push_back(ort::OrtTensor::from_i64({5, 17, 3}, {1, 3}).value());
        } else if (info.name == "attention_mask") {
            tensors.push_back(ort::OrtTensor::from_i64({1, 1, 1}, {1, 3}).value());
        } else if (info.name == "position_ids") {
            tensors.push_back(ort::OrtTensor::from_i64({0, 1, 2}, {1, 3}).value());
        } else {  // past key/value: [batch 1, heads, 0 rows, head dim]
            // Any other input is taken to be a past key or value; its dims come from the session,
            // with batch set to 1 and dim 2 set to 0, so an empty float tensor has zero elements.
            // at() throws if the input has fewer than three dims.
            ort::OrtTensor::Shape shape = info.dims;
            shape.at(0) = 1;
            shape.at(2) = 0;
            tensors.push_back(ort::OrtTensor::from_f32({}, shape).value());
        }
    }
    std::vector<ort::NamedTensor> named;
    // The named entries point into tensors, which is complete by now and is not resized again, so
    // the pointers stay valid during run.
    for (std::size_t i = 0; i < tensors.size(); ++i) named.push_back({session.inputs()[i].name, &tensors[i]});
    auto outputs = session.run(named);
    EXPECT_TRUE(outputs) << error_of(outputs);
    // The first output is read as the logits; on failure an empty vector is returned, and
    // expect_same_decoder rejects that.
    return outputs ? (*outputs)[0].to_f32_vec().value() : std::vector<float>{};
}

// Both sessions describe the same inputs and outputs and give the same logits.
void expect_same_decoder(const ort::OrtSession& reference, const ort::OrtSession& other) {
    EXPECT_EQ(other.inputs(), reference.inputs());
    EXPECT_EQ(other.outputs(), reference.outputs());
    auto expected = prefill_logits(reference);
    ASSERT_FALSE(expected.empty());
    // Exact float equality: both sessions must compute identical logits, not merely close ones.
    EXPECT_EQ(prefill_logits(other), expected);
}

class OrtSessions : public ::testing::Test {
  protected:
    // The converter is installed once for the whole suite and removed after it, so other suites do
    // not inherit it.
    static void SetUpTestSuite() { ort::set_textproto_converter(&textproto_converter); }
    static void TearDownTestSuite() { ort::set_textproto_converter(nullptr); }
    ort::OrtResult<ort::OrtSession> open(const fs::path& path) {
        return ort::OrtSession::from_model_file(
            env_, path.string(), ort::SessionOptions::defaults(ort::RuntimeConfig{}), ort::RuntimeConfig{});
    }
    // Each test gets its own environment, created when the fixture is constructed.
    ort::OrtEnvironment env_ = std::move(ort::OrtEnvironment::create("corvane-textformat").value());
};

TEST_F(OrtSessions, TextFormatDecoderRunsLikeItsBinaryForm) {
    auto binary = open(fixture("llama_f32.onnx"));
    ASSERT_TRUE(binary) << error_of(binary);
    // The text model is opened through the converter installed in SetUpTestSuite and must match
    // the binary fixture.
    auto text = open(fixture("decoder_dir/decoder.onnx.textproto"));
    ASSERT_TRUE(text) << error_of(text);
    expect_same_decoder(*binary, *text);
}

TEST_F(OrtSessions, BrokenTextFormatModelReportsTheParserMessage) {
    auto dir = fs::temp_directory_path() / fmt::format("corvane_textproto_{}", ::getpid());
    fs::create_directories(dir);
    auto path = dir / "broken.onnx.textproto";
    std::ofstream(path) << "ir_version: 8\nbogus_field: 1\n";
    // The session wraps the converter's message with the file path, so the parser's line:column
    // error reaches the caller.
    EXPECT_EQ(error_of(open(path)), "Invalid argument: failed to convert textproto model " + path.string() +
                                        ": ONNX TextProto error: 2:12: Message type \"onnx.ModelProto\" has no field "
                                        "named \"bogus_field\".");
    fs::remove_all(dir);
}

TEST_F(OrtSessions, EncodedDecoderRunsLikeTheOriginal) {
    auto model = OnnxModel::from_file(fixture("llama_f32.onnx"));
    ASSERT_TRUE(model) << error_of(model);
    // With the kept message dropped, to_model_bytes has to produce the bytes from the model's own
    // objects.
    model->proto.reset();
    auto bytes = model->to_model_bytes();
    ASSERT_TRUE(bytes) << error_of(bytes);
    auto dir = fs::temp_directory_path() / fmt::format("corvane_encoded_{}", ::getpid());
    fs::create_directories(dir);
    std::ofstream(dir / "encoded.onnx", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    auto encoded = open(dir / "encoded.onnx");
    // The directory is removed right after opening; the session has already been created from the
    // file.
    fs::remove_all(dir);
    ASSERT_TRUE(encoded) << error_of(encoded);
    auto original = open(fixture("llama_f32.onnx"));
    ASSERT_TRUE(original) << error_of(original);
    expect_same_decoder(*original, *encoded);
}

}  // namespace
}  // namespace corvane::onnx
