/*
 * Stores token texts in a block arena behind a varint length prefix, lets Vocab map ids to those
 * stored texts, and builds an open-addressing hash from text to id once all ids are known.
 * Vocab::add accepts ids in any order and leaves gaps as null; finish then sizes and fills the
 * slots that text lookups probe. make_model picks a model type from the model object and passes
 * it, with the streamed tables, to that type's factory.
 */
#include "text/tokenizer/models.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "text/tokenizer/json_util.hpp"

namespace corvane::text {

// The length prefix holds 7 bits per byte, low bits first, with the high bit set while more
// follow: 300 is stored as 0xAC 0x02.
const char* TextArena::put(std::string_view text) {
    char prefix[10];
    std::size_t prefix_size = 0;
    for (std::size_t n = text.size();; n >>= 7) {
        prefix[prefix_size++] = static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
    }
    const std::size_t need = prefix_size + text.size();
    // A text that does not fit opens a new block of at least kBlockBytes, leaving the old block's
    // tail unused; blocks never move, so earlier pointers stay valid.
    if (need > left_) {
        const std::size_t size = std::max(kBlockBytes, need);
        blocks_.push_back(std::make_unique<char[]>(size));
        free_ = blocks_.back().get();
        left_ = size;
    }
    char* stored = free_;
    std::memcpy(stored, prefix, prefix_size);
    if (!text.empty()) std::memcpy(stored + prefix_size, text.data(), text.size());
    free_ += need;
    left_ -= need;
    return stored;
}

// Decodes the prefix written by put and returns a view into the arena.
std::string_view TextArena::at(const char* stored) {
    std::size_t size = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*stored++);
        size |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
    }
    return {stored, size};
}

void Vocab::add(std::string_view token, std::uint32_t id) {
    // Ids past the end grow texts_ with null gaps; re-adding an id repoints it, leaving the old
    // text in the arena.
    if (id >= texts_.size()) texts_.resize(std::size_t{id} + 1, nullptr);
    texts_[id] = arena_.put(token);
}

void Vocab::finish() {
    // At most three quarters full: short probes without twice the ids in empty slots.
    std::size_t cap = 16;
    while (cap < texts_.size() + texts_.size() / 3) cap <<= 1;
    texts_.shrink_to_fit();
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    // Walk down so that the last id of a repeated text wins, as a map filled in id order would keep.
    for (std::size_t k = texts_.size(); k-- > 0;) {
        auto id = static_cast<std::uint32_t>(k);
        if (texts_[id] == nullptr) continue;
        const std::string_view text = TextArena::at(texts_[id]);
        if (find(text)) continue;
        std::size_t h = std::hash<std::string_view>{}(text);
        std::size_t i = h & mask_;
        while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
        slots_[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
}

Expected<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j, ModelTables& tables);
Expected<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j, ModelTables& tables);
Expected<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j, ModelTables& tables);
Expected<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j, ModelTables& tables);

Expected<std::unique_ptr<Model>> make_model(const nlohmann::json& j, ModelTables& tables) {
    if (!j.is_object()) return std::unexpected(std::string("tokenizer.json has no model"));
    std::string type = json_util::str(j, "type");
    if (type.empty()) {
        // Older files leave the type out; tell the models apart by their members.
        if (j.contains("merges"))
            type = "BPE";
        else if (j.contains("continuing_subword_prefix"))
            type = "WordPiece";
        else if (j.contains("unk_id"))
            type = "Unigram";
        else
            type = "WordLevel";
    }
    // Type names must match exactly; "bpe" would fall through to the unsupported-type error.
    if (type == "BPE") return make_bpe(j, tables);
    if (type == "Unigram") return make_unigram(j, tables);
    if (type == "WordPiece") return make_wordpiece(j, tables);
    if (type == "WordLevel") return make_wordlevel(j, tables);
    return std::unexpected("unsupported model type " + type);
}

}  // namespace corvane::text
