/*
 * Provides the target model's embedding table and lm-head to a draft proposer, either as f32
 * matrices in memory or as initializers read in place from a loaded ONNX model.
 * load_target_initializers loads the model file (binary or .textproto).
 * target_initializers_from_model then finds both initializers by name, checks their shapes and
 * byte lengths, and records whether the lm-head is stored vocab-major. The embed and project
 * functions read raw Float32, Float16 or BFloat16 bytes from the weight store on each call and
 * convert them element by element to f32.
 */
#include "speculative/target_weights.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/try.hpp"
#include "onnx_ir/dtype.hpp"
#include "onnx/load.hpp"
#include "onnx/text_format.hpp"
#include "ort/half.hpp"

namespace corvane::speculative {
namespace {

// Formats dims for error messages, so {32000, 4096} becomes '[32000, 4096]'.
std::string shape_text(const std::vector<std::uint64_t>& dims) {
    std::string out = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", dims[i]);
    return out + "]";
}

// The extension test is case-insensitive, so '.TextProto' also counts.
bool is_textproto(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".textproto";
}

// Binary files go straight to the ONNX loader. A .textproto is read whole in 64 KiB chunks, parsed
// to model bytes, and loaded with the file's directory, or '.' when the path has none.
Result<onnx::Model> load_model(const std::filesystem::path& path) {
    if (!is_textproto(path)) return CORVANE_TRY(onnx::load_model_file(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail("failed to read model file {}", path.string());
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    auto bytes = CORVANE_TRY(onnx::parse_model_text(text));
    return CORVANE_TRY(
        onnx::load_model(bytes, path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")));
}

// An initializer is either inline tensor data or an external-data reference; both carry dims and
// dtype.
const std::vector<std::uint64_t>& initializer_dims(const onnx::Initializer& init) {
    if (const auto* t = std::get_if<onnx::TensorData>(&init)) return t->dims;
    return std::get<onnx::ExternalData>(init).dims;
}

onnx::DataType initializer_dtype(const onnx::Initializer& init) {
    if (const auto* t = std::get_if<onnx::TensorData>(&init)) return t->dtype;
    return std::get<onnx::ExternalData>(init).dtype;
}

// Fails when there is no store, when the id is not among its initializers, or when the store
// yields no bytes for it.
Result<std::span<const std::uint8_t>> tensor_bytes(const TargetInitializerTensor& tensor) {
    if (tensor.store) {
        auto it = tensor.store->initializers.find(tensor.id);
        if (it != tensor.store->initializers.end())
            if (auto bytes = tensor.store->initializer_bytes(it->second)) return *bytes;
    }
    return fail("target initializer bytes are not available");
}

// Element `index` of raw bytes whose type and length were checked.
float element_at(std::span<const std::uint8_t> bytes, onnx::DataType dtype, std::uint64_t index) {
    // Float32 reads 4 bytes at 4 * index; the two 16-bit dtypes read 2 bytes at 2 * index and
    // widen them by their own format.
    if (dtype == onnx::DataType::Float32) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, bytes.data() + 4 * index, 4);
        return std::bit_cast<float>(bits);
    }
    std::uint16_t bits = 0;
    std::memcpy(&bits, bytes.data() + 2 * index, 2);
    return dtype == onnx::DataType::Float16 ? ort::f16_bits_to_f32(bits) : widen_bf16(bits);
}

// Builds the in-place view of one initializer. Before any read, it checks that the dtype is one
// the readers handle and that the stored byte length equals rows * cols elements of that dtype;
// for example, 32000 x 4096 Float16 needs 262144000 bytes.
Result<TargetInitializerTensor> make_tensor(const onnx::Graph& graph, std::shared_ptr<const onnx::WeightStore> store,
                                            onnx::ValueId id, const onnx::Initializer& init, std::uint64_t rows,
                                            std::uint64_t cols) {
    const auto dtype = initializer_dtype(init);
    if (dtype != onnx::DataType::Float32 && dtype != onnx::DataType::Float16 && dtype != onnx::DataType::BFloat16)
        return fail(
            "MTP target initializer dtype {} is not supported; Phase 1 supports Float32, Float16, and BFloat16 "
            "shared weights",
            onnx::name(dtype));
    TargetInitializerTensor tensor{
        graph.value(id).name.value_or(""), id, initializer_dims(init), dtype, std::move(store), rows, cols};
    auto bytes = CORVANE_TRY(tensor_bytes(tensor));
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count)) return fail("target initializer element count overflow");
    auto expected = onnx::checked_storage_bytes(dtype, count);
    if (!expected || *expected != bytes.size())
        return fail("target initializer byte length {} != expected {} for [{}, {}] {}", bytes.size(),
                    expected ? fmt::to_string(*expected) : std::string("overflow"), rows, cols, onnx::name(dtype));
    return tensor;
}

// Scans the graph's initializers in order and returns the first whose value name equals `name`, or
// null.
const std::pair<const onnx::ValueId, onnx::Initializer>* find_initializer(const onnx::Graph& graph,
                                                                          const std::string& name) {
    for (const auto& entry : graph.initializers)
        if (const auto* v = graph.try_value(entry.first); v && v->name && *v->name == name) return &entry;
    return nullptr;
}

// Bytes per element of the dtypes a target initializer may hold.
Result<std::uint64_t> element_width(onnx::DataType dtype) {
    switch (dtype) {
        case onnx::DataType::Float32: return 4;
        case onnx::DataType::Float16:
        case onnx::DataType::BFloat16: return 2;
        default: return fail("unsupported target initializer dtype {}", onnx::name(dtype));
    }
}

}  // namespace

// Widens bfloat16 by placing its 16 bits as the high half of a float32, so 0x3F80 becomes 1.0f. A
// NaN (exponent all ones, mantissa non-zero) also gets the float32 quiet bit set, so it stays a
// quiet NaN.
float widen_bf16(std::uint16_t bits) {
    std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    if ((bits & 0x7FFFu) > 0x7F80u) wide |= 0x0040'0000u;
    return std::bit_cast<float>(wide);
}

// Copies row `token` of the row-major [vocab, hidden] matrix, starting at offset token * hidden.
Result<void> EmbeddingMatrix::embed(std::uint32_t token, std::span<float> out) const {
    if (token >= vocab_) return fail("token {} out of range for vocab {}", token, vocab_);
    if (out.size() != hidden_) return fail("embed output length {} != hidden {}", out.size(), hidden_);
    std::memcpy(out.data(), values_.data() + token * hidden_, hidden_ * sizeof(float));
    return {};
}

// The length must equal vocab * hidden exactly; a product that overflows is rejected the same way
// as a mismatch.
Result<EmbeddingMatrix> embedder_weights_from_vec(std::vector<float> values, std::uint64_t vocab,
                                                  std::uint64_t hidden) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(vocab, hidden, &count) || values.size() != count)
        return fail("embedder weight length {} != vocab {} * hidden {}", values.size(), vocab, hidden);
    return EmbeddingMatrix(std::move(values), vocab, hidden);
}

