/*
 * Builds the shared byte-level test vocabulary once and provides the helpers the grammar tests use
 * on it: id lookup, greedy tokenization, text assembly, the allowed-id query and the random walk.
 * Each step of a walk calls allowed_ids, which runs the processor on a row of zeros and reads back
 * the finite entries.
 */
#include "test_vocab.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace corvane::grammar::testing {

namespace {

TestVocab make_vocab() {
    TestVocab v;
    // Ids 0 to 255 are the single bytes, so any byte sequence can be tokenized.
    for (int b = 0; b < 256; ++b) v.table.tokens.push_back({std::string(1, static_cast<char>(b)), false});
    // The twenty merges take ids 256 to 275, which puts end-of-sequence at 276 and the call token
    // at 277. "\n" duplicates byte 10, and both id_of and ids_of return the lower id, 10.
    for (const char* merge : {"{\"",  "\":", "\": ", ", \"", "\"}", "true", "false", "null", "name", "age",
                              "tags", "ok",  "12",   "100",  "ab",  "abc",  "  ",    "\n",   "-1",   ".5"})
        v.table.tokens.push_back({merge, false});
    v.eos = static_cast<std::uint32_t>(v.table.tokens.size());
    v.table.tokens.push_back({"</s>", true});
    v.call = static_cast<std::uint32_t>(v.table.tokens.size());
    v.table.tokens.push_back({"<|call|>", true});
    v.table.eos_token_id = v.eos;
    // Each id is decoded alone: special tokens become empty text, single bytes from 0x80 up become
    // the replacement character, and every other token keeps its bytes.
    for (const auto& token : v.table.tokens) {
        if (token.special)
            v.texts.emplace_back(std::string());
        else if (token.bytes.size() == 1 && static_cast<unsigned char>(token.bytes[0]) >= 0x80)
            v.texts.emplace_back("\xEF\xBF\xBD");  // a lone byte decodes to the replacement character
        else
            v.texts.emplace_back(token.bytes);
    }
    // shared_texts holds its own copy of texts, for processors to share.
    v.shared_texts = std::make_shared<const TokenTextTable>(v.texts);
    return v;
}

}  // namespace

const TestVocab& test_vocab() {
    // The function-local static is built on first call and then shared by every test.
    static const TestVocab vocab = make_vocab();
    return vocab;
}

std::uint32_t TestVocab::id_of(std::string_view bytes) const {
    for (std::uint32_t id = 0; id < table.tokens.size(); ++id)
        if (!table.tokens[id].special && table.tokens[id].bytes == bytes) return id;
    throw std::invalid_argument("no such token");
}

std::vector<std::uint32_t> TestVocab::ids_of(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    // Each pass takes the longest non-special token the remaining text starts with, and the lowest
    // id wins a tie. Every byte has a token, so each pass consumes at least one byte and the loop
    // ends; for example, {"a gives 256, then 97.
    while (!text.empty()) {
        std::size_t best_len = 0;
        std::uint32_t best = 0;
        for (std::uint32_t id = 0; id < table.tokens.size(); ++id) {
            const auto& t = table.tokens[id];
            if (!t.special && t.bytes.size() > best_len && text.starts_with(t.bytes)) {
                best_len = t.bytes.size();
                best = id;
            }
        }
        ids.push_back(best);
        text.remove_prefix(best_len);
    }
    return ids;
}

std::string TestVocab::text_of(std::span<const std::uint32_t> ids, bool decoded) const {
    std::string out;
    for (auto id : ids) out += decoded ? texts.at(id).value_or("") : table.tokens.at(id).bytes;
    return out;
}

std::vector<std::uint32_t> allowed_ids(ConstraintMaskProcessor& processor, const TestVocab& vocab,
                                       std::span<const std::uint32_t> generated, std::size_t row_size) {
    // A row_size of 0 means one entry per vocabulary id; a larger size adds ids beyond the
    // vocabulary.
    std::vector<float> row(row_size ? row_size : vocab.size(), 0.0f);
    // The context text is always raw bytes, whichever environment built the constraint.
    const std::string text = vocab.text_of(generated);
    processor.apply(row, ConstraintContext{generated, text});
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id < row.size(); ++id)
        if (std::isfinite(row[id])) ids.push_back(id);
    return ids;
}

Walk random_walk(ConstraintMaskProcessor& processor, const TestVocab& vocab, std::uint32_t seed, bool decoded,
                 std::size_t max_steps) {
    std::mt19937 rng(seed);
    Walk walk;
    // The walk ends incomplete when nothing is allowed or max_steps tokens have been drawn. It
    // ends complete on a coin flip while end-of-sequence is allowed, or when end-of-sequence is
    // the only id left.
    for (std::size_t step = 0; step < max_steps; ++step) {
        auto allowed = allowed_ids(processor, vocab, walk.ids);
        if (allowed.empty()) break;
        const bool eos_allowed = std::find(allowed.begin(), allowed.end(), vocab.eos) != allowed.end();
        if (eos_allowed && std::bernoulli_distribution(0.5)(rng)) {
            walk.completed = true;
            break;
        }
        std::erase(allowed, vocab.eos);
        if (allowed.empty()) {
            walk.completed = eos_allowed;
            break;
        }
        const auto id = allowed[std::uniform_int_distribution<std::size_t>(0, allowed.size() - 1)(rng)];
        walk.ids.push_back(id);
        // The text is rebuilt from all ids each step, so walk.text always matches walk.ids.
        walk.text = vocab.text_of(walk.ids, decoded);
    }
    return walk;
}

}  // namespace corvane::grammar::testing
