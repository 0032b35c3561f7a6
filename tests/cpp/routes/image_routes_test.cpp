// The chat route's image road up to the driver: a pipeline model with an image processor and no
// engine behind it, served over loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "../http/test_client.hpp"
#include "../http/test_server.hpp"
#include "plain_tokenizer.hpp"
#include "media/processor.hpp"
#include "metadata/document.hpp"
#include "server/routes/router.hpp"

using namespace corvane;
using namespace corvane::server;
using http::testing::request;

namespace {

// The shared fixture tokenizer path; SetUp skips every test when the file is absent.
const std::filesystem::path& kTokenizer = server::testing::kPlainTokenizer;

// A 1 x 1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNocFAAAAIkAOGrWWInAAAAAElFTkSuQmCC";

// Builds an image processor from inline preprocessing metadata that resizes to 2 and emits fp32
// pixels, bound to the model input vision.pixel_values with shape {-1, 3, 2, 2}. With one token
// per tile, the single 1 x 1 PNG below makes preprocessing produce exactly one placeholder
// expansion, which the last refusal relies on.
std::shared_ptr<const media::ImageProcessor> processor() {
    auto doc = metadata::InferenceMetadata::from_yaml_str(
        "preprocessing: {image: {transforms: [{op: resize, size: 2}], outputs: [{name: pixels, content: pixels, "
        "dtype: fp32}]}}");
    EXPECT_TRUE(doc.has_value());
    metadata::PipelineVisionConfig vision;
    vision.image_placeholder_token_id = 4'000'000;  // never in a prompt
    vision.tokens_per_tile = 1;
    const std::vector<std::int64_t> shape{-1, 3, 2, 2};
    auto p = media::ImageProcessor::create(
        {{"pixels", "vision.pixel_values", "pixels", shape, ort::TensorElementType::Float32}}, shape,
        *doc->preprocessing->image, vision);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return std::make_shared<const media::ImageProcessor>(std::move(*p));
}

class ImageRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTokenizer)) GTEST_SKIP() << "model directory fixtures not built";
        auto bundle = text::load_tokenizer_bundle(kTokenizer);
        ASSERT_TRUE(bundle);
        tokenizer_ = std::make_shared<const text::ModelTokenizer>(std::move(*bundle));
        // All three models load eagerly, and only "v" gets an image processor. The loader passes
        // false as the last flag for "a" alone; the refusals show "p" answering as a pipeline
        // model and "a" as a plain one.
        std::vector<ModelSpec> specs{{"v", "/v", true}, {"p", "/p", true}, {"a", "/a", true}};
        auto loader = [this](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> {
            auto model = std::make_shared<LoadedModel>(spec.id, EngineDriver(nullptr), tokenizer_, nullptr,
                                                       std::nullopt, std::nullopt, spec.id != "a");
            if (spec.id == "v") model->image_processor = processor();
            return model;
        };
        auto registry = ModelRegistry::create(specs, std::nullopt, loader, runtime_);
        ASSERT_TRUE(registry) << registry.error().to_string();
        state_.config.node_id = "n";
        // The routes reach the runtime through this pointer, so runtime_ must outlive state_ and
        // server_. It is declared before both, so it is destroyed after them.
        state_.runtime = &runtime_;
        state_.registry = std::move(*registry);
        state_.sessions = std::make_shared<http::SessionRegistry>(4);
        server_ = std::make_unique<http::testing::TestServer>(runtime_, build_app_router(state_));
    }

    // Posts one user message whose content is a text part followed by one image_url part per URL,
    // in order. URLs are pasted into the JSON unescaped, so callers must pass text that needs no
    // escaping.
    http::testing::RawResponse chat(const std::string& model, const std::vector<std::string>& urls) {
        std::string parts = R"({"type":"text","text":"hi"})";
        for (const std::string& url : urls) parts += R"(,{"type":"image_url","image_url":{"url":")" + url + R"("}})";
        const std::string body =
            R"({"model":")" + model + R"(","max_tokens":4,"messages":[{"role":"user","content":[)" + parts + "]}]}";
        return request(server_->port(), "POST", "/v1/chat/completions", body, "application/json");
    }

    std::shared_ptr<const text::ModelTokenizer> tokenizer_;
    // The registry's loads, the routes' preparation and the server all run on this one runtime.
    http::Runtime runtime_{2, 2};
    AppState state_;
    std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(ImageRoutes, Refusals) {
    const std::string png = std::string("data:image/png;base64,") + kPng;
    struct Case {
        std::string model;
        std::vector<std::string> urls;
        std::string message;
    };
    // The 1025 ftp URLs would each be refused for their scheme, yet the expected message is the
    // batch limit, so the count is checked before any single URL is looked at. The last case
    // passes decoding and preprocessing and fails only when the prompt is expanded.
    const std::vector<Case> cases{
        {"a", {png}, "this model does not support image input"},
        {"p", {png}, "this pipeline model does not support image input"},
        {"v", {"data:image/png;base64,AB*="}, "invalid image input: What: image data URI decoding failed."},
        {"v", {"ftp://example.com/a.png"}, "invalid image input: What: image URL scheme is unsupported."},
        {"v",
         {"http://127.0.0.1:9/a.png"},
         "invalid image input: What: image URL fetch failed for http://127.0.0.1:9. Why: the URL or one of its "
         "redirects resolves to an address that is not allowed for image fetches"},
        {"v", std::vector<std::string>(1025, "ftp://x/"),
         "invalid image input: image batch contains more than the supported limit of 1024 images"},
        // Decoded and prepared; the prompt has no placeholder for the image.
        {"v",
         {png},
         "invalid image input: What: image placeholder expansion count mismatch. Why: the tokenized "
         "prompt contains 0 placeholder(s) for endpoint token ID 4000000, but preprocessing produced 1"},
    };
    // Every refusal must be a 400. Only the message is pinned, so the body is searched for it
    // rather than compared whole.
    for (const Case& c : cases) {
        auto r = chat(c.model, c.urls);
        EXPECT_EQ(r.status, 400u) << c.message;
        EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    }
}

}  // namespace
