#pragma once
// Vocabulary models of tokenizer.json: BPE, Unigram, WordPiece and WordLevel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/try.hpp"
#include "text/tokenizer/error.hpp"

namespace corvane::text {

struct StringViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Stores texts in fixed blocks that never move, each text behind its length (a varint): growing one
// buffer would copy everything stored so far at every doubling. A stored text is named by the
// pointer `put` returns.
class TextArena {
  public:
    const char* put(std::string_view text);
    static std::string_view at(const char* stored);

  private:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

// Token texts by id, and ids by text (an open-addressing table of ids, probed by the text's hash).
// A vocabulary of millions of entries costs its texts plus about 20 bytes per id.
class Vocab {
  public:
    void add(std::string_view token, std::uint32_t id);
    // Builds the lookup table; call once after the last add.
    void finish();
    std::optional<std::uint32_t> find(std::string_view token) const {
        if (slots_.empty()) return std::nullopt;
        std::size_t h = std::hash<std::string_view>{}(token);
        auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.id == kEmpty) return std::nullopt;
            if (s.tag == tag && TextArena::at(texts_[s.id]) == token) return s.id;
        }
    }
    // The text of `id`, or none for an id without a token.
    std::optional<std::string_view> token(std::uint32_t id) const {
        if (id >= texts_.size() || texts_[id] == nullptr) return std::nullopt;
        return TextArena::at(texts_[id]);
    }
    // Largest id plus one.
    std::size_t size() const { return texts_.size(); }

  private:
    static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
    struct Slot {
        std::uint32_t id = kEmpty;
        std::uint32_t tag = 0;  // high bits of the hash
    };
    TextArena arena_;
    std::vector<const char*> texts_;  // by id; null for an id without a token
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// The two members of a tokenizer.json model that grow with the vocabulary, read entry by entry
// while the file is parsed instead of as a JSON tree (a tree costs about ten times the text).
// The tree keeps an empty object or list in their place.
struct ModelTables {
    // "vocab" as an object of token -> id (BPE, WordPiece, WordLevel).
    bool vocab_object = false;
    Vocab vocab;
    std::optional<std::string> bad_vocab_token;  // the first token whose id is not an unsigned integer
    // "vocab" as a list of [piece, score] (Unigram): the pieces in `vocab` by position.
    bool vocab_list = false;
    std::vector<double> scores;
    std::optional<std::string> bad_vocab_entry;  // the first entry of another shape, as JSON text
    // "merges": each merge's two sides in rank order, until the first malformed one.
    bool merges_list = false;
    TextArena merge_texts;
    std::vector<std::pair<const char*, const char*>> merges;
    std::optional<std::string> bad_merge;  // the first malformed merge's message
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

// `tables` holds the streamed members of `j`; the model takes what it uses from it.
Expected<std::unique_ptr<Model>> make_model(const nlohmann::json& j, ModelTables& tables);

// Builds a model of type M through its load(j, tables).
template <typename M>
Expected<std::unique_ptr<Model>> load_model(const nlohmann::json& j, ModelTables& tables) {
    auto model = std::make_unique<M>();
    CORVANE_TRY(model->load(j, tables));
    return std::unique_ptr<Model>(std::move(model));
}

}  // namespace corvane::text
