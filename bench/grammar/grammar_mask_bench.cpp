// Mask time per step of a JSON-schema constraint over a 128k-token byte-level vocabulary, and the
// share that our glue (applying the library's bitmask to the logits row) adds to the library's cost.
//
//   cmake --build build/py --target grammar_mask_bench && build/py/bench/grammar/grammar_mask_bench [steps]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grammar/grammar_constraint.hpp"
#include "grammar/json_value_constraint.hpp"

using namespace corvane::grammar;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t vocab_size = 128256;  // the size of the Llama 3 vocabulary
// 128256 - 256 = 128000 ordinary tokens come before the specials.
constexpr std::size_t special_count = 256;

// A synthetic byte-level BPE vocabulary: the 256 bytes, then word pieces with and without a leading
// space, numbers, punctuation runs and multi-byte characters, then special tokens.
ByteTokenTable synthetic_vocab(std::uint32_t& eos) {
    ByteTokenTable table;
    std::set<std::string> seen;
    auto add = [&](std::string bytes) {
        // Duplicates are silently dropped and nothing is added once the ordinary count is reached,
        // so the generated-word loop below keeps drawing until the table is full.
        if (table.tokens.size() < vocab_size - special_count && seen.insert(bytes).second)
            table.tokens.push_back({std::move(bytes), false});
    };
    // The table is still empty here, so ids 0 to 255 are the single bytes.
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    // "0" to "9" repeat single bytes and are dropped, so the numbers take ids 256 to 1245.
    for (int n = 0; n < 1000; ++n) add(std::to_string(n));
    const char* punctuation[] = {"\":", "\": ", "\",",  "\", \"", "{\"",  "\"}",    "[\"", "\"]", "},",  "}]",
                                 "],",  "  ",   "    ", "\n",     "\n  ", "\n    ", ", ",  ": ",  "://", "...",
                                 "--",  "==",   "();",  "->",     "::",   "\"\"",   "{}",  "[]",  "\\n", "\\\""};
    // "\n" repeats byte 10, so 29 of the 30 runs are added (ids 1246 to 1274), followed by the 14
    // multi-byte characters (ids 1275 to 1288).
    for (const char* p : punctuation) add(p);
    for (const char* c : {"é", "è", "ü", "ß", "ñ", "中", "文", "日", "本", "語", "—", "€", "“", "”"}) add(c);
    std::mt19937 rng(20240501);
    const std::string consonants = "bcdfghjklmnprstvwz";
    const std::string vowels = "aeiouy";
    // A consonant and a vowel, plus a closing consonant one time in three.
    auto syllable = [&] {
        std::string s;
        s += consonants[rng() % consonants.size()];
        s += vowels[rng() % vowels.size()];
        if (rng() % 3 == 0) s += consonants[rng() % consonants.size()];
        return s;
    };
    while (table.tokens.size() < vocab_size - special_count) {
        std::string word;
        for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) word += syllable();
        // Each word is added, with equal odds, bare, with a leading space, capitalized with a
        // leading space, or cut to a prefix of 1 to its full length.
        switch (rng() % 4) {
            case 0: add(word); break;
            case 1: add(" " + word); break;
            case 2:
                word[0] = static_cast<char>(std::toupper(word[0]));
                add(" " + word);
                break;
            default: add(word.substr(0, 1 + rng() % word.size())); break;
        }
    }
    for (std::size_t i = 0; i < special_count; ++i)
        table.tokens.push_back({"<|reserved_special_token_" + std::to_string(i) + "|>", true});
    // The last id (128255) becomes end-of-sequence; its reserved text is replaced.
    eos = static_cast<std::uint32_t>(table.tokens.size() - 1);
    table.tokens[eos].bytes = "<|eot_id|>";
    table.eos_token_id = eos;
    return table;
}

constexpr const char* schema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "maxLength": 40},
    "age": {"type": "integer", "minimum": 0, "maximum": 130},
    "email": {"type": "string", "pattern": "^[a-z]{1,12}@[a-z]{1,12}\\.[a-z]{2,3}$"},
    "tags": {"type": "array", "items": {"type": "string", "maxLength": 16}, "maxItems": 4},
    "address": {
      "type": "object",
      "properties": {"street": {"type": "string", "maxLength": 24}, "city": {"type": "string", "maxLength": 24}, "zip": {"type": "string", "pattern": "^[0-9]{5}$"}},
      "required": ["street", "city", "zip"],
      "additionalProperties": false
    },
    "active": {"type": "boolean"},
    "score": {"type": "number"}
  },
  "required": ["name", "age", "email", "tags", "address", "active"],
  "additionalProperties": false
})";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest rank by truncation on a sorted copy: with 400 values, p = 0.99 gives index 395.01,
// truncated to 395; an empty input gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The per-id form: one candidate with a copy of its text per vocabulary id, one flag per candidate.
struct Candidate {
    std::string text;
    std::uint32_t id;
    bool is_eos;
};

