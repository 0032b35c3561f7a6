#pragma once
// The target model's embedding and lm-head weights as the proposer heads read them: f32 matrices
// read from weight files, or initializers of the target model used in place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "onnx_ir/graph.hpp"
#include "onnx/weights.hpp"

namespace corvane::speculative {

// What a head needs of an embedding table: its width and one token's row.
class Embedder {
  public:
    virtual ~Embedder() = default;
    virtual std::uint64_t hidden_size() const = 0;
    // Copies the row of `token` into `out`, which must hold hidden_size() values.
    virtual Result<void> embed(std::uint32_t token, std::span<float> out) const = 0;
};

// Row-major [vocab, hidden].
class EmbeddingMatrix final : public Embedder {
  public:
    EmbeddingMatrix(std::vector<float> values, std::uint64_t vocab, std::uint64_t hidden)
        : values_(std::move(values)), vocab_(vocab), hidden_(hidden) {}
    std::uint64_t hidden_size() const override { return hidden_; }
    std::uint64_t vocab_size() const { return vocab_; }
    const std::vector<float>& values() const { return values_; }
    Result<void> embed(std::uint32_t token, std::span<float> out) const override;

  private:
    std::vector<float> values_;
    std::uint64_t vocab_ = 0;
    std::uint64_t hidden_ = 0;
};

// Row-major [hidden, vocab].
struct LmHeadMatrix {
    std::vector<float> values;
    std::uint64_t hidden = 0;
    std::uint64_t vocab = 0;
};

Result<EmbeddingMatrix> embedder_weights_from_vec(std::vector<float> values, std::uint64_t vocab, std::uint64_t hidden);
Result<LmHeadMatrix> lm_head_weights_from_vec(std::vector<float> values, std::uint64_t hidden, std::uint64_t vocab);

// One initializer of the target model, read where the loader keeps it. Copies share the bytes.
struct TargetInitializerTensor {
    std::string name;
    onnx::ValueId id;  // key of the initializer in the store
    std::vector<std::uint64_t> dims;
    onnx::DataType dtype = onnx::DataType::Float32;
    std::shared_ptr<const onnx::WeightStore> store;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

struct TargetInitializers {
    TargetInitializerTensor embedding;  // [vocab, hidden]
    TargetInitializerTensor lm_head;    // as stored
    std::uint64_t hidden = 0;
    std::uint64_t vocab = 0;
    bool lm_head_vocab_major = false;  // stored [vocab, hidden]
};

// Loads the target model file and takes its embedding and lm-head initializers.
Result<TargetInitializers> load_target_initializers(const std::filesystem::path& model_file,
                                                    const std::string& embedding_name, const std::string& lm_head_name,
                                                    std::uint64_t hidden);
// The same over a model already loaded.
Result<TargetInitializers> target_initializers_from_model(const onnx::Graph& graph,
                                                          std::shared_ptr<const onnx::WeightStore> store,
                                                          const std::string& embedding_name,
                                                          const std::string& lm_head_name, std::uint64_t hidden);

Result<float> read_target_initializer_element(const TargetInitializerTensor& tensor, std::uint64_t row,
                                              std::uint64_t col);
Result<void> embed_from_target_initializer(const TargetInitializerTensor& tensor, std::uint32_t token,
                                           std::span<float> out);
// `vocab_major`: the lm-head is stored [vocab, hidden].
Result<void> project_lm_head_target_initializer(const TargetInitializerTensor& tensor, bool vocab_major,
                                                std::span<const float> x, std::span<float> out);
Result<void> project_lm_head_matrix(const LmHeadMatrix& matrix, std::span<const float> x, std::span<float> out);

// A BFLOAT16 value widened; a NaN gets the f32 quiet bit.
float widen_bf16(std::uint16_t bits);

}  // namespace corvane::speculative
