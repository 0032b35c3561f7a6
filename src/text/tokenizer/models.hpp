#pragma once
// Vocabulary models of tokenizer.json: BPE, Unigram, WordPiece and WordLevel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "text/tokenizer/error.hpp"

namespace corvane::text {

struct StringViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Token texts by id, and ids by text (an open-addressing table of ids, probed by the text's hash).
class Vocab {
  public:
    void add(std::string token, std::uint32_t id);
    // Builds the lookup table; call once after the last add.
    void finish();
    std::optional<std::uint32_t> find(std::string_view token) const {
        if (slots_.empty()) return std::nullopt;
        std::size_t h = std::hash<std::string_view>{}(token);
        auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id == kEmpty) return std::nullopt;
            if (s.tag == tag && tokens_[s.id] == token) return s.id;
        }
    }
    const std::string* token(std::uint32_t id) const {
        return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
    }
    // Largest id plus one.
    std::size_t size() const { return tokens_.size(); }

  private:
    static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
    struct Slot {
        std::uint32_t id = kEmpty;
        std::uint32_t tag = 0;  // high bits of the hash
    };
    std::vector<std::string> tokens_;
    std::vector<bool> present_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

class Model {
  public:
    virtual ~Model() = default;
    // Appends the ids of one pre-tokenized word.
    virtual Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
    const Vocab& vocab() const { return vocab_; }

  protected:
    Vocab vocab_;
};

Expected<std::unique_ptr<Model>> make_model(const nlohmann::json& j);

// Builds a model of type M through its load(j).
template <typename M>
Expected<std::unique_ptr<Model>> load_model(const nlohmann::json& j) {
    auto model = std::make_unique<M>();
    if (auto r = model->load(j); !r) return std::unexpected(r.error());
    return std::unique_ptr<Model>(std::move(model));
}

}  // namespace corvane::text
