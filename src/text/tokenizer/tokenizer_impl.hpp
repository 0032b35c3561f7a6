#pragma once
// What a loaded tokenizer holds.
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "text/tokenizer/added_vocabulary.hpp"
#include "text/tokenizer/components.hpp"
#include "text/tokenizer/models.hpp"
#include "text/tokenizer/tokenizer.hpp"

namespace corvane::text {

// The file's "truncation" member, for single sequences.
struct Truncation {
    std::size_t max_length = 0;
    bool keep_end = false;  // direction "Left": the last ids are kept
};

// The file's "padding" member.
struct Padding {
    std::optional<std::size_t> fixed_length;  // none: pad to the sequence's own length ("BatchLongest")
    std::size_t multiple_of = 0;
    std::uint32_t pad_id = 0;
    bool pad_left = false;
};

struct Tokenizer::Impl {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> post_processor;
    std::unique_ptr<Decoder> decoder;

    std::vector<AddedToken> added;
    std::unordered_map<std::uint32_t, std::size_t> added_by_id;  // index into `added`
    // What each added token decodes to: its content, normalised for tokens matched after normalisation.
    std::vector<std::string> added_text;
    std::unordered_map<std::string_view, std::uint32_t, StringViewHash, std::equal_to<>> added_by_content;
    AddedTokenMatcher raw_matcher;         // tokens matched before normalisation
    AddedTokenMatcher normalized_matcher;  // tokens matched in normalised text
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;
    std::size_t vocab_size = 0;
    TokenSpelling spelling = TokenSpelling::Plain;

    const AddedToken* added_token(std::uint32_t id) const {
        auto it = added_by_id.find(id);
        return it == added_by_id.end() ? nullptr : &added[it->second];
    }
    // Text of one id as the decoder receives it, or none.
    std::optional<std::string_view> token_text(std::uint32_t id) const {
        if (auto it = added_by_id.find(id); it != added_by_id.end()) return added_text[it->second];
        return model->vocab().token(id);
    }
};

}  // namespace corvane::text
