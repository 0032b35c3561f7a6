#pragma once
// Fakes shared by the engine tests.
#include <cmath>
#include <limits>
#include <map>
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

}  // namespace corvane::engine::testing
