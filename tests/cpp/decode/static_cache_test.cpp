// StaticCacheSession and the static-cache layout discovery.
#include <gtest/gtest.h>

#include "decode/static_cache.hpp"
#include "test_support.hpp"

namespace corvane::decode {
namespace {

using namespace testing;

// Feeds one reference token per step, starting at position `from`, and checks that the cache
// length equals that position before each step. The loop stops before the last token, because the
// reference has no logits row for it.
void step_and_compare(StaticCacheSession& s, const Reference& ref, std::size_t from) {
    for (std::size_t pos = from; pos + 1 < ref.tokens.size(); ++pos) {
        std::vector<std::int64_t> id{ref.tokens[pos]}, p{static_cast<std::int64_t>(pos)};
        ASSERT_EQ(s.length(), pos);
        auto logits = s.step(id, p);
        ASSERT_TRUE(logits) << error_of(logits);
        EXPECT_LT(max_abs_diff(last_row(*logits), ref.row(pos)), 1e-4f) << "position " << pos;
    }
}

TEST(StaticCache, DecodesLikeTheWholeSequenceAndRewinds) {
    auto session = open_session(variant("llama_static_f32.onnx"));
    auto ref = Reference::load("llama_static_f32");
    auto s = StaticCacheSession::create(session, 1);
    ASSERT_TRUE(s) << error_of(s);
    EXPECT_EQ(s->layout().layer_count, 2u);
    EXPECT_EQ(s->max_len(), 64);
    EXPECT_TRUE(s->layout().has_position_ids);
    auto prompt = ref.prompt();
    // Positions run 0..n-1 over the whole prompt; the {1, 7, 32000} shape means the prompt here
    // has 7 tokens.
    auto logits = s->prefill(prompt, range(0, prompt.size()));
    ASSERT_TRUE(logits) << error_of(logits);
    EXPECT_EQ(logits->shape(), (ort::OrtTensor::Shape{1, 7, 32000}));
    EXPECT_LT(max_abs_diff(last_row(*logits), ref.row(prompt.size() - 1)), 1e-4f);
    EXPECT_EQ(s->length(), prompt.size());
    step_and_compare(*s, ref, prompt.size());
    // The in-place runs all succeeded, so the session never switched to handle swapping.
    EXPECT_FALSE(s->handle_swap());

    // With 7 prompt tokens plus steps at positions 7 to 15, the length is 16. A rewind can only
    // shorten the cache.
    EXPECT_EQ(error_of(s->rewind(100)), "Invalid argument: cannot rewind static cache from 16 to larger length 100");
    // Keeps positions 0..8. The steps from 9 on write over the old entries and must match the
    // reference again.
    ASSERT_TRUE(s->rewind(9));
    step_and_compare(*s, ref, 9);
}

TEST(StaticCache, HandleSwapFallbackAfterAFailedRun) {
    auto session = open_session(variant("llama_static_f32.onnx"));
    auto ref = Reference::load("llama_static_f32");
    auto s = StaticCacheSession::create(session, 1).value();
    auto prompt = ref.prompt();
    std::vector<std::int64_t> short_positions{0};
    // One position for seven ids makes both the in-place run and the handle-swap retry fail with
    // the same error.
    auto failed = s.prefill(prompt, short_positions);
    std::string message = "position_ids length must match input_ids length";
    EXPECT_EQ(error_of(failed),
              "Invalid argument: static-cache in-place alias run failed (Invalid argument: " + message +
                  "); handle-swap fallback also failed (Invalid argument: " + message + ")");
    // After that failure the session stays in handle-swap mode, and the failed prefill leaves the
    // length at 0.
    EXPECT_TRUE(s.handle_swap());
    EXPECT_EQ(s.length(), 0u);
    // From now on every run writes into the alternates and swaps: still the same logits.
    auto logits = s.prefill(prompt, range(0, prompt.size()));
    ASSERT_TRUE(logits) << error_of(logits);
    EXPECT_LT(max_abs_diff(last_row(*logits), ref.row(prompt.size() - 1)), 1e-4f);
    step_and_compare(s, ref, prompt.size());
    for (const auto& b : s.buffers()) EXPECT_TRUE(b.alternate);
}

TEST(StaticCache, CapacityAndArgumentChecks) {
    auto session = open_session(variant("llama_static_f32.onnx"));
    auto s = StaticCacheSession::create(session, 1).value();
    std::vector<std::int64_t> none;
    // An empty prompt is rejected as not a non-empty multiple of the batch size 1.
    EXPECT_EQ(error_of(s.prefill(none, none)),
              "Invalid argument: input_ids length 0 is not a non-empty multiple of batch 1");
    std::vector<std::int64_t> two{1, 2};
    EXPECT_EQ(error_of(s.step(two, two)), "Invalid argument: static-cache step expects 1 token ids, got 2");
    std::vector<std::int64_t> full(64, 5);
    // 64 tokens fill the capacity exactly, so a step at position 64 would need slots 64..65.
    ASSERT_TRUE(s.prefill(full, range(0, 64)));
    std::vector<std::int64_t> one{5}, p{64};
    EXPECT_EQ(error_of(s.step(one, p)), "Invalid argument: static-cache write 64..65 exceeds capacity 64");
    // The capacity check rejects the step before any run, so handle swapping is never tried.
    EXPECT_FALSE(s.handle_swap());
    EXPECT_EQ(error_of(StaticCacheSession::create(session, 0)), "Invalid argument: batch_size must be positive, got 0");
    auto plain = open_session(decoder("llama_f32.onnx"));
    EXPECT_EQ(error_of(StaticCacheSession::create(plain, 1)),
              "Invalid argument: model does not expose static-cache key_cache/write_indices inputs");
    // On a model without a static cache, the probe returns an empty optional rather than an error.
    EXPECT_EQ(probe_static_cache(plain).value(), std::nullopt);
}

TEST(StaticCache, LayoutDiscovery) {
    auto gaps = open_session(variant("static_layers_0_2.onnx"));
    // Layers named 0 and 2 give a layer count of 2, and the input and output names stay as they
    // appear in the model.
    auto layout = discover_static_cache_layers(gaps).value();
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->layer_count, 2u);
    EXPECT_EQ(layout->layers[0].key_input, "key_cache.0");
    EXPECT_EQ(layout->layers[1].value_output, "updated_value_cache.2");
    EXPECT_EQ(layout->max_len, 8);
    EXPECT_EQ(layout->kv_dim, 4);
    EXPECT_FALSE(layout->has_position_ids);
    // The probe reports the same figures as the layout: 2 layers, max length 8, kv width 4,
    // float32, and no position ids.
    EXPECT_EQ(probe_static_cache(gaps).value(), (StaticCacheProbe{2, 8, 4, ort::TensorElementType::Float32, false}));
    // key_cache.x is no layer but is an input nothing can feed.
    auto runner = StaticCacheSession::create(gaps, 1).value();
    std::vector<std::int64_t> id{3};
    // Creating the session succeeds; the run fails only because nothing feeds key_cache.x.
    EXPECT_EQ(
        error_of(runner.prefill(id, id)).find("unsupported static-cache input 'key_cache.x'") != std::string::npos,
        true);

