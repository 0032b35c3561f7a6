// The transcription route over audio longer than one window: a speech pipeline whose backend
// answers a word per call, served over loopback. Windows are 1 s (100 frames).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "../http/test_client.hpp"
#include "../http/test_server.hpp"
#include "plain_tokenizer.hpp"
#include "media/audio.hpp"
#include "server/driver/pipeline_driver.hpp"
#include "server/routes/router.hpp"

using namespace corvane;
using namespace corvane::server;
using http::testing::request;

namespace {

const std::filesystem::path& kTokenizer = server::testing::kPlainTokenizer;
// Features travel under encoder.input_features, and the backend looks them up by this name. The
// first field, left empty, sets no token cap of the spec's own.
const media::AudioInputSpec kSpec{std::nullopt, "encoder.input_features", 80, 100};
constexpr const char* kBoundary = "windowsBoundary";

// Answers " w1", " w2", ... and keeps each call's features; fails the call numbered `fail_at`.
class WindowBackend final : public PipelineBackend {
  public:
    // fail_at counts calls from 1, so 0 never matches and no call fails.
    explicit WindowBackend(std::size_t fail_at) : fail_at_(fail_at) {}

    // Each call records its window's features before the failure check, so a failing call still
    // counts. The word number is the running call count, which carries on across requests to the
    // same backend.
    Result<engine::GenerationOutput> generate(pipeline::PipelineRunState state, const engine::TokenSink*) override {
        std::lock_guard lock(mutex_);
        const auto found = state.tensors.find(kSpec.name);
        // Calls without the feature tensor fail and are not counted.
        if (found == state.tensors.end()) return fail("no audio features");
        auto data = found->second.f32_data();
        if (!data) return fail("unreadable features");
        features_.push_back(std::move(*data));
        if (features_.size() == fail_at_) return fail("the encoder failed");
        engine::GenerationOutput output;
        output.text = " w" + std::to_string(features_.size());
        output.finish_reason = engine::FinishReason::eos();
        return output;
    }

    // Returns a copy taken under the lock, since the driver thread may still be appending.
    std::vector<std::vector<float>> features() {
        std::lock_guard lock(mutex_);
        return features_;
    }

  private:
    std::size_t fail_at_;
    std::mutex mutex_;
    std::vector<std::vector<float>> features_;
};

// Writes a 44-byte WAV header for 16-bit mono PCM at 16 kHz. The RIFF size is 36 plus the data
// size, the byte rate of 32000 is 16000 samples times 2 bytes, and block align is 2. Samples
// follow little-endian.
std::string wav16(const std::vector<std::int16_t>& pcm) {
    std::string out;
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    out += "RIFF";
    put(36 + data_bytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(16000, 4);
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    out += "data";
    put(data_bytes, 4);
    for (std::int16_t s : pcm) put(static_cast<std::uint16_t>(s), 2);
    return out;
}

// Tones of 0.9 s with 0.1 s of silence around each whole second: windows cut at the seconds.
std::vector<std::int16_t> tones(const std::vector<double>& pitches) {
    std::vector<std::int16_t> out;
    for (double hz : pitches) {
        // 800 zeros (0.05 s) on each side of 14400 tone samples (0.9 s) make each pitch exactly
        // 16000 samples, one window, so quiet edges meet at every cut.
        out.resize(out.size() + 800, 0);
        for (std::size_t i = 0; i < 14400; ++i)
            out.push_back(static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * double(i) / 16000))));
        out.resize(out.size() + 800, 0);
    }
    return out;
}

// Recomputes the features the route should send for one second: samples from second*16000 up to
// the next second, scaled from int16 by 2^-15 into [-1, 1) and run through audio_window_features
// with kSpec.
std::vector<float> window_features(const std::vector<std::int16_t>& pcm, std::size_t second) {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(pcm[second * 16000 + i]) * 0x1p-15f;
    auto features = media::audio_window_features(samples, kSpec);
    EXPECT_TRUE(features.has_value());
    // An empty vector on failure makes the comparison fail rather than crash.
    return features ? features->data : std::vector<float>{};
}

