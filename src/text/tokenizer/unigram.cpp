// Unigram language-model tokenisation (Viterbi over the pieces of a word).
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/tokenizer/scratch.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/models.hpp"
#include "text/tokenizer/unicode.hpp"
#include "text/tokenizer/word_cache.hpp"

namespace corvane::text {

namespace {

// Byte trie over the pieces; nodes hold the id of the piece that ends there.
class PieceTrie {
  public:
    // Node 0 is the root; an id of -1 marks a node where no piece ends.
    PieceTrie() { nodes_.push_back({-1}); }
    void insert(std::string_view piece, std::uint32_t id) {
        std::uint32_t node = 0;
        for (char c : piece) {
            // All edges share one hash map keyed by the parent node shifted left 8 bits and OR-ed
            // with the byte.
            std::uint64_t key = edge_key(node, c);
            auto it = edges_.find(key);
            if (it == edges_.end()) {
                nodes_.push_back({-1});
                it = edges_.emplace(key, static_cast<std::uint32_t>(nodes_.size() - 1)).first;
            }
            node = it->second;
        }
        // With duplicate piece texts, the first id inserted stays; load inserts in id order, so
        // the lowest id wins.
        if (nodes_[node].id < 0) nodes_[node].id = id;
    }
    // Calls f(length, id) for every piece that is a prefix of text.
    template <typename F>
    void common_prefixes(std::string_view text, F&& f) const {
        std::uint32_t node = 0;
        // Lengths are in bytes and come in increasing order; the walk stops at the first byte with
        // no edge.
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto it = edges_.find(edge_key(node, text[i]));
            if (it == edges_.end()) return;
            node = it->second;
            if (nodes_[node].id >= 0) f(i + 1, static_cast<std::uint32_t>(nodes_[node].id));
        }
    }

  private:
    struct Node {
        std::int64_t id;
    };
    static std::uint64_t edge_key(std::uint32_t node, char c) {
        return (std::uint64_t{node} << 8) | static_cast<unsigned char>(c);
    }
    std::vector<Node> nodes_;
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

// An unknown character scores the lowest piece score minus this penalty.
constexpr double kUnknownPenalty = 10.0;

// Scores are rounded the way the reference JSON reader rounds decimals: all digits as an integer,
// converted to double, then scaled by one power of ten (which can land one unit in the last place
// away from the nearest double). Ties between segmentations depend on that last bit.
double reference_rounding(double value) {
    // Zero, infinities and NaN are returned unchanged.
    if (!std::isfinite(value) || value == 0) return value;
    char buf[64];
    // to_chars gives the shortest round-trip digits; e.g. 0.125 yields significand 125 and
    // exponent -3, giving 125 / 1000.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value));
    if (ec != std::errc()) return value;
    std::uint64_t significand = 0;
    int exponent = 0;
    bool after_point = false, overflow = false;
    const char* p = buf;
    for (; p < end && *p != 'e'; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        auto digit = static_cast<std::uint64_t>(*p - '0');
        // Once another digit would overflow, further digits are dropped; integer-part digits still
        // raise the exponent by one each.
        if (overflow || significand > (UINT64_MAX - digit) / 10) {
            overflow = true;
            if (!after_point) ++exponent;
            continue;
        }
        significand = significand * 10 + digit;
        if (after_point) --exponent;
    }
    if (p < end && *p == 'e') exponent += std::atoi(p + 1);
    // Built once with strtod, so each power of ten is correctly rounded.
    static const auto powers = [] {
        std::array<double, 309> t{};
        for (int k = 0; k <= 308; ++k)
            t[static_cast<std::size_t>(k)] = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        return t;
    }();
    double f = static_cast<double>(significand);
    // Exponents beyond the table are reduced in steps of 1e308: 5e-324 gives significand 5,
    // exponent -324, so f is divided by 1e308 and then by 1e16.
    while (true) {
        int mag = exponent < 0 ? -exponent : exponent;
        if (mag <= 308) {
            if (exponent >= 0)
                f *= powers[static_cast<std::size_t>(mag)];
            else
                f /= powers[static_cast<std::size_t>(mag)];
            break;
        }
        if (f == 0 || exponent >= 0) break;
        f /= 1e308;
        exponent += 308;
    }
    return value < 0 ? -f : f;
}

class UnigramModel final : public Model {
  public:
    // Requires the vocab to have been streamed as a [piece, score] list; the tree only holds its
    // empty placeholder, and tables lose their vocab and scores to this model.
    Expected<void> load(const nlohmann::json& j, ModelTables& tables) {
        const auto* vocab = json_util::member(j, "vocab");
        if (vocab == nullptr || !vocab->is_array() || !tables.vocab_list)
            return std::unexpected(std::string("Unigram model has no vocab"));
        if (tables.bad_vocab_entry) return std::unexpected("invalid Unigram vocab entry " + *tables.bad_vocab_entry);
        vocab_ = std::move(tables.vocab);
        scores_ = std::move(tables.scores);
        min_score_ = std::numeric_limits<double>::infinity();
        for (std::uint32_t id = 0; id < scores_.size(); ++id) {
            scores_[id] = reference_rounding(scores_[id]);
            min_score_ = std::min(min_score_, scores_[id]);
            if (auto piece = vocab_.token(id)) trie_.insert(*piece, id);
        }
        // Builds the text-to-id slots that the lookups below use, so it runs only after every id
        // is added.
        vocab_.finish();
        if (auto it = j.find("unk_id"); it != j.end() && it->is_number_unsigned()) {
            unk_id_ = it->get<std::uint32_t>();
            // A non-integer unk_id is ignored, while an out-of-range one fails the load.
            if (*unk_id_ >= scores_.size()) return std::unexpected(std::string("Unigram unk_id is not in the vocab"));
        }
        byte_fallback_ = json_util::flag(j, "byte_fallback", false);
        if (byte_fallback_) {
            for (int b = 0; b < 256; ++b) {
                // Byte pieces are named with two upper-case hex digits, e.g. byte 10 is "<0x0A>";
                // bytes without such a piece get -1.
                auto id = vocab_.find(fmt::format("<0x{:02X}>", b));
                byte_ids_[b] = id ? static_cast<std::int64_t>(*id) : -1;
            }
        }
        return {};
    }

    Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        // An empty word produces no ids and is not cached.
        if (word.empty()) return {};
        return cache_.tokenize(word, ids,
                               [this](std::string_view w, std::vector<std::uint32_t>& out) { return viterbi(w, out); });
    }

