/*
 * Tests the list helpers behind the engine's steps, each built from plain vectors or spans and
 * judged by its results or error text. They cover chunk selection and key building for the KV
 * connector, and filters over batch rows. They also cover recognising hidden-state outputs by
 * name, narrowing and widening integer lists, resolving fallback shapes, describing ports, and
 * pairing pipeline stages with loaded components.
 */
#include "engine/collections.hpp"

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

// Each chunk holds `size` tokens of value 1. Its second member is 100 plus its position and its
// third is the position; the comma expression advances the position after each push.
std::vector<kv::PromptChunk> chunks_of(std::initializer_list<std::size_t> sizes) {
    std::vector<kv::PromptChunk> chunks;
    std::uint32_t index = 0;
    for (auto size : sizes) chunks.push_back({std::vector<std::uint32_t>(size, 1), 100 + index, index}), ++index;
    return chunks;
}

TEST(ConnectorSteps, ChunkSelections) {
    const auto chunks = chunks_of({4, 4, 3});
    // With sizes 4, 4, 3 and a chunk size of 4, starting at 1 yields only chunk 1; chunk 2, short
    // of 4 tokens, is left out.
    auto fetch = chunks_to_fetch(chunks, 1, 4);
    ASSERT_EQ(fetch.size(), 1U);
    EXPECT_EQ(fetch[0].index, 1U);
    // A start equal to the chunk count, or past it, gives an empty list rather than an error.
    EXPECT_TRUE(chunks_to_fetch(chunks, 3, 4).empty());
    EXPECT_TRUE(chunks_to_fetch(chunks, 9, 4).empty());
    const auto gap = chunks_of({4, 3, 4});
    // The probe stops at the short chunk 1, so the full chunk 2 after it is not probed.
    auto probe = chunks_to_probe(gap, 4);
    ASSERT_EQ(probe.size(), 1U);
    // The probe returns pointers into the caller's vector, so `gap` must outlive `probe`.
    EXPECT_EQ(probe[0], &gap[0]);
    const ChunkKeyPrefix prefix{"model-a", 0, 2};
    auto keys = keys_for_chunks(prefix, probe);
    ASSERT_EQ(keys.size(), 1U);
    // The three prefix fields come first, then the chunk's 100 and 0, then its token count of 4.
    EXPECT_EQ(keys[0], (kv::KvConnectorKey{"model-a", 0, 2, 100, 0, 4}));
    // The span overload keys every chunk given, the 3-token one included.
    EXPECT_EQ(keys_for_chunks(prefix, std::span<const kv::PromptChunk>(chunks)).size(), 3U);
    struct Payload {
        std::uint64_t start;
    };
    const std::vector<Payload> payloads{{8}, {16}};
    // Each offset is the payload's start minus 8: for the second payload, 16 - 8 = 8.
    auto offsets = payload_offsets<Payload>(payloads, 8, [](const Payload& p) { return p.start; });
    EXPECT_EQ(offsets[1].second, 8U);
    EXPECT_EQ(offsets[1].first, &payloads[1]);
}

TEST(BatchRowSteps, ReadyAndAwaitingRows) {
    const std::vector<BatchRowState> rows{{true, true, 5}, {false, true, 6}, {true, false, 7}, {true, true, 8}};
    // Only rows 0 and 3 have both flags set, and the result holds their row indices.
    EXPECT_EQ(ready_rows(rows), (std::vector<std::uint64_t>{0, 3}));
    // Row 2 alone has the first flag set and the second clear; its third field, 7, is returned
    // rather than its index.
    EXPECT_EQ(rows_awaiting_logits(rows), (std::vector<std::uint64_t>{7}));
}

