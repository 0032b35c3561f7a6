/*
 * Tests fill-in-the-middle support. Marker sets are detected in tokenizer-config JSON by scanning
 * string values at any depth, and when both sets are complete the <|fim_*|> set wins over
 * <PRE>/<SUF>/<MID>. load_fim_tokens reads tokenizer_config.json from a directory. A missing file
 * gives an empty result, and malformed JSON gives an error that names the path. The tests also
 * cover prompt layout in either order and the stop and end-of-sequence options added for
 * generation.
 */
#include "engine/entry/fim.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace corvane::engine {
namespace {

TEST(FimMarkers, SetOneBeforeSetTwo) {
    const auto both = detect_fim_tokens_in(
        R"({"added_tokens_decoder": {"1": {"content": "<|fim_prefix|>"}, "2": {"content": "<|fim_suffix|>"},
            "3": {"content": "<|fim_middle|>"}}, "x": ["<PRE>", "<SUF>", "<MID>"]})");
    ASSERT_TRUE(both);
    // Field order is prefix, middle, suffix, suffix_first. The first-set markers are found as
    // "content" values nested inside added_tokens_decoder.
    EXPECT_EQ(*both, (FimTokens{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false}));
    // The first set lacks <|fim_middle|> here, so the complete second set is chosen.
    const auto two =
        detect_fim_tokens_in(R"({"a": "<|fim_prefix|> <|fim_suffix|>", "b": ["<PRE>", "<SUF>", "<MID>"]})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->prefix, "<PRE>");
    // Markers are found in nested arrays and objects.
    EXPECT_TRUE(detect_fim_tokens_in(R"({"b": [["<PRE>"], {"x": "<SUF>"}], "c": "..<MID>.."})"));
    // A marker inside a longer string (a chat template) counts.
    EXPECT_TRUE(detect_fim_tokens_in(R"({"chat_template": "{{ '<PRE>' }} x <SUF> y <MID>"})"));
    EXPECT_FALSE(detect_fim_tokens_in(R"({"<PRE>": 1, "<SUF>": 2, "<MID>": 3})"));  // keys are not values
}

TEST(FimMarkers, LoadFromDirectory) {
    // The process id in the name keeps concurrent test runs from sharing the directory.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_fim_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Having no config file is not an error: the result succeeds and holds no markers.
    auto none = load_fim_tokens(dir);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(dir / "tokenizer_config.json") << "{not json";
    auto invalid = load_fim_tokens(dir);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "invalid JSON in " + (dir / "tokenizer_config.json").string());
    // Opening the file again truncates it, so the invalid text is fully replaced.
    std::ofstream(dir / "tokenizer_config.json") << R"({"t": ["<PRE>", "<SUF>", "<MID>"]})";
    auto found = load_fim_tokens(dir);
    ASSERT_TRUE(found && *found);
    std::filesystem::remove_all(dir);
}

TEST(FimPrompt, LayoutWithoutSeparators) {
    FimTokens tokens{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false};
    // The model continues after the middle marker, so the middle marker comes last in both
    // layouts.
    EXPECT_EQ(format_fim_prompt(tokens, "def f(", "):"), "<|fim_prefix|>def f(<|fim_suffix|>):<|fim_middle|>");
    tokens.suffix_first = true;
    EXPECT_EQ(format_fim_prompt(tokens, "def f(", "):"), "<|fim_suffix|>):<|fim_prefix|>def f(<|fim_middle|>");
}

TEST(FimPrompt, PrepareAddsStopsOnce) {
    // Pieces take ids 0 to 5 by position, so the markers are 1, 2 and 3. The test expects
    // prepared.eos_token_id to be 5, the first entry of {5, 4}, and 4 to be added as a stop.
    testing::PieceTokenizer tokenizer(
        {"a", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endoftext|>", "</s>"}, {}, {5, 4});
    const FimTokens tokens{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", false};
    GenerateOptions options;
    options.stop = {StopSequence::tokens({5})};
    auto prepared = prepare_fim_options(tokenizer, tokens, options);
    EXPECT_EQ(prepared.eos_token_id, 5U);
    // Stop 5 was already present and is not repeated. Then come 4 and the prefix, middle and
    // suffix marker ids, so generation halts if the model emits a marker.
    EXPECT_EQ(prepared.stop, (std::vector<StopSequence>{StopSequence::tokens({5}), StopSequence::tokens({4}),
                                                        StopSequence::tokens({1}), StopSequence::tokens({2}),
                                                        StopSequence::tokens({3})}));
    // An end-of-sequence id that is set explicitly, even to 0, is left unchanged.
    options.eos_token_id = 0;
    EXPECT_EQ(prepare_fim_options(tokenizer, tokens, options).eos_token_id, 0U);
}

}  // namespace
}  // namespace corvane::engine
