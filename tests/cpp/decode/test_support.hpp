/*
 * Helpers shared by the decode tests: fixture paths built under the directory named by
 * CORVANE_FIXTURES_DIR, one ORT environment for the whole process, sessions opened on a single
 * intra-op thread, and reference tokens and logits read from fixture files. A test opens a session
 * with open_session, runs it, then compares last_row of the output against Reference::row with
 * max_abs_diff. error_of turns any result into printable text for assertions. ScopedEnv sets or
 * clears a variable and restores it when the scope ends.
 */
#pragma once
// Shared helpers of the decode tests: fixture paths, sessions, reference files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ort/environment.hpp"
#include "ort/session.hpp"

namespace corvane::decode::testing {

inline std::string fixtures_dir() { return std::getenv("CORVANE_FIXTURES_DIR"); }
inline std::string variant(const std::string& name) { return fixtures_dir() + "/decode_variants/" + name; }
inline std::string decoder(const std::string& name) { return fixtures_dir() + "/decoders/" + name; }

inline ort::OrtEnvironment& env() {
    // A function-local static, so the environment is created on the first call and every session
    // opened by the tests shares it.
    static ort::OrtEnvironment e = std::move(ort::OrtEnvironment::create("corvane-decode-tests").value());
    return e;
}

inline ort::OrtSession open_session(const std::string& path, bool graph_capture = false,
                                    const ort::RuntimeConfig& config = ort::RuntimeConfig{}) {
    auto options = ort::SessionOptions::defaults(config);
    // Each session runs its operators on one thread, and graph capture stays off unless the caller
    // asks for it.
    options.intra_op_threads = 1;
    options.graph_capture = graph_capture;
    auto s = ort::OrtSession::from_model_file(env(), path, std::move(options), config);
    // A failed open throws with the error's text, so gtest reports the failure as an exception in
    // the calling test.
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::move(*s);
}

// `<stem>.tokens` and `<stem>.logits` written by the fixture: prompt length, tokens, and the
// whole-sequence logits of every position but the last.
struct Reference {
    std::size_t prompt_len = 0;
    std::vector<std::int64_t> tokens;
    std::vector<float> logits;
    std::size_t vocab = 32000;

    // The tokens file holds the prompt length first and then every token. The logits file is raw
    // 4-byte floats, for example 16 rows of 32000 floats in 2,048,000 bytes.
    static Reference load(const std::string& stem, std::size_t width = 32000, const std::string& values = ".logits") {
        Reference r;
        r.vocab = width;
        std::ifstream t(variant(stem + ".tokens"));
        t >> r.prompt_len;
        for (std::int64_t v; t >> v;) r.tokens.push_back(v);
        std::ifstream l(variant(stem + values), std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(l)), {});
        r.logits.resize(bytes.size() / 4);
        std::memcpy(r.logits.data(), bytes.data(), bytes.size());
        return r;
    }
    std::vector<std::int64_t> prompt() const { return {tokens.begin(), tokens.begin() + prompt_len}; }
    // Row i covers elements i*vocab up to (i+1)*vocab; with vocab 32000, row 2 is elements 64000
    // to 95999.
    std::vector<float> row(std::size_t position) const {
        return {logits.begin() + position * vocab, logits.begin() + (position + 1) * vocab};
    }
};

// The last position's row of a logits tensor, widened.
inline std::vector<float> last_row(const ort::OrtTensor& logits) {
    auto all = logits.to_f32_vec().value();
    // The last dimension is the row width, so the last v values are the final position's row; for
    // shape {1, 7, 32000} that is position 6.
    auto v = static_cast<std::size_t>(logits.shape().back());
    return {all.end() - static_cast<std::ptrdiff_t>(v), all.end()};
}

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different sizes return a huge difference, so any tolerance check against it
    // fails.
    if (a.size() != b.size()) return 1e30f;
    float m = 0;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Half-open range: range(0, 3) gives {0, 1, 2}, and start >= end gives an empty vector.
inline std::vector<std::int64_t> range(std::int64_t start, std::int64_t end) {
    std::vector<std::int64_t> v;
    for (auto i = start; i < end; ++i) v.push_back(i);
    return v;
}

template <typename R>
std::string error_of(const R& result) {
    // Success maps to "<ok>", so an EXPECT_EQ against an expected error message fails with
    // readable text.
    return result ? std::string("<ok>") : result.error().to_string();
}

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, because setenv may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        // Puts the earlier value back, or removes the variable if there was none before.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the caller's name string must outlive this object.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace corvane::decode::testing
