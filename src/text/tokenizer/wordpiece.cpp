// WordPiece (greedy longest match) and WordLevel (whole words) models.
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/models.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {

// Hands the vocabulary already collected in tables to the model. The JSON must hold a "vocab"
// object and tables must have seen one too. That check runs before the bad-entry check, so a
// missing vocab is reported ahead of a bad token. On success the entries are moved out of tables
// and finished. The model name only labels the error messages.
Expected<void> load_vocab_object(const nlohmann::json& j, ModelTables& tables, Vocab& vocab, std::string_view model) {
    const auto* v = json_util::member(j, "vocab");
    if (v == nullptr || !v->is_object() || !tables.vocab_object)
        return std::unexpected(std::string(model) + " model has no vocab");
    if (tables.bad_vocab_token)
        return std::unexpected(std::string(model) + " vocab entry " + *tables.bad_vocab_token + " has no id");
    // tables.vocab is moved from here, so this call consumes it and it should not be read
    // afterwards.
    vocab = std::move(tables.vocab);
    vocab.finish();
    return {};
}

class WordPieceModel final : public Model {
  public:
    // When keys are absent, the defaults are "[UNK]" for the unknown token and "##" for the
    // continuation prefix. max_input_chars_per_word is read only when it is an unsigned integer. A
    // negative, fractional or non-numeric value leaves the limit at 100.
    Expected<void> load(const nlohmann::json& j, ModelTables& tables) {
        CORVANE_TRY(load_vocab_object(j, tables, vocab_, "WordPiece"));
        unk_token_ = json_util::str(j, "unk_token", "[UNK]");
        prefix_ = json_util::str(j, "continuing_subword_prefix", "##");
        if (auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned())
            max_chars_ = it->get<std::size_t>();
        return {};
    }

    // Appends this word's ids to ids, which may already hold ids of earlier words. Either every
    // piece of the word matches and all its pieces are appended, or the word is replaced by the
    // single unknown-token id.
    Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        std::size_t chars = 0;
        // Counts code points rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx).
        // For example, "café" is five bytes but counts as four characters.
        for (char c : word) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        std::size_t first = ids.size();
        if (chars <= max_chars_) {
            // One reusable buffer per thread lets this const method build candidates without
            // reallocating on each try. It also keeps concurrent callers on different threads
            // apart.
            thread_local std::string candidate;
            std::size_t start = 0;
            bool bad = false;
            // Greedy longest match. For each start it tries the whole remainder first, then
            // shortens it one character at a time until a vocabulary entry is found, and continues
            // from where that entry ended.
            while (start < word.size()) {
                std::size_t end = word.size();
                bool found = false;
                while (start < end) {
                    candidate.clear();
                    // Pieces after the first are looked up with the continuation prefix, so
                    // "playing" needs both "play" and "##ing" in the vocab.
                    if (start > 0) candidate += prefix_;
                    candidate.append(word.substr(start, end - start));
                    if (auto id = vocab_.find(candidate)) {
                        ids.push_back(*id);
                        found = true;
                        break;
                    }
                    // Shortens the candidate by one whole character. After stepping end back one
                    // byte, it keeps stepping over continuation bytes, so a candidate never ends
                    // inside a multi-byte character. For "aé" (bytes 61 C3 A9), end goes from 3 to
                    // 2, sees that A9 is a continuation byte, and goes to 1, giving the candidate
                    // "a".
                    do --end;
                    while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
                }
                // No prefix of the remainder is in the vocab, so the whole word becomes the
                // unknown token, including pieces already matched.
                if (!found) {
                    bad = true;
                    break;
                }
                start = end;
            }
            if (!bad) return {};
        }
        // Drops only the ids pushed for this word; ids of earlier words stay.
        ids.resize(first);
        auto unk = vocab_.find(unk_token_);
        // If the unknown token itself is not in the vocab, the call fails and ids is left at its
        // length from before this word.
        if (!unk) return std::unexpected("unknown token " + unk_token_ + " is missing from the vocab");
        ids.push_back(*unk);
        return {};
    }

  private:
    std::string unk_token_, prefix_;
    std::size_t max_chars_ = 100;
};

// Looks up each word whole, with no splitting. A word not in the vocab becomes the unknown token,
// "<unk>" by default.
class WordLevelModel final : public Model {
  public:
    Expected<void> load(const nlohmann::json& j, ModelTables& tables) {
        CORVANE_TRY(load_vocab_object(j, tables, vocab_, "WordLevel"));
        unk_token_ = json_util::str(j, "unk_token", "<unk>");
        return {};
    }
    Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (auto id = vocab_.find(word)) {
            ids.push_back(*id);
            return {};
        }
        auto unk = vocab_.find(unk_token_);
        if (!unk) return std::unexpected("unknown token " + unk_token_ + " is missing from the vocab");
        ids.push_back(*unk);
        return {};
    }

  private:
    std::string unk_token_;
};

}  // namespace

Expected<std::unique_ptr<Model>> make_wordpiece(const nlohmann::json& j, ModelTables& tables) {
    return load_model<WordPieceModel>(j, tables);
}
Expected<std::unique_ptr<Model>> make_wordlevel(const nlohmann::json& j, ModelTables& tables) {
    return load_model<WordLevelModel>(j, tables);
}

}  // namespace corvane::text
