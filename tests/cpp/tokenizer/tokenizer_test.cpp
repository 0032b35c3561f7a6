/*
 * Unit tests for Tokenizer loading, encoding and decoding, and for IncrementalDecoder, each built
 * from a small word-level JSON through the test_support helpers word_level, added and load. The
 * load tests check that unsupported or malformed components are refused with messages naming the
 * problem. The encode tests walk through Split behaviours, added-token flags and post-processors,
 * and the decode tests cover special-token skipping, decoder chains and streaming. A final test
 * shares one tokenizer across threads and compares each result with a single-threaded baseline.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "text/tokenizer/incremental_decoder.hpp"
#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text {
namespace {

using testing::added;
using testing::load;
using testing::word_level;
using Ids = std::vector<std::uint32_t>;

// Shared vocab whose whole words "a-b" and "ab" show whether a split or merge happened; any piece
// missing from it encodes as 0, as the Split cases show.
const nlohmann::json kVocab = {{"[UNK]", 0}, {"a", 1}, {"b", 2}, {"a-b", 3}, {"-", 4}, {"ab", 5}};

TEST(TokenizerLoad, UnsupportedComponentsAreNamed) {
    struct Case {
        const char* member;
        nlohmann::json value;
        const char* needle;
    };
    // Each case replaces one member of an otherwise valid tokenizer JSON. The last case shows that
    // an unbalanced regex is refused at load time rather than on first encode.
    const Case cases[] = {
        {"normalizer", {{"type", "Fancy"}}, "unsupported normalizer type Fancy"},
        {"pre_tokenizer", {{"type", "UnicodeScripts2"}}, "unsupported pre-tokenizer type UnicodeScripts2"},
        {"post_processor", {{"type", "Magic"}}, "unsupported post-processor type Magic"},
        {"decoder", {{"type", "Nope"}}, "unsupported decoder type Nope"},
        {"model", {{"type", "Neural"}}, "unsupported model type Neural"},
        {"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}},
         "invalid pattern ("},
    };
    for (const Case& c : cases) {
        auto t = Tokenizer::from_json(word_level(kVocab, {{c.member, c.value}}).dump());
        ASSERT_FALSE(t.has_value()) << c.needle;
        EXPECT_NE(t.error().to_string().find(c.needle), std::string::npos) << t.error().to_string();
        // Every load failure carries the same prefix in its rendered text, whichever component
        // caused it.
        EXPECT_TRUE(t.error().to_string().starts_with("Tokenizer error: "));
    }
    auto bad = Tokenizer::from_json("{not json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, TokenizerError::Kind::Tokenizer);
    // A path that cannot be opened only has to fail; its message is not checked.
    auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing);
}

TEST(TokenizerLoad, MalformedFilesAreErrors) {
    nlohmann::json bpe = {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}};
    struct Case {
        const char* member;
        nlohmann::json value;
        const char* needle;
    };
    // Copies the valid BPE model and swaps one key, so each model case breaks exactly one field.
    auto with = [](nlohmann::json j, const char* key, nlohmann::json v) {
        j[key] = std::move(v);
        return j;
    };
    // In order, these cases cover: a merge naming a token outside the vocab; a merge with no
    // separating space; a non-numeric id; an unk_id beyond a one-entry vocab; an added token
    // without an id; a template referring to an undefined special token; an unknown
    // prepend_scheme; and truncation without a length.
    const Case cases[] = {
        {"model", with(bpe, "merges", {"a c"}), "missing from the vocab"},
        {"model", with(bpe, "merges", {"ab"}), "invalid BPE merge"},
        {"model", with(bpe, "vocab", {{"a", "zero"}}), "has no id"},
        {"model",
         {{"type", "Unigram"}, {"vocab", nlohmann::json::array({nlohmann::json::array({"a", -1.0})})}, {"unk_id", 4}},
         "unk_id is not in the vocab"},
        {"added_tokens", {{{"content", "<x>"}}}, "invalid added token"},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}}},
          {"special_tokens", nlohmann::json::object()}},
         "special token <s> is not defined"},
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "_"}, {"prepend_scheme", "sometimes"}},
         "prepend_scheme sometimes"},
        {"truncation", {{"direction", "Right"}}, "truncation has no max_length"},
    };
    for (const Case& c : cases) {
        auto t = Tokenizer::from_json(word_level(kVocab, {{c.member, c.value}}).dump());
        ASSERT_FALSE(t.has_value()) << c.needle;
        // These needles are matched against the bare message, without the prefix that to_string
        // adds.
        EXPECT_NE(t.error().message.find(c.needle), std::string::npos) << t.error().message;
    }
}

TEST(TokenizerLoad, DeepNestingIsRefusedBeforeParsing) {
    // A bracket inside a string is not nesting; a file that nests past the limit is refused whole.
    auto fine = word_level(kVocab, {{"extra", std::string(1000, '[') + "\\\"{{"}});
    EXPECT_TRUE(Tokenizer::from_json(fine.dump()));
    // 100000 open brackets is far past the 256-level limit, and the refusal must come with that
    // exact message.
    std::string deep = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto t = Tokenizer::from_json(deep);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "tokenizer.json nests deeper than 256 levels");
}

TEST(TokenizerEncode, SplitBehaviours) {
    struct Case {
        const char* behavior;
        bool invert;
        Ids want;
    };
    // "a-b-" split on "-".
    const Case cases[] = {
        {"Removed", false, {1, 2}},
        {"Isolated", false, {1, 4, 2, 4}},
        {"MergedWithPrevious", false, {0, 0}},  // "a-", "b-"
        {"MergedWithNext", false, {1, 0, 4}},   // "a", "-b", "-"
        {"Contiguous", false, {1, 4, 2, 4}},
        {"Removed", true, {4, 4}},
    };
    for (const Case& c : cases) {
        auto t = load(word_level(
            kVocab,
            {{"pre_tokenizer",
              {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}}}}));
        auto ids = t.encode("a-b-", false);
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, c.want) << c.behavior << " invert=" << c.invert;
    }
}

TEST(TokenizerEncode, AddedTokenFlags) {
    struct Case {
        nlohmann::json flags;
        const char* text;
        Ids want;
    };
    // "ab" is also an added token (id 9) matched inside words unless single_word.
    const Case cases[] = {
        {{}, "xab b", {0, 9, 2}},
        {{{"single_word", true}}, "xab b", {0, 2}},
        {{{"single_word", true}}, "a ab b", {1, 9, 2}},
        {{{"lstrip", true}}, "a   ab", {1, 9}},
        {{{"rstrip", true}}, "ab   b", {9, 2}},
    };
    for (const Case& c : cases) {
        auto j = word_level(kVocab, {{"added_tokens", {added("ab", 9, true, c.flags)}}});
        auto ids = load(j).encode(c.text, false);
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, c.want) << c.flags.dump() << " " << c.text;
    }
}

TEST(TokenizerEncode, PostProcessorsAddSpecialTokens) {
    nlohmann::json tmpl = {
        {"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
        {"pair", nlohmann::json::array()},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {7}}, {"tokens", {"<s>"}}}}}}};
    nlohmann::json bert = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 8}}, {"cls", {"[CLS]", 6}}};
    struct Case {
        nlohmann::json processor;
        Ids want;
    };
    // The template puts id 7 before the sequence, and Bert wraps it in cls 6 and sep 8. Putting
    // the ByteLevel processor ahead of Bert in a Sequence adds no ids here.
    const Case cases[] = {
        {tmpl, {7, 1, 2}},
        {bert, {6, 1, 2, 8}},
        {{{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}}, bert}}}, {6, 1, 2, 8}},
    };
    for (const Case& c : cases) {
        auto t = load(word_level(kVocab, {{"post_processor", c.processor}}));
        EXPECT_EQ(*t.encode("a b", true), c.want);
        // Without special tokens, every processor leaves the plain ids.
        EXPECT_EQ(*t.encode("a b", false), (Ids{1, 2}));
    }
}

TEST(TokenizerEncode, RejectsInvalidUtf8) {
    auto t = load(word_level(kVocab));
    // Byte 0xFF can never occur in UTF-8, so encoding fails instead of mapping the text to the
    // unknown id.
    auto ids = t.encode("a \xFF b", false);
    ASSERT_FALSE(ids);
    EXPECT_NE(ids.error().to_string().find("UTF-8"), std::string::npos);
}

TEST(TokenizerDecode, SkipsSpecialTokensAndUnknownIds) {
    auto t = load(word_level(kVocab, {{"added_tokens", {added("<s>", 7, true), added("extra", 8, false)}}}));
    // Id 999 lies past vocab_size and is dropped without error.
    EXPECT_EQ(*t.decode(Ids{7, 1, 8, 2, 999}, false), "<s> a extra b");
    // Skipping removes only the tokens added as special; "extra" was added with special false and
    // stays.
    EXPECT_EQ(*t.decode(Ids{7, 1, 8, 2}, true), "a extra b");
    EXPECT_EQ(*t.decode(Ids{7, 7}, true), "");
    // The vocab size is the largest id plus one, so the unused id 6 still counts.
    EXPECT_EQ(t.vocab_size(), 9u);
    EXPECT_TRUE(t.is_special(7));
    EXPECT_FALSE(t.is_special(8));
    EXPECT_EQ(t.token_to_id("extra"), 8u);
    EXPECT_EQ(t.token_to_id("a b"), std::nullopt);
    EXPECT_EQ(t.id_to_token(3), "a-b");
}

TEST(TokenizerDecode, DecoderChains) {
    struct Case {
        nlohmann::json decoder;
        std::vector<std::string> tokens;
        std::string want;
    };
    const std::string sp = "\xE2\x96\x81";
    const Case cases[] = {
        {{{"type", "Sequence"},
          {"decoders",
           {{{"type", "Replace"}, {"pattern", {{"String", sp}}}, {"content", " "}},
            {{"type", "ByteFallback"}},
            {{"type", "Fuse"}},
            {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}},
         {sp + "hi", "<0xE6>", "<0x97>", "<0xA5>", "<0xFF>", sp + "x"},
         "hi\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD x"},  // one U+FFFD per byte of a bad run
        {{{"type", "Metaspace"}, {"replacement", sp}, {"prepend_scheme", "always"}}, {sp + "a", sp + "b"}, "a b"},
        {{{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}},
         {"do", "n't", "go", "##ing", "."},
         "don't going."},
        {{{"type", "BPEDecoder"}, {"suffix", "</w>"}}, {"ab</w>", "c", "d</w>"}, "ab cd"},
        {{{"type", "CTC"}, {"pad_token", "<pad>"}, {"word_delimiter_token", "|"}, {"cleanup", true}},
         {"<pad>", "h", "h", "e", "|", "l", "l", "<pad>", "l", "o"},
         "he llo"},
        {{{"type", "ByteLevel"}}, {"\xC4\xA0hi", "\xC3\xA6"}, " hi\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Each case gets a vocab of its own tokens in order, with [UNK] after them, and its ids
        // are looked up back from those tokens.
        nlohmann::json vocab = nlohmann::json::object();
        for (std::size_t i = 0; i < c.tokens.size(); ++i) vocab[c.tokens[i]] = i;
        vocab["[UNK]"] = c.tokens.size();
        auto t = load(word_level(vocab, {{"decoder", c.decoder}}));
        Ids ids;
        for (std::size_t i = 0; i < c.tokens.size(); ++i)
            ids.push_back(static_cast<std::uint32_t>(*t.token_to_id(c.tokens[i])));
        EXPECT_EQ(*t.decode(ids, true), c.want) << c.decoder.dump();
    }
}

TEST(IncrementalDecoder, WaitsForWholeCharacters) {
    const std::string sp = "\xE2\x96\x81";
    nlohmann::json vocab = {{"[UNK]", 0}, {"<0xE6>", 1}, {"<0x97>", 2}, {"<0xA5>", 3}, {sp + "hi", 4}};
    auto t = load(word_level(vocab, {{"decoder",
                                      {{"type", "Sequence"},
                                       {"decoders",
                                        {{{"type", "Replace"}, {"pattern", {{"String", sp}}}, {"content", " "}},
                                         {{"type", "ByteFallback"}},
                                         {{"type", "Fuse"}}}}}}}));
    // step yields an empty optional while the pending bytes do not yet form a whole character. The
    // third byte completes the character and releases all three bytes together.
    IncrementalDecoder stream(t, true);
    EXPECT_EQ(**stream.step(4), " hi");
    EXPECT_FALSE(*stream.step(1));
    EXPECT_FALSE(*stream.step(2));
    EXPECT_EQ(**stream.step(3), "\xE6\x97\xA5");
    EXPECT_EQ(**stream.step(4), " hi");
    // A stream that stops inside a character gives the replacement character on flush.
    EXPECT_FALSE(*stream.step(1));
    EXPECT_EQ(*stream.flush(), "\xEF\xBF\xBD");
    // The first flush emptied the buffer, so a second flush has nothing left to give.
    EXPECT_EQ(*stream.flush(), "");
}

}  // namespace
}  // namespace corvane::text

#include <atomic>
#include <thread>

namespace corvane::text {
namespace {

// A small byte-pair model behind a regex split, shared by several threads at once.
TEST(TokenizerConcurrency, ThreadsShareOneTokenizer) {
    // Merges build "ab" and then "abc". Letters such as x, y and z are outside the vocab and fall
    // back to "<unk>", with fuse_unk set.
    nlohmann::json j = {
        {"added_tokens", {testing::added("<|end|>", 9, true)}},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", R"(\s+|[^\s]+)"}}}, {"behavior", "Isolated"}}},
        {"post_processor", nullptr},
        {"decoder", nullptr},
        {"model",
         {{"type", "BPE"},
          {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {" ", 3}, {"ab", 4}, {"abc", 5}, {"<unk>", 6}}},
          {"merges", {"a b", "ab c"}},
          {"unk_token", "<unk>"},
          {"fuse_unk", true}}},
    };
    auto t = testing::load(j);
    std::vector<std::string> texts;
    // Text i holds i+1 pieces that cycle through three patterns, so the texts grow in length and
    // mix the added token with unknown letters.
    for (int i = 0; i < 64; ++i) {
        std::string s;
        for (int k = 0; k <= i; ++k) s += (k % 3 == 0) ? "abc " : (k % 3 == 1) ? "ab<|end|>" : "cab xyz ";
        texts.push_back(s);
    }
    std::vector<std::vector<std::uint32_t>> want;
    for (const auto& s : texts) want.push_back(*t.encode(s, true));
    // "abc " becomes abc 5 plus space 3, and the second text adds "ab" 4 followed by the added
    // token 9.
    EXPECT_EQ(want[0], (Ids{5, 3}));
    EXPECT_EQ(want[1], (Ids{5, 3, 4, 9}));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Each thread starts each round at a different offset, so different threads encode different
    // texts at the same moment. Mismatches are counted in an atomic because several threads update
    // the count.
    for (int w = 0; w < 6; ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 50; ++round)
                for (std::size_t i = (w + round) % texts.size(), n = 0; n < texts.size();
                     ++n, i = (i + 1) % texts.size())
                    if (*t.encode(texts[i], true) != want[i]) ++mismatches;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace corvane::text
