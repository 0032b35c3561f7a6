// Per-token cost of finding stop strings in a growing generation: the windowed search of each
// commit's new text against two baselines measured in the same run, the ends-with test (which
// misses stops that end inside a token) and a search of the whole text at every token.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/stop_search.hpp"

using namespace corvane::engine;

namespace {

// Number of pieces appended per round; each search call stands for one committed token.
constexpr int kTokens = 8192;
constexpr int kRounds = 5;

// Replays the pieces kRounds times, growing text and ids as a generation would, calls search with
// the text, its size before the append and the ids, and returns the fastest round's nanoseconds
// per token.
template <typename Search>
double nanos_per_token(const std::vector<std::string>& pieces, Search&& search) {
    double best = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        std::string text;
        std::vector<TokenId> ids;
        std::size_t found = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& piece : pieces) {
            const std::size_t before = text.size();
            text += piece;
            // Ids are just positions 0, 1, 2, and so on.
            ids.push_back(static_cast<TokenId>(ids.size()));
            found += search(text, before, ids) ? 1 : 0;
        }
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        // No word contains a stop string, so any hit means a search reported a stop where none
        // exists.
        if (found != 0) std::printf("unexpected match\n");
        best = std::min(best, ns / static_cast<double>(pieces.size()));
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937 gen(7);
    const char* words[] = {" the", " cycle", "s", " of", " model", "ing", " and", " text", " gener", "ation"};
    std::vector<std::string> pieces;
    // Pieces come from a seeded generator, so all three searches run over the same text.
    for (int i = 0; i < kTokens; ++i) pieces.emplace_back(words[gen() % std::size(words)]);
    const std::vector<StopSequence> stop{StopSequence::text("\n\nUser:"), StopSequence::text("</answer>"),
                                         StopSequence::text("###"), StopSequence::text("<|end|>")};

    const double ends_with = nanos_per_token(pieces, [&](const std::string& text, std::size_t, const auto&) {
        for (const auto& s : stop)
            if (text.ends_with(std::get<StopSequence::Text>(s.value).text)) return true;
        return false;
    });
    const double whole = nanos_per_token(pieces, [&](const std::string& text, std::size_t, const auto& ids) {
        // A window start of 0 makes the search cover the whole text at every token.
        return find_new_stop(stop, text, 0, ids).has_value();
    });
    const double windowed = nanos_per_token(pieces, [&](const std::string& text, std::size_t before, const auto& ids) {
        // Passing the size before the append limits the search to the newly committed text.
        return find_new_stop(stop, text, before, ids).has_value();
    });
    std::printf("stop search over %d tokens, %zu stop strings (ns per token, best of %d)\n", kTokens, stop.size(),
                kRounds);
    std::printf("  ends-with test (baseline)   %8.1f\n", ends_with);
    std::printf("  whole text every token      %8.1f  (%.1fx baseline)\n", whole, whole / ends_with);
    std::printf("  new text window (engine)    %8.1f  (%.1fx baseline)\n", windowed, windowed / ends_with);
    return 0;
}
