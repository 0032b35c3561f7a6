#pragma once
// Fakes shared by the engine tests.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/tokenizer_view.hpp"

namespace corvane::engine::testing {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tokenizer whose ids decode to fixed pieces; ids listed as special decode to nothing.
class PieceTokenizer final : public TokenizerView {
  public:
    explicit PieceTokenizer(std::vector<std::string> pieces, std::vector<TokenId> special = {},
                            std::vector<TokenId> eos = {})
        : pieces_(std::move(pieces)), special_(std::move(special)), eos_(std::move(eos)) {}

    EngineResult<std::string> decode(std::span<const TokenId> ids) const override {
        std::string text;
        for (TokenId id : ids) {
            if (id >= pieces_.size() || id == fail_id) return fail("unknown token id {}", id);
            const bool special = std::find(special_.begin(), special_.end(), id) != special_.end();
            if (!special) text += pieces_[id];
        }
        return text;
    }
    std::size_t vocab_size() const override { return pieces_.empty() ? 1 : pieces_.size(); }
    std::optional<TokenId> token_to_id(std::string_view token) const override {
        for (std::size_t id = 0; id < pieces_.size(); ++id) {
            if (pieces_[id] == token) return static_cast<TokenId>(id);
        }
        return std::nullopt;
    }
    std::span<const TokenId> eos_token_ids() const override { return eos_; }

    TokenId fail_id = static_cast<TokenId>(-1);

  private:
    std::vector<std::string> pieces_;
    std::vector<TokenId> special_;
    std::vector<TokenId> eos_;
};

// Equal rows, NaN equal to NaN.
inline bool same_row(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : a[i] != b[i]) return false;
    }
    return true;
}

inline std::string row_text(std::span<const float> row) {
    std::string text = "[";
    for (float v : row) text += std::to_string(v) + " ";
    return text + "]";
}

// What text stop strings do to a generation of these pieces: it ends at the first token after
// which the text holds one of them, and its text ends where the earliest occurrence begins.
struct StopOutcome {
    std::string text;
    std::size_t tokens = 0;
    std::optional<std::size_t> index;  // the stop that matched; none when the pieces run out
    bool operator==(const StopOutcome&) const = default;
};

inline StopOutcome stop_outcome(const std::vector<std::string>& pieces, const std::vector<std::string>& stops) {
    std::string text;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        text += pieces[k];
        std::optional<std::size_t> best;
        std::size_t at = std::string::npos;
        for (std::size_t i = 0; i < stops.size(); ++i) {
            const auto found = stops[i].empty() ? std::string::npos : text.find(stops[i]);
            if (found < at) at = found, best = i;
        }
        if (best) return {text.substr(0, at), k + 1, best};
    }
    return {text, pieces.size(), std::nullopt};
}

struct StopCase {
    std::string name;
    std::vector<std::string> stops;
};

// Stop strings over these pieces: one that ends where a token ends, one inside a token, one over
// two tokens, one in the first token, one that never occurs, and two where the later-listed one
// occurs first. Needs at least six pieces, pieces 1 to 4 of three bytes or more.
inline std::vector<StopCase> stop_cases(const std::vector<std::string>& p) {
    return {
        {"ends at a token boundary", {p[2]}},
        {"ends inside a token", {p[3].substr(1, p[3].size() - 2)}},
        {"spans two tokens", {p[1].substr(p[1].size() - 2) + p[2].substr(0, 2)}},
        {"in the first token", {p[0].substr(0, 1)}},
        {"never occurs", {"\x01never"}},
        {"the later-listed occurs first", {p[4].substr(1), p[1].substr(1, 2)}},
    };
}

}  // namespace corvane::engine::testing
