// Per-step cost of the logits-processor chain and token selection over a 128k vocabulary,
// against a bare arg-max pass over the same row measured in the same run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/sampling.hpp"
#include "grammar/json_prefix.hpp"
#include "grammar/json_value_constraint.hpp"

using namespace corvane::engine;
namespace grammar = corvane::grammar;

namespace {

constexpr std::size_t kVocab = 128 * 1024;
constexpr int kSteps = 200;

// Fills a row with Gaussian noise (standard deviation 2) from a fixed seed, so every setup sees
// the same row, then adds boosts of 12 down to 5 at eight random ids; an id drawn twice gets both
// boosts.
std::vector<float> make_row(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0.0F, 2.0F);
    std::vector<float> row(kVocab);
    for (float& v : row) v = noise(gen);
    // A few strong candidates, as a trained model's row has.
    for (int i = 0; i < 8; ++i) row[gen() % kVocab] += 12.0F - static_cast<float>(i);
    return row;
}

// Returns the mean microseconds per call of step over kSteps calls; the step receives the row and
// its index and may change the row in place.
template <typename Step>
double micros_per_step(const std::vector<float>& base, Step&& step) {
    std::vector<float> row(base.size());
    double total = 0;
    for (int i = 0; i < kSteps; ++i) {
        // The copy is made outside the timed span, so its cost is excluded and every step starts
        // from the unmodified logits; without it, masks written by one step would carry into the
        // next.
        row = base;
        const auto start = std::chrono::steady_clock::now();
        step(row, i);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    return total / kSteps;
}

}  // namespace

int main() {
    const auto base = make_row(1);
    // A 512-token context whose ids, (i * 7919) % kVocab, always fall inside the vocabulary;
    // generated holds its last 64 ids.
    std::vector<TokenId> context(512);
    for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<TokenId>((i * 7919) % kVocab);
    const std::vector<TokenId> generated(context.end() - 64, context.end());

    // Writing each result to a volatile keeps the compiler from dropping the work being timed.
    volatile TokenId sink = 0;
    const double argmax = micros_per_step(base, [&](std::vector<float>& row, int) { sink = argmax_token(row); });

    struct Setup {
        const char* name;
        GenerateOptions options;
    };
    // Starts each setup from default GenerateOptions with one new token and seed 7, then applies
    // the setup's change, so the setups differ only in the fields they set.
    auto options = [](auto change) {
        GenerateOptions o;
        o.max_new_tokens = 1;
        o.seed = 7;
        change(o);
        return o;
    };
    const Setup setups[] = {
        {"sample (empty chain)", options([](auto&) {})},
        {"temperature 0.7", options([](auto& o) { o.temperature = 0.7F; })},
        {"top-k 50", options([](auto& o) { o.top_k = 50; })},
        {"top-p 0.9", options([](auto& o) { o.top_p = 0.9F; })},
        {"min-p 0.05", options([](auto& o) { o.min_p = 0.05F; })},
        {"penalties (rep 1.1 window 256, freq 0.2, pres 0.2)", options([](auto& o) {
             // Commas chain the assignments into one statement.
             o.repetition_penalty = 1.1F, o.repetition_window = 256, o.frequency_penalty = 0.2F,
             o.presence_penalty = 0.2F;
         })},
        {"full chain: penalties, temp 0.7, top-k 50, top-p 0.9, min-p 0.05", options([](auto& o) {
             o.repetition_penalty = 1.1F, o.frequency_penalty = 0.2F, o.presence_penalty = 0.2F;
             o.temperature = 0.7F, o.top_k = 50, o.top_p = 0.9F, o.min_p = 0.05F;
         })},
        {"temp 0.7 + top-p 0.95 (no top-k)", options([](auto& o) { o.temperature = 0.7F, o.top_p = 0.95F; })},
    };
    std::printf("vocabulary %zu, %d steps; bare arg-max %.1f us/step\n", kVocab, kSteps, argmax);
    for (const auto& setup : setups) {
        // The chain is built once per setup, outside the timed steps; a failed build ends the run
        // with status 1.
        auto chain = build_logits_processors(setup.options, nullptr);
        if (!chain) return 1;
        // Reseeded to 7 for each setup, so every setup draws from the same random stream.
        auto rng = ChaCha12Rng::from_seed(7);
        const SequenceContext ctx{context, generated, "", 0};
        const double us = micros_per_step(base, [&](std::vector<float>& row, int) {
            // A failed sample is recorded as token 0.
            sink = sample_next_token(row, ctx, setup.options, *chain, rng).value_or(0);
        });
        std::printf("%-66s %8.1f us/step  (%.1fx arg-max)\n", setup.name, us, us / argmax);
    }

    // The JSON constraint over 128k token texts: the cached prefix scan against scanning the
    // whole generated text again for every candidate.
    const char* kPieces[] = {"{",  "}",   "[", "]",   ",",    ":",   " ", "\"",        "true", "null",  "0",
                             "12", "3.5", "-", "abc", "name", "\\n", "e", "\"key\": ", "  ",   "false", "x"};
    // Held through a shared_ptr because each ConstraintMaskProcessor below is given the pointer.
    auto table_ptr = std::make_shared<grammar::TokenTextTable>(kVocab);
    auto& table = *table_ptr;
    for (std::size_t id = 0; id < kVocab; ++id) {
        // Each id gets a piece chosen by id modulo the piece count, and every third id gets a
        // second piece chosen by id / 7; for example id 3 is "]" + "{" = "]{" and id 1 is "}".
        table[id] =
            std::string(kPieces[id % std::size(kPieces)]) + (id % 3 == 0 ? kPieces[(id / 7) % std::size(kPieces)] : "");
    }
    // Forty complete items, then an object left open inside a tags array right after a comma, so a
    // value must come next.
    std::string text = "{\"items\": [";
    for (int i = 0; i < 40; ++i) text += "{\"id\": " + std::to_string(i) + ", \"name\": \"item\"}, ";
    text += "{\"id\": 41, \"tags\": [\"a\", ";
    // A fresh constraint per step: no allowed set is remembered from an earlier step.
    const grammar::ConstraintContext json_ctx{{}, text};
    const double cached = micros_per_step(base, [&](std::vector<float>& row, int) {
        // The processor is built inside the timed step, so its setup cost is part of the figure.
        grammar::ConstraintMaskProcessor mask(table_ptr, 0, std::make_unique<grammar::JsonValueConstraint>());
        mask.apply(row, json_ctx);
    });
    // Only steps 0 to 4 do work; the mean over 200 steps times 200 / 5 is the mean of those five,
    // e.g. a five-step total of T gives T / 200 * 40 = T / 5.
    const double rescanned = micros_per_step(base,
                                             [&](std::vector<float>& row, int i) {
                                                 if (i >= 5) return;  // a few steps suffice: it is the slow baseline
                                                 std::string joined;
                                                 for (std::size_t id = 0; id < row.size(); ++id) {
                                                     // The generated text is copied again for each of the
                                                     // 131072 candidates, so every check scans the whole
                                                     // text plus one token.
                                                     joined = text;
                                                     joined += *table[id];
                                                     if (!grammar::scan_json_prefix(joined)) row[id] = -INFINITY;
                                                 }
                                             }) *
                             kSteps / 5;
    std::printf("%-66s %8.1f us/step\n", "json constraint (prefix scanned once per step)", cached);
    std::printf("%-66s %8.1f us/step  (%.1fx cached)\n", "json constraint (whole text per candidate)", rescanned,
                rescanned / cached);
    (void)sink;
    return 0;
}
