/*
 * Builds the shared fixtures of the head tests: the formula target's token rule and its greedy
 * continuation, one-hot vectors and an identity embedding, fixture paths, and ONNX Runtime
 * sessions opened over one process-wide environment. Tests compute expected tokens with
 * continuation() and compare them with what a proposer drafts. run_target plays a fixture target
 * model once over a prompt from an empty KV cache and exposes its outputs by name. A new session
 * is opened on each call, while env() creates its environment once and reuses it.
 */
#pragma once
// Fixtures of the head tests: the 16-token target whose next token is PERM[s], s the sum of
// 2t + 1 over every token t so far (mod 16), and sessions over the fixture heads.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ort/environment.hpp"
#include "ort/session.hpp"
#include "ort/tensor.hpp"
#include "speculative/target_weights.hpp"

namespace corvane::speculative::testing {

inline constexpr std::uint32_t kVocab = 16;

// 5 is odd, so s -> 5s + 3 mod 16 is a bijection on 0..15; e.g. perm(0) = 3, perm(2) = 13, perm(8)
// = 43 % 16 = 11.
inline std::uint32_t perm(std::uint32_t s) { return (5 * s + 3) % kVocab; }

inline std::uint32_t running_sum(std::span<const std::uint32_t> tokens) {
    // Summed in 64 bits and reduced once at the end; e.g. tokens {3, 7} give 7 + 15 = 22, which
    // reduces to 6.
    std::uint64_t s = 0;
    for (auto t : tokens) s += 2ULL * t + 1;
    return static_cast<std::uint32_t>(s % kVocab);
}

// The target's greedy continuation of `tokens`, n tokens long.
inline std::vector<std::uint32_t> continuation(std::vector<std::uint32_t> tokens, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(perm(running_sum(tokens)));
        // tokens is taken by value, so appending each emitted token leaves the caller's vector
        // unchanged while the next sum counts it; e.g. {1, 2} sums to 3 + 5 = 8, so the first
        // token is perm(8) = 11.
        tokens.push_back(out.back());
    }
    return out;
}

// index must be below width; every other entry stays 0.
inline std::vector<float> one_hot(std::uint32_t index, std::size_t width = kVocab) {
    std::vector<float> v(width, 0.0F);
    v[index] = 1.0F;
    return v;
}

// The embedding whose row t is the one-hot vector of t.
inline std::shared_ptr<const EmbeddingMatrix> identity_embedding() {
    // Row t is one_hot(t), appended row after row, giving 16 x 16 floats that form the identity
    // matrix.
    std::vector<float> values;
    for (std::uint32_t t = 0; t < kVocab; ++t) {
        auto row = one_hot(t);
        values.insert(values.end(), row.begin(), row.end());
    }
    return std::make_shared<const EmbeddingMatrix>(embedder_weights_from_vec(values, kVocab, kVocab).value());
}

// Reads CORVANE_FIXTURES_DIR on each call, so the variable must be set before any fixture path is
// built.
inline std::string fixtures() { return std::string(std::getenv("CORVANE_FIXTURES_DIR")) + "/speculative_heads"; }
inline std::string head_path(const std::string& name) { return fixtures() + "/heads/" + name; }
inline std::string target_path(const std::string& name) { return fixtures() + "/targets/" + name; }

inline ort::OrtEnvironment& env() {
    // A function-local static, so it is created on the first call and shared by every session
    // open() creates for the rest of the process.
    static ort::OrtEnvironment e = std::move(ort::OrtEnvironment::create("corvane-speculative-tests").value());
    return e;
}

inline std::shared_ptr<const ort::OrtSession> open(const std::string& path) {
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto s = ort::OrtSession::from_model_file(env(), path, std::move(options));
    // A failed load throws with the runtime's message, so a missing or bad fixture stops the test
    // at once.
    if (!s) throw std::runtime_error(s.error().to_string());
    return std::make_shared<const ort::OrtSession>(std::move(*s));
}

// One run of a fixture target over `tokens` from an empty cache: every output by name.
struct TargetRun {
    std::vector<std::string> names;
    std::vector<ort::OrtTensor> outputs;

    // outputs[i] belongs to names[i]; this is a linear search, and an absent name throws.
    const ort::OrtTensor& get(const std::string& name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return outputs[i];
        throw std::runtime_error("no output " + name);
    }
    // The last position's row of a [1, S, ...] output.
    std::vector<float> last_row(const std::string& name, std::size_t width = kVocab) const {
        auto values = get(name).f32_data().value();
        // The trailing width values of the flattened data are the last position's row; e.g. logits
        // of shape [1, 4, 16] give flat values 48..63.
        return {values.end() - static_cast<std::ptrdiff_t>(width), values.end()};
    }
};

inline TargetRun run_target(const std::string& name, std::span<const std::uint32_t> tokens) {
    auto session = open(target_path(name));
    const auto n = static_cast<std::int64_t>(tokens.size());
    std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    auto input_ids = ort::OrtTensor::from_i64(ids, {1, n}).value();
    auto mask = ort::OrtTensor::from_i64(std::vector<std::int64_t>(tokens.size(), 1), {1, n}).value();
    // Key and value pasts have a sequence length of 0, which is the empty cache the run starts
    // from; ids and mask are both [1, n], with every mask entry set to 1.
    auto key = ort::OrtTensor::allocate_default({1, 1, 0, 1}, ort::TensorElementType::Float32).value();
    auto value = ort::OrtTensor::allocate_default({1, 1, 0, 1}, ort::TensorElementType::Float32).value();
    auto outputs = session
                       ->run({{"input_ids", &input_ids},
                              {"attention_mask", &mask},
                              {"past_key_values.0.key", &key},
                              {"past_key_values.0.value", &value}})
                       .value();
    // Outputs are paired index by index with output_names() so that get() can look them up.
    return {session->output_names(), std::move(outputs)};
}

template <typename T>
std::string error_of(const T& result) {
    // A success maps to a fixed text, so an EXPECT_EQ against an expected message fails readably
    // instead of reading an error that is absent.
    return result ? std::string("<no error>") : result.error().to_string();
}

}  // namespace corvane::speculative::testing