  private:
    struct Node {
        double score;
        std::int64_t starts_at;  // -1 when no path reaches this position
        std::uint32_t id;
    };

    Expected<void> viterbi(std::string_view word, std::vector<std::uint32_t>& ids) const {
        thread_local std::vector<Node> best;
        thread_local std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // (start, end), reversed
        ScratchGuard keep_best(best);
        ScratchGuard keep_pieces(pieces);
        std::size_t size = word.size();
        // best[i] is the best-scoring path covering the first i bytes.
        best.assign(size + 1, Node{0.0, -1, 0});
        best[0].starts_at = 0;
        double unk_score = min_score_ - kUnknownPenalty;
        // Paths start only on character boundaries; every boundary is reached, by a one-character
        // piece or by the unknown step.
        for (std::size_t start = 0; start < size;) {
            double here = best[start].score;
            std::size_t char_len = unicode::sequence_length(static_cast<unsigned char>(word[start]));
            bool single = false;
            trie_.common_prefixes(word.substr(start), [&](std::size_t len, std::uint32_t id) {
                Node& target = best[start + len];
                double candidate = here + scores_[id];
                // Only a strictly higher score replaces a path, so on ties the earlier candidate
                // wins: shorter pieces before longer, and pieces before the unknown step.
                if (target.starts_at < 0 || candidate > target.score)
                    target = {candidate, static_cast<std::int64_t>(start), id};
                if (len == char_len) single = true;
            });
            // The unknown step is added only when no piece covers exactly this one character, e.g.
            // "é" with no "é" piece spans its two bytes at unk_score.
            if (!single) {
                if (!unk_id_) return std::unexpected(std::string("Unigram model has no unknown token"));
                Node& target = best[start + char_len];
                double candidate = here + unk_score;
                if (target.starts_at < 0 || candidate > target.score)
                    target = {candidate, static_cast<std::int64_t>(start), *unk_id_};
            }
            start += char_len;
        }
        // Walk back, fusing runs of unknown pieces.
        pieces.clear();
        std::size_t end = size;
        std::int64_t unk_end = -1;
        // Follows starts_at back from the end; consecutive steps whose id is the unknown id are
        // merged into one span, pushed when a known piece or the word start is reached.
        while (end > 0) {
            const Node& node = best[end];
            auto start = static_cast<std::size_t>(node.starts_at);
            if (unk_id_ && node.id == *unk_id_) {
                if (unk_end < 0) unk_end = static_cast<std::int64_t>(end);
            } else {
                if (unk_end >= 0)
                    pieces.push_back({static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(unk_end)});
                unk_end = -1;
                pieces.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
            }
            end = start;
        }
        if (unk_end >= 0) pieces.push_back({0, static_cast<std::uint32_t>(unk_end)});
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            std::string_view piece = word.substr(it->first, it->second - it->first);
            // Each span is looked up as a whole; otherwise byte fallback applies if every byte has
            // a piece, so an unknown "é" gives the ids of <0xC3> and <0xA9>, and failing that, the
            // unknown id.
            if (auto id = vocab_.find(piece)) {
                ids.push_back(*id);
                continue;
            }
            if (byte_fallback_ && std::all_of(piece.begin(), piece.end(),
                                              [&](char c) { return byte_ids_[static_cast<unsigned char>(c)] >= 0; })) {
                for (char c : piece)
                    ids.push_back(static_cast<std::uint32_t>(byte_ids_[static_cast<unsigned char>(c)]));
                continue;
            }
            if (!unk_id_) return std::unexpected(std::string("Unigram model has no unknown token"));
            ids.push_back(*unk_id_);
        }
        return {};
    }

    PieceTrie trie_;
    std::vector<double> scores_;
    double min_score_ = 0;
    std::optional<std::uint32_t> unk_id_;
    bool byte_fallback_ = false;
    std::int64_t byte_ids_[256] = {};
    // Mutable because tokenize is const; WordCache locks internally, so concurrent calls share it.
    mutable WordCache cache_;
};

}  // namespace

Expected<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j, ModelTables& tables) {
    return load_model<UnigramModel>(j, tables);
}

}  // namespace corvane::text