// Times the per-id form: builds a candidate per id with a copy of its text (empty when the entry
// is missing), reads bit id % 32 of word id / 32 of the allowed set (id 70 reads bit 6 of word 2),
// treats ids at or past set_size as disallowed, and writes -infinity to each disallowed id.
double per_candidate_glue(const GrammarConstraint::Step& step, const TokenTextTable& texts, std::uint32_t eos,
                          std::vector<float>& row) {
    const auto start = Clock::now();
    std::vector<Candidate> candidates;
    candidates.reserve(row.size());
    for (std::uint32_t id = 0; id < row.size(); ++id)
        candidates.push_back({id < texts.size() && texts[id] ? *texts[id] : std::string(), id, id == eos});
    std::vector<bool> flags(candidates.size());
    for (const auto& c : candidates)
        flags[c.id] = c.id < step.set_size && ((step.allowed[c.id / 32] >> (c.id % 32)) & 1u) != 0;
    for (std::size_t id = 0; id < row.size(); ++id)
        if (!flags[id]) row[id] = -std::numeric_limits<float>::infinity();
    return micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    // Steps per walk come from the first argument, or 400 by default.
    const std::size_t steps_per_walk = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
    constexpr std::uint32_t seeds[] = {1, 2, 3, 4};

    std::uint32_t eos = 0;
    auto start = Clock::now();
    const ByteTokenTable table = synthetic_vocab(eos);
    TokenTextTable texts;
    texts.reserve(table.tokens.size());
    // Special tokens get empty text.
    for (const auto& t : table.tokens) texts.emplace_back(t.special ? std::string() : t.bytes);
    std::printf("vocabulary: %zu tokens (synthetic byte-level), built in %.1f ms\n", table.tokens.size(),
                micros(Clock::now() - start) / 1000);

    TokenEnvCache env_cache;
    start = Clock::now();
    // The first call builds the environment; the same call repeated below is timed as the cached
    // lookup.
    auto env = env_cache.from_byte_table(table, texts.size(), eos);
    if (!env) {
        std::fprintf(stderr, "token environment: %s\n", env.error().to_string().c_str());
        return 1;
    }
    const double env_ms = micros(Clock::now() - start) / 1000;
    start = Clock::now();
    (void)env_cache.from_byte_table(table, texts.size(), eos);
    std::printf("token environment: %.1f ms to build, %.1f us from the cache\n", env_ms, micros(Clock::now() - start));

    std::vector<double> library, glue, naive, compile;
    std::vector<float> logits(texts.size()), row(texts.size());
    std::mt19937 rng(7);
    // The logits are drawn once; each step works on a fresh copy of them.
    for (float& l : logits) l = std::normal_distribution<float>(0, 2)(rng);

    std::size_t completed = 0;
    for (auto seed : seeds) {
        start = Clock::now();
        // A fresh compile for each walk, so every walk starts at the beginning of the document and
        // each compile is timed.
        auto constraint = GrammarConstraint::compile(GrammarKind::JsonSchema, schema, *env);
        if (!constraint) {
            std::fprintf(stderr, "compile: %s\n", constraint.error().to_string().c_str());
            return 1;
        }
        compile.push_back(micros(Clock::now() - start));
        std::mt19937 walk_rng(seed);
        std::vector<std::uint32_t> ids;
        for (std::size_t step_no = 0; step_no < steps_per_walk; ++step_no) {
            const auto t0 = Clock::now();
            // The whole id list so far is passed; t0 to t1 is the library's share of the step.
            const auto step = (*constraint)->advance(ids);
            const auto t1 = Clock::now();
            // The copy falls between the two timed spans, so neither figure includes it.
            row = logits;
            const auto t2 = Clock::now();
            // An Allowed step applies the bitmask; any other kind keeps only end-of-sequence when
            // Complete and no id otherwise.
            if (step.kind == GrammarConstraint::StepKind::Allowed)
                keep_bitset(row, step.allowed, step.set_size);
            else
                keep_only(row, step.kind == GrammarConstraint::StepKind::Complete ? std::optional(eos) : std::nullopt);
            const auto t3 = Clock::now();
            library.push_back(micros(t1 - t0));
            glue.push_back(micros(t3 - t2));
            if (step.kind != GrammarConstraint::StepKind::Allowed) {
                completed += step.kind == GrammarConstraint::StepKind::Complete;
                break;
            }
            // Every tenth step also times the per-id form, then restores and masks the row again
            // so the token choice below reads the bitmask result.
            if (step_no % 10 == 0) {
                row = logits;
                naive.push_back(per_candidate_glue(step, texts, eos, row));
                row = logits;
                keep_bitset(row, step.allowed, step.set_size);
            }

            // Next token: mostly a short structural one, so the walk moves through the document.
            std::vector<std::uint32_t> allowed;
            for (std::uint32_t id = 0; id < row.size(); ++id)
                if (std::isfinite(row[id])) allowed.push_back(id);
            // As soon as end-of-sequence is allowed, the walk counts as complete and stops.
            if (std::find(allowed.begin(), allowed.end(), eos) != allowed.end()) {
                ++completed;
                break;
            }
            std::vector<std::uint32_t> short_ids, other_ids;
            for (auto id : allowed) {
                const auto& bytes = table.tokens[id].bytes;
                if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) continue;  // no whitespace runs
                (id < 1300 ? short_ids : other_ids).push_back(id);
            }
            if (short_ids.empty() && other_ids.empty()) break;
            // When both pools are non-empty, the other pool is taken three draws in ten (7, 8 or
            // 9); an empty pool always gives way to the other.
            const auto& pool =
                short_ids.empty() || (!other_ids.empty() && walk_rng() % 10 >= 7) ? other_ids : short_ids;
            // The chosen id is appended, so the next advance commits it.
            ids.push_back(pool[walk_rng() % pool.size()]);
        }
    }

    const double lib_mean = mean(library), glue_mean = mean(glue), naive_mean = mean(naive);
    std::printf("grammar compile: mean %.0f us over %zu compiles\n", mean(compile), compile.size());
    std::printf("steps: %zu (%zu walks, %zu reached end-of-sequence)\n", library.size(), std::size(seeds), completed);
    std::printf("library (commit + mask): mean %.1f us  p50 %.1f us  p99 %.1f us\n", lib_mean, percentile(library, 0.5),
                percentile(library, 0.99));
    std::printf("our glue (bitmask -> logits row): mean %.1f us  p50 %.1f us  p99 %.1f us\n", glue_mean,
                percentile(glue, 0.5), percentile(glue, 0.99));
    // Share = glue / (glue + library); e.g. 5 us of glue against 45 us of library is 10%.
    std::printf("glue / library: %.2f  (glue share of the step: %.1f%%)\n", glue_mean / lib_mean,
                100.0 * glue_mean / (glue_mean + lib_mean));
    std::printf("per-candidate form (a text copy per id): mean %.1f us = %.1fx the library\n", naive_mean,
                naive_mean / lib_mean);

    // The engine's own JSON value check over the same vocabulary, for comparison.
    std::vector<double> json_steps;
    JsonValueConstraint json;
    const std::string document =
        R"({"name": "Ada Lovelace", "note": "first programmer, wrote the notes on the engine", "age": 36,)"
        R"( "tags": ["math", "poetry", "machines"], "active": true})";
    std::string generated;
    // Each step grows the prefix by three characters from empty, so a document of length L takes
    // ceil(L / 3) steps.
    for (std::size_t cut = 0; cut < document.size(); cut += 3) {  // a token of about three characters
        generated.assign(document, 0, cut);
        row = logits;
        const auto t0 = Clock::now();
        json.mask_logits(ConstraintContext{{}, generated}, ConstraintVocab{texts, eos}, row);
        json_steps.push_back(micros(Clock::now() - t0));
    }
    std::printf("json value constraint (own scanner): mean %.1f us  p50 %.1f us per step over %zu steps\n",
                mean(json_steps), percentile(json_steps, 0.5), json_steps.size());
    // Exits with status 2 when the glue mean exceeds the library mean, so a calling script can
    // check it.
    return glue_mean <= lib_mean ? 0 : 2;
}
