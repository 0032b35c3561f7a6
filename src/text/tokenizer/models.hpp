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

// Token texts by id, and ids by text.
class Vocab {
public:
    void add(std::string token, std::uint32_t id);
    // Builds the lookup table; call once after the last add.
    void finish();
    std::optional<std::uint32_t> find(std::string_view token) const {
        auto it = ids_.find(token);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    const std::string* token(std::uint32_t id) const {
        return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
    }
    // Largest id plus one.
    std::size_t size() const { return tokens_.size(); }

private:
    std::vector<std::string> tokens_;
    std::vector<bool> present_;
    std::unordered_map<std::string_view, std::uint32_t, StringViewHash, std::equal_to<>> ids_;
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