    auto padded = open_session(variant("static_layer_01.onnx"));
    EXPECT_EQ(error_of(discover_static_cache_layers(padded)), "Invalid argument: missing input 'key_cache.1'");
    auto no_nonpad = open_session(variant("static_no_nonpad.onnx"));
    // Discovery reports no static cache instead of an error, and creation then gives the same
    // refusal as a plain model.
    EXPECT_EQ(discover_static_cache_layers(no_nonpad).value(), std::nullopt);
    EXPECT_EQ(error_of(StaticCacheSession::create(no_nonpad, 1)),
              "Invalid argument: model does not expose static-cache key_cache/write_indices inputs");
}

TEST(StaticCache, ZeroedAllocation) {
    // Shape {2, 3, 4} holds 24 float16 elements, all with zero bits.
    auto t = allocate_zeroed_kv_tensor({2, 3, 4}, ort::TensorElementType::Float16).value();
    EXPECT_EQ(t.f16_bits().value(), std::vector<std::uint16_t>(24, 0));
    // A -1 (dynamic) dimension is refused, and so is an Int64 dtype.
    EXPECT_EQ(error_of(allocate_zeroed_kv_tensor({2, -1, 4}, ort::TensorElementType::Float32)),
              "Invalid argument: cannot allocate tensor with dynamic shape [2, -1, 4]");
    EXPECT_EQ(error_of(allocate_zeroed_kv_tensor({2}, ort::TensorElementType::Int64)),
              "Invalid argument: cannot allocate static-cache tensor with dtype Int64");
}

}  // namespace
}  // namespace corvane::decode