TEST(HiddenStateSteps, CandidatesAndNumbers) {
    using T = ort::TensorElementType;
    const std::vector<ort::IoInfo> outputs{{"logits", T::Float32, {1, 1, 10}},
                                           {"Hidden_States.3", T::Float16, {1, 1, 8}},
                                           {"hidden_states.+12", T::Float32, {1, 1, 1, 8}},
                                           {"last_hidden", T::Int64, {1, 8}},
                                           {"hidden_states.-1", T::Float32, {8}},
                                           {"hidden_states.", T::Float32, {8}}};
    const auto candidates = hidden_state_candidates(outputs);
    // Candidates come back in output order. Logits, the rank-four output and the Int64 output are
    // not among them.
    EXPECT_EQ(output_names(candidates),
              (std::vector<std::string>{"Hidden_States.3", "hidden_states.-1", "hidden_states."}));
    const auto numbered = numbered_hidden_states(outputs);
    // Only names ending in a plain or plus-signed number are numbered; "-1" and the empty suffix
    // are not.
    ASSERT_EQ(numbered.size(), 2U);
    EXPECT_EQ(numbered[0].first, 3U);
    EXPECT_EQ(numbered[1].first, 12U);
    // A twenty-digit index that cannot fit is refused rather than wrapped.
    EXPECT_FALSE(parse_hidden_states_index("hidden_states.99999999999999999999"));
}

TEST(ListConversions, NarrowWidenFallbackAndPorts) {
    // Values outside the u32 range, -1 and 2^32, become 0, while 4294967295 is kept.
    EXPECT_EQ(narrow_i64_to_u32(std::vector<std::int64_t>{-1, 0, 4294967295LL, 4294967296LL}),
              (std::vector<std::uint32_t>{0, 0, 4294967295U, 0}));
    // Widening keeps the u32 maximum positive.
    EXPECT_EQ(widen_u32_to_i64(std::vector<std::uint32_t>{4294967295U}), (std::vector<std::int64_t>{4294967295LL}));
    const std::vector<FallbackDim> dims{std::uint64_t{1}, std::string("batch"), std::uint64_t{3}};
    // The symbolic "batch" dimension takes its size, 2, from the map; numeric dimensions pass
    // through.
    EXPECT_EQ(*resolve_fallback_shape(dims, {{"batch", 2}}, "pixel_values"), (std::vector<std::uint64_t>{1, 2, 3}));
    auto missing = resolve_fallback_shape(dims, {}, "pixel_values");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "unresolved fallback shape symbol 'batch' for optional pipeline input 'pixel_values'");
    const std::vector<ort::IoInfo> ports{{"input_ids", ort::TensorElementType::Int64, {-1, 128, 0}}};
    // A dimension of -1 becomes nullopt, while 0 and 128 stay as numbers.
    EXPECT_EQ(port_descriptions(ports), (std::vector<PortDescription>{{"input_ids", "int64", {std::nullopt, 128, 0}}}));
    EXPECT_EQ(element_type_name(ort::TensorElementType::Float8E4M3), "float8_e4m3fn");
}

TEST(ListConversions, EveryStepComponents) {
    struct Stage {
        std::string component;
    };
    const std::unordered_map<std::string, int> loaded{{"vision", 1}, {"audio", 2}};
    auto name_of = [](const Stage& s) -> const std::string& { return s.component; };
    auto lookup = [&](const std::string& name) -> const int* {
        auto found = loaded.find(name);
        return found == loaded.end() ? nullptr : &found->second;
    };
    const std::vector<Stage> stages{{"audio"}, {"vision"}};
    // Pairs keep stage order, so entry 0 is "audio", whose component is 2.
    auto paired = every_step_components<Stage, int>(std::span<const Stage>(stages), name_of, lookup);
    ASSERT_TRUE(paired);
    EXPECT_EQ(*paired->at(0).second, 2);
    const std::vector<Stage> missing{{"vision"}, {"Vision"}};
    // The lookup is an exact map find, so "Vision" misses and the error names that stage.
    auto failed = every_step_components<Stage, int>(std::span<const Stage>(missing), name_of, lookup);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "pipeline every_step component 'Vision' was not loaded");
}

}  // namespace
}  // namespace corvane::engine