// Uses the same length rule; the values are laid out [hidden, vocab], since project_lm_head_matrix
// reads row d at offset d * vocab.
Result<LmHeadMatrix> lm_head_weights_from_vec(std::vector<float> values, std::uint64_t hidden, std::uint64_t vocab) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(vocab, hidden, &count) || values.size() != count)
        return fail("lm-head weight length {} != hidden {} * vocab {}", values.size(), hidden, vocab);
    return LmHeadMatrix{std::move(values), hidden, vocab};
}

Result<TargetInitializers> target_initializers_from_model(const onnx::Graph& graph,
                                                          std::shared_ptr<const onnx::WeightStore> store,
                                                          const std::string& embedding_name,
                                                          const std::string& lm_head_name, std::uint64_t hidden) {
    const auto* emb = find_initializer(graph, embedding_name);
    if (emb == nullptr) return fail("target model initializer '{}' was not found", embedding_name);
    const auto* lm = find_initializer(graph, lm_head_name);
    if (lm == nullptr) return fail("target model initializer '{}' was not found", lm_head_name);
    const auto& emb_dims = initializer_dims(emb->second);
    // The embedding must be [vocab, hidden] for the given hidden size; its first dim sets the
    // vocabulary that the lm-head must match.
    if (emb_dims.size() != 2 || emb_dims[1] != hidden)
        return fail("target embedding initializer '{}' shape {} must be [vocab, {}]", embedding_name,
                    shape_text(emb_dims), hidden);
    const std::uint64_t vocab = emb_dims[0];
    const auto& lm_dims = initializer_dims(lm->second);
    bool vocab_major = false;
    // When hidden equals vocab, both shapes match and the first test wins, so a square lm-head is
    // read as [hidden, vocab].
    if (lm_dims.size() == 2 && lm_dims[0] == hidden && lm_dims[1] == vocab)
        vocab_major = false;
    else if (lm_dims.size() == 2 && lm_dims[0] == vocab && lm_dims[1] == hidden)
        vocab_major = true;
    else
        return fail("target LM-head initializer '{}' shape {} must be [{}, {}] or [{}, {}]", lm_head_name,
                    shape_text(lm_dims), hidden, vocab, vocab, hidden);
    // rows and cols are the stored dims, so the lm-head tensor keeps its own orientation and the
    // projection uses vocab_major to read it.
    auto embedding = CORVANE_TRY(make_tensor(graph, store, emb->first, emb->second, vocab, hidden));
    auto lm_head = CORVANE_TRY(make_tensor(graph, store, lm->first, lm->second, lm_dims[0], lm_dims[1]));
    return TargetInitializers{std::move(embedding), std::move(lm_head), hidden, vocab, vocab_major};
}

