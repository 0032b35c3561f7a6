/*
 * Exercises the speculative-decoding weight helpers: building embedding and LM-head matrices from
 * flat float vectors and projecting through them, widening bfloat16 bit patterns to float, and
 * loading a target model's embedding and LM-head initializers from fixture ONNX files in several
 * storage forms. Loaded initializers are read through embed_from_target_initializer,
 * project_lm_head_target_initializer and read_target_initializer_element. The tests check these
 * results against the plain matrix path on the same values, so both routes must stay numerically
 * identical. Failures come back as error values whose exact text is compared.
 */
#include "speculative/target_weights.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "heads_support.hpp"

namespace corvane::speculative {
namespace {

using namespace testing;

TEST(TargetWeights, MatricesFromValues) {
    // The flat length must equal the product of both dimensions: here 5 is compared against 2 * 3
    // = 6.
    EXPECT_EQ(error_of(embedder_weights_from_vec(std::vector<float>(5), 2, 3)),
              "embedder weight length 5 != vocab 2 * hidden 3");
    EXPECT_EQ(error_of(lm_head_weights_from_vec(std::vector<float>(7), 2, 3)),
              "lm-head weight length 7 != hidden 2 * vocab 3");
    // The embedding is row-major [vocab 3, hidden 2], so token 2 is the third row, {5, 6}.
    auto emb = embedder_weights_from_vec({1, 2, 3, 4, 5, 6}, 3, 2).value();
    std::vector<float> row(2);
    ASSERT_TRUE(emb.embed(2, row));
    EXPECT_EQ(row, (std::vector<float>{5, 6}));
    // Token ids run from 0 to vocab - 1, so 3 is one past the end for vocab 3.
    EXPECT_EQ(error_of(emb.embed(3, row)), "token 3 out of range for vocab 3");
    std::vector<float> wide(3);
    EXPECT_EQ(error_of(emb.embed(0, wide)), "embed output length 3 != hidden 2");

    // [hidden 2, vocab 3]: out[v] = x0 * w[0][v] + x1 * w[1][v].
    auto lm = lm_head_weights_from_vec({1, 2, 3, 4, 5, 6}, 2, 3).value();
    std::vector<float> logits(3);
    ASSERT_TRUE(project_lm_head_matrix(lm, std::vector<float>{1, 10}, logits));
    // Traced: logits[0] = 1*1 + 10*4 = 41, logits[1] = 1*2 + 10*5 = 52, logits[2] = 1*3 + 10*6 =
    // 63.
    EXPECT_EQ(logits, (std::vector<float>{41, 52, 63}));
    EXPECT_EQ(error_of(project_lm_head_matrix(lm, std::vector<float>{1}, logits)),
              "lm-head input length 1 != hidden 2");
    std::vector<float> short_out(2);
    EXPECT_EQ(error_of(project_lm_head_matrix(lm, std::vector<float>{1, 1}, short_out)),
              "lm-head output length 2 != vocab 3");
    // With hidden 0 each sum is empty. The 7s being replaced by 0 shows that the projection
    // assigns its output and does not add to it.
    auto empty = lm_head_weights_from_vec({}, 0, 3).value();
    logits = {7, 7, 7};
    ASSERT_TRUE(project_lm_head_matrix(empty, std::vector<float>{}, logits));
    EXPECT_EQ(logits, (std::vector<float>{0, 0, 0}));
}

TEST(TargetWeights, Bfloat16Widening) {
    EXPECT_EQ(widen_bf16(0x3F80), 1.0F);
    EXPECT_TRUE(std::isinf(widen_bf16(0x7F80)));
    const float nan = widen_bf16(0x7F81);  // signalling NaN: the quiet bit is set on widening
    EXPECT_TRUE(std::isnan(nan));
    // 0x7F81 shifted into the upper half is 0x7F810000, and setting the quiet bit 0x00400000 gives
    // 0x7FC10000.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nan), 0x7FC1'0000u);
}

// Every weight form of the fixture target gives the identity embedding and the permutation lm-head.
TEST(TargetWeights, InitializersOfEveryStorageForm) {
    for (const char* name : {"target.onnx", "target_f16.onnx", "target_bf16.onnx", "external/target.onnx"}) {
        SCOPED_TRACE(name);
        auto inits = load_target_initializers(target_path(name), "model.embed_tokens.weight", "lm_head.weight", kVocab);
        ASSERT_TRUE(inits) << inits.error().to_string();
        EXPECT_EQ(inits->vocab, kVocab);
        EXPECT_FALSE(inits->lm_head_vocab_major);  // square: taken as [hidden, vocab]
        EXPECT_EQ(inits->embedding.name, "model.embed_tokens.weight");
        std::vector<float> row(kVocab);
        ASSERT_TRUE(embed_from_target_initializer(inits->embedding, 5, row));
        // The fixture embedding is the identity, so token 5's row is one_hot(5).
        EXPECT_EQ(row, one_hot(5));
        std::vector<float> logits(kVocab);
        // The false argument selects the [hidden, vocab] reading, which matches
        // lm_head_vocab_major above.
        ASSERT_TRUE(project_lm_head_target_initializer(inits->lm_head, false, one_hot(6), logits));
        EXPECT_EQ(logits, one_hot(perm(6)));
        EXPECT_EQ(read_target_initializer_element(inits->lm_head, 6, perm(6)).value(), 1.0F);
        // A row index of UINT64_MAX makes the flat offset overflow. The read reports this instead
        // of wrapping to some other element.
        EXPECT_EQ(error_of(read_target_initializer_element(inits->lm_head, UINT64_MAX, 2)),
                  "target initializer index overflow");
        EXPECT_EQ(error_of(embed_from_target_initializer(inits->embedding, kVocab, row)),
                  "token 16 out of range for target initializer vocabulary 16");
        std::vector<float> narrow(3);
        EXPECT_EQ(error_of(embed_from_target_initializer(inits->embedding, 1, narrow)),
                  "embed output length 3 != hidden 16");
        // A copy shares the loaded weights instead of duplicating them.
        auto copy = inits->embedding;
        // The embedding copy's store pointer equals the LM-head's, so both initializers from one
        // load refer to a single store.
        EXPECT_EQ(copy.store.get(), inits->lm_head.store.get());
    }
}

TEST(TargetWeights, BothLmHeadOrientationsGiveTheSameLogits) {
    auto hidden_major =
        load_target_initializers(target_path("weights_hidden_major.onnx"), "embed", "lm_head", 8).value();
    auto vocab_major = load_target_initializers(target_path("weights_vocab_major.onnx"), "embed", "lm_head", 8).value();
    EXPECT_FALSE(hidden_major.lm_head_vocab_major);
    EXPECT_TRUE(vocab_major.lm_head_vocab_major);
    std::vector<float> x{0.5F, -1.0F, 2.0F, 0.25F, 1.5F, -0.75F, 3.0F, 1.0F};
    std::vector<float> a(kVocab), b(kVocab);
    ASSERT_TRUE(project_lm_head_target_initializer(hidden_major.lm_head, false, x, a));
    ASSERT_TRUE(project_lm_head_target_initializer(vocab_major.lm_head, true, x, b));
    // Exact equality, not a tolerance: both orientations must add the same products in the same
    // order.
    EXPECT_EQ(a, b);
    // The matrix form over the same values agrees, sum for sum.
    std::vector<float> values;
    // Reading in (d, v) order rebuilds the row-major [hidden 8, vocab] layout that
    // lm_head_weights_from_vec expects.
    for (std::uint64_t d = 0; d < 8; ++d)
        for (std::uint64_t v = 0; v < kVocab; ++v)
            values.push_back(read_target_initializer_element(hidden_major.lm_head, d, v).value());
    std::vector<float> c(kVocab);
    ASSERT_TRUE(project_lm_head_matrix(lm_head_weights_from_vec(values, 8, kVocab).value(), x, c));
    EXPECT_EQ(a, c);
}

TEST(TargetWeights, LoadFailures) {
    EXPECT_EQ(error_of(load_target_initializers(target_path("target_wide_embed.onnx"), "model.embed_tokens.weight",
                                                "lm_head.weight", kVocab)),
              "target embedding initializer 'model.embed_tokens.weight' shape [16, 17] must be [vocab, 16]");
    EXPECT_EQ(error_of(load_target_initializers(target_path("target.onnx"), "nope", "lm_head.weight", kVocab)),
              "target model initializer 'nope' was not found");
    // A rank-1 tensor of 4 fits neither orientation, and the message lists both accepted shapes.
    EXPECT_EQ(error_of(load_target_initializers(target_path("weights_hidden_major.onnx"), "embed", "bias", 8)),
              "target LM-head initializer 'bias' shape [4] must be [8, 16] or [16, 8]");
    auto missing = load_target_initializers(target_path("missing.onnx"), "a", "b", 1);
    ASSERT_FALSE(missing);
    // A file that cannot be opened gives a message naming the path it tried.
    EXPECT_EQ(missing.error().message(),
              "Failed to load target initializers from '" + target_path("missing.onnx") + "'");
}

}  // namespace
}  // namespace corvane::speculative
