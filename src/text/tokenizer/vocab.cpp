#include "text/tokenizer/models.hpp"

#include <nlohmann/json.hpp>

#include "text/tokenizer/json_util.hpp"

namespace corvane::text {

void Vocab::add(std::string token, std::uint32_t id) {
    if (id >= tokens_.size()) {
        tokens_.resize(id + 1);
        present_.resize(id + 1, false);
    }
    tokens_[id] = std::move(token);
    present_[id] = true;
}

void Vocab::finish() {
    std::size_t cap = 16;
    while (cap < tokens_.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    // Walk down so that the last id of a repeated text wins, as a map filled in id order would keep.
    for (std::size_t k = tokens_.size(); k-- > 0;) {
        auto id = static_cast<std::uint32_t>(k);
        if (!present_[id] || find(tokens_[id])) continue;
        std::size_t h = std::hash<std::string_view>{}(tokens_[id]);
        std::size_t i = h & mask_;
        while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
        slots_[i] = {id, static_cast<std::uint32_t>(h >> 32)};
    }
}

Expected<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j);
Expected<std::unique_ptr<Model>> make_unigram(const nlohmann::json& j);
Expected<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j);
Expected<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j);

Expected<std::unique_ptr<Model>> make_model(const nlohmann::json& j) {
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
    if (type == "BPE") return make_bpe(j);
    if (type == "Unigram") return make_unigram(j);
    if (type == "WordPiece") return make_wordpiece(j);
    if (type == "WordLevel") return make_wordlevel(j);
    return std::unexpected("unsupported model type " + type);
}

}  // namespace corvane::text