Result<TargetInitializers> load_target_initializers(const std::filesystem::path& model_file,
                                                    const std::string& embedding_name, const std::string& lm_head_name,
                                                    std::uint64_t hidden) {
    // A load failure keeps the loader's error and adds the file path as context.
    auto model = load_model(model_file);
    if (!model)
        return std::unexpected(
            Error(model.error())
                .context(fmt::format("Failed to load target initializers from '{}'", model_file.string())));
    return target_initializers_from_model(model->graph, model->weights, embedding_name, lm_head_name, hidden);
}

// Reads one element at row * cols + col, rejecting an index that overflows or lies past the last
// whole element of the stored bytes.
Result<float> read_target_initializer_element(const TargetInitializerTensor& tensor, std::uint64_t row,
                                              std::uint64_t col) {
    std::uint64_t index = 0;
    if (__builtin_mul_overflow(row, tensor.cols, &index) || __builtin_add_overflow(index, col, &index))
        return fail("target initializer index overflow");
    auto bytes = CORVANE_TRY(tensor_bytes(tensor));
    auto width = CORVANE_TRY(element_width(tensor.dtype));
    if (index >= bytes.size() / width) return fail("target initializer index overflow");
    return element_at(bytes, tensor.dtype, index);
}

Result<void> embed_from_target_initializer(const TargetInitializerTensor& tensor, std::uint32_t token,
                                           std::span<float> out) {
    if (token >= tensor.rows)
        return fail("token {} out of range for target initializer vocabulary {}", token, tensor.rows);
    if (out.size() != tensor.cols) return fail("embed output length {} != hidden {}", out.size(), tensor.cols);
    // With zero columns, cols - 1 would wrap, so the bounds read is skipped.
    if (out.empty()) return {};
    // One fetch of the bytes for the row; each element converts as a single read would.
    CORVANE_TRY(read_target_initializer_element(tensor, token, tensor.cols - 1));
    auto bytes = CORVANE_TRY(tensor_bytes(tensor));
    const std::uint64_t base = static_cast<std::uint64_t>(token) * tensor.cols;
    for (std::uint64_t d = 0; d < tensor.cols; ++d) out[d] = element_at(bytes, tensor.dtype, base + d);
    return {};
}

Result<void> project_lm_head_target_initializer(const TargetInitializerTensor& tensor, bool vocab_major,
                                                std::span<const float> x, std::span<float> out) {
    // A vocab-major tensor is [vocab, hidden], otherwise it is [hidden, vocab]; rows and cols are
    // read accordingly.
    const std::uint64_t hidden = vocab_major ? tensor.cols : tensor.rows;
    const std::uint64_t vocab = vocab_major ? tensor.rows : tensor.cols;
    if (x.size() != hidden) return fail("lm-head input length {} != hidden {}", x.size(), hidden);
    if (out.size() != vocab) return fail("lm-head output length {} != vocab {}", out.size(), vocab);
    // With hidden 0 every logit is 0, and returning here keeps the length check below from
    // dividing by zero.
    if (hidden == 0) {
        std::fill(out.begin(), out.end(), 0.0F);
        return {};
    }
    // The bytes are fetched once per projection; each element converts as a single read would.
    auto bytes = CORVANE_TRY(tensor_bytes(tensor));
    auto width = CORVANE_TRY(element_width(tensor.dtype));
    // Dividing rather than multiplying confirms that at least vocab * hidden elements are stored,
    // with no risk of overflow.
    if (bytes.size() / width / hidden < vocab) return fail("target initializer index overflow");
    if (vocab_major) {
        // In vocab-major order, each logit is the dot product of x with row v, summed in
        // increasing d.
        for (std::uint64_t v = 0; v < vocab; ++v) {
            float sum = 0.0F;
            for (std::uint64_t d = 0; d < hidden; ++d) sum += x[d] * element_at(bytes, tensor.dtype, v * hidden + d);
            out[v] = sum;
        }
        return {};
    }
    // Row by row of [hidden, vocab]: every out[v] still adds its terms in increasing d from 0.0.
    std::fill(out.begin(), out.end(), 0.0F);
    for (std::uint64_t d = 0; d < hidden; ++d)
        for (std::uint64_t v = 0; v < vocab; ++v) out[v] += x[d] * element_at(bytes, tensor.dtype, d * vocab + v);
    return {};
}

// Uses the same summation order as the hidden-major initializer path, over the in-memory [hidden,
// vocab] floats.
Result<void> project_lm_head_matrix(const LmHeadMatrix& matrix, std::span<const float> x, std::span<float> out) {
    if (x.size() != matrix.hidden) return fail("lm-head input length {} != hidden {}", x.size(), matrix.hidden);
    if (out.size() != matrix.vocab) return fail("lm-head output length {} != vocab {}", out.size(), matrix.vocab);
    // Row by row: every out[v] still adds its terms in increasing d from 0.0.
    std::fill(out.begin(), out.end(), 0.0F);
    for (std::uint64_t d = 0; d < matrix.hidden; ++d) {
        const float* row = matrix.values.data() + d * matrix.vocab;
        for (std::uint64_t v = 0; v < matrix.vocab; ++v) out[v] += x[d] * row[v];
    }
    return {};
}

}  // namespace corvane::speculative