class TranscriptionWindows : public ::testing::Test {
  protected:
    void start(std::size_t fail_at = 0) {
        // GTEST_SKIP and the assertions here return only from start, so each test checks server_
        // before going on.
        if (!std::filesystem::exists(kTokenizer)) GTEST_SKIP() << "model directory fixtures not built";
        auto bundle = text::load_tokenizer_bundle(kTokenizer);
        ASSERT_TRUE(bundle);
        auto tokenizer = std::make_shared<const text::ModelTokenizer>(std::move(*bundle));
        auto backend = std::make_unique<WindowBackend>(fail_at);
        backend_ = backend.get();
        // The driver takes ownership of the backend; backend_ keeps a raw pointer for the checks.
        auto driver = spawn_pipeline_driver(std::move(backend), 4);
        auto loader = [&](const ModelSpec& spec) -> Result<std::shared_ptr<LoadedModel>> {
            auto model =
                std::make_shared<LoadedModel>(spec.id, driver, tokenizer, nullptr, std::nullopt, std::nullopt, true);
            model->audio_input = kSpec;
            return model;
        };
        auto registry = ModelRegistry::create({{"s", "/s", true}}, std::nullopt, loader, runtime_);
        ASSERT_TRUE(registry) << registry.error().to_string();
        // The route-wide output-token cap; kSpec sets none of its own, so this one applies.
        state_.config.max_output_tokens = 8;
        state_.registry = std::move(*registry);
        state_.sessions = std::make_shared<http::SessionRegistry>(4);
        server_ = std::make_unique<http::testing::TestServer>(build_app_router(state_));
    }

    // A multipart body with the WAV as the file part and response_format as a second field, closed
    // by the final boundary.
    http::testing::RawResponse transcribe(const std::vector<std::int16_t>& pcm, const std::string& format = "json") {
        const std::string b = kBoundary;
        const std::string body =
            "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav16(pcm) +
            "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\n" + format + "\r\n--" +
            b + "--\r\n";
        return request(server_->port(), "POST", "/v1/audio/transcriptions", body, "multipart/form-data; boundary=" + b);
    }

    http::Runtime runtime_{1, 1};
    AppState state_;
    WindowBackend* backend_ = nullptr;  // owned by the driver thread
    std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(TranscriptionWindows, OneGenerationPerWindowInOrder) {
    start();
    if (!server_) return;
    const auto pcm = tones({440, 3000, 1000});
    auto r = transcribe(pcm);
    EXPECT_EQ(r.status, 200u) << r.body;
    // Three seconds give three backend calls in order, joined as the numbered words.
    EXPECT_EQ(r.body, R"({"text":" w1 w2 w3"})");
    const auto seen = backend_->features();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], window_features(pcm, i)) << i;

    // The same backend keeps counting, so the second request's words are w4 to w6, and the text
    // format returns the bare string.
    r = transcribe(pcm, "text");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, " w4 w5 w6");
}

TEST_F(TranscriptionWindows, SilentWindowsAreSkipped) {
    start();
    if (!server_) return;
    auto pcm = tones({440, 3000, 1000});
    // Zeroing samples 16000 through 31999 silences the whole second window. Only windows 0 and 2
    // reach the backend, so the second call carries window 2's features.
    std::fill(pcm.begin() + 16000, pcm.begin() + 32000, 0);
    auto r = transcribe(pcm);
    EXPECT_EQ(r.body, R"({"text":" w1 w2"})");
    const auto seen = backend_->features();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], window_features(pcm, 2));
}

TEST_F(TranscriptionWindows, AFailedWindowEndsTheRequest) {
    // The second call fails, so the route stops there and answers 500 with the backend's message
    // in the body.
    start(2);
    if (!server_) return;
    auto r = transcribe(tones({440, 3000, 1000}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_NE(r.body.find("transcription failed: the encoder failed"), std::string::npos) << r.body;
    EXPECT_EQ(backend_->features().size(), 2u);  // the third window is never sent
}

}  // namespace
