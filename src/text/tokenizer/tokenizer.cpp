/*
 * Loads a tokenizer.json into a shared Impl and runs encoding and decoding over it. parse reads
 * the JSON from text or from a stream. build then creates each pipeline component, the truncation
 * and padding settings, the added-token lists and their two matchers, and the token spelling
 * implied by the decoder. encode_into works in stages: it splits raw text on tokens matched before
 * normalisation, normalises the remaining text, splits it again on normalised added tokens,
 * pre-tokenises what is left and hands the pieces to the model. It then truncates, post-processes
 * and pads only the ids this call appended. decode_tokens maps ids back to token text and runs the
 * decoder chain over it, or joins the tokens with spaces when there is no decoder.
 */
#include "text/tokenizer/tokenizer.hpp"

#include <fstream>
#include <new>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/tokenizer_impl.hpp"
#include "text/tokenizer/tokenizer_json.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

std::string TokenizerError::to_string() const {
    switch (kind) {
        case Kind::Io: return "IO error: " + message;
        case Kind::InvalidArgument: return "Invalid argument: " + message;
        case Kind::Tokenizer: break;
    }
    return "Tokenizer error: " + message;
}

namespace {

std::unexpected<TokenizerError> tokenizer_error(std::string message) {
    return std::unexpected(TokenizerError{TokenizerError::Kind::Tokenizer, std::move(message)});
}

// Whether a component of `type` appears anywhere in a (possibly nested) decoder object.
bool decoder_has(const nlohmann::json& j, std::string_view type) {
    // A non-object, such as the null given when the file has no decoder, contains nothing. Nested
    // "decoders" arrays, as in a sequence decoder, are searched recursively.
    if (!j.is_object()) return false;
    if (json_util::str(j, "type") == type) return true;
    if (auto it = j.find("decoders"); it != j.end() && it->is_array()) {
        for (const auto& d : *it)
            if (decoder_has(d, type)) return true;
    }
    return false;
}

Expected<std::shared_ptr<Tokenizer::Impl>> build(const nlohmann::json& j, ModelTables& tables) {
    auto impl = std::make_shared<Tokenizer::Impl>();
    // at returns one static null value for absent keys, so every factory gets null instead of a
    // missing member.
    auto at = [&](std::string_view key) -> const nlohmann::json& {
        static const nlohmann::json null;
        auto it = j.find(key);
        return it == j.end() ? null : *it;
    };
    // Moves a built component into place, or passes its error on.
    auto take = [](auto& slot, auto built) -> Expected<void> {
        slot = CORVANE_TRY(std::move(built));
        return {};
    };
    // All five factories run before any result is checked. The first failure in list order (model,
    // normalizer, pre-tokenizer, post-processor, decoder) is the error returned.
    for (auto r :
         {take(impl->model, make_model(at("model"), tables)), take(impl->normalizer, make_normalizer(at("normalizer"))),
          take(impl->pre_tokenizer, make_pre_tokenizer(at("pre_tokenizer"))),
          take(impl->post_processor, make_post_processor(at("post_processor"))),
          take(impl->decoder, make_decoder(at("decoder")))}) {
        CORVANE_TRY(std::move(r));
    }

    if (const auto& t = at("truncation"); t.is_object()) {
        Truncation trunc;
        // max_length must be an unsigned number; a truncation object without one fails the whole
        // load.
        if (auto it = t.find("max_length"); it != t.end() && it->is_number_unsigned())
            trunc.max_length = it->get<std::size_t>();
        else
            return std::unexpected(std::string("truncation has no max_length"));
        // "Left" keeps the last ids. Any other direction keeps the first ones.
        trunc.keep_end = json_util::str(t, "direction", "Right") == "Left";
        std::string strategy = json_util::str(t, "strategy", "LongestFirst");
        // Only OnlySecond is rejected; any other strategy name is accepted and not used after this
        // check.
        if (strategy == "OnlySecond") return std::unexpected(std::string("unsupported truncation strategy OnlySecond"));
        impl->truncation = trunc;
    }
    if (const auto& p = at("padding"); p.is_object()) {
        Padding pad;
        const auto* strategy = json_util::member(p, "strategy");
        // {"Fixed": n} pads to n. A missing strategy or "BatchLongest" pads to the sequence's own
        // length. Anything else fails the load.
        if (strategy != nullptr && strategy->is_object() && strategy->contains("Fixed") &&
            (*strategy)["Fixed"].is_number_unsigned())
            pad.fixed_length = (*strategy)["Fixed"].get<std::size_t>();
        else if (strategy != nullptr && !(strategy->is_string() && strategy->get<std::string>() == "BatchLongest"))
            return std::unexpected("unsupported padding strategy " + strategy->dump());
        if (auto it = p.find("pad_to_multiple_of"); it != p.end() && it->is_number_unsigned())
            pad.multiple_of = it->get<std::size_t>();
        // pad_id stays 0 when the member is missing or is not an unsigned number.
        if (auto it = p.find("pad_id"); it != p.end() && it->is_number_unsigned())
            pad.pad_id = it->get<std::uint32_t>();
        pad.pad_left = json_util::str(p, "direction", "Right") == "Left";
        impl->padding = pad;
    }

    const auto& added = at("added_tokens");
    // A missing added_tokens member is allowed; any other value that is not an array fails.
    if (!added.is_null() && !added.is_array()) return std::unexpected(std::string("added_tokens is not a list"));
    if (added.is_array()) {
        for (const auto& a : added) {
            if (!a.is_object() || !a.contains("id") || !a["id"].is_number_unsigned() || !a.contains("content") ||
                !a["content"].is_string())
                return std::unexpected("invalid added token " + a.dump());
            AddedToken t;
            t.content = a["content"].get<std::string>();
            t.id = a["id"].get<std::uint32_t>();
            t.special = json_util::flag(a, "special", false);
            t.single_word = json_util::flag(a, "single_word", false);
            t.lstrip = json_util::flag(a, "lstrip", false);
            t.rstrip = json_util::flag(a, "rstrip", false);
            // normalized defaults to the opposite of special, so special tokens are matched in raw
            // text unless the file says otherwise.
            t.normalized = json_util::flag(a, "normalized", !t.special);
            impl->added.push_back(std::move(t));
        }
    }
    std::vector<const AddedToken*> raw, normalized;
    std::vector<std::string> raw_patterns, normalized_patterns;
    // added_text gets exactly one entry per token, in the order of added, so the index kept in
    // added_by_id also indexes added_text. If two tokens share an id, the later index wins.
    for (std::size_t i = 0; i < impl->added.size(); ++i) {
        const AddedToken& t = impl->added[i];
        impl->added_by_id[t.id] = i;
        if (t.normalized) {
            std::string pattern = t.content;
            // Normalised tokens are put through the normalizer themselves, so their patterns match
            // text after that same normalizer has run. This normalised form is also what decoding
            // returns for them.
            if (impl->normalizer) impl->normalizer->normalize(pattern);
            normalized.push_back(&t);
            impl->added_text.push_back(pattern);
            normalized_patterns.push_back(std::move(pattern));
        } else {
            raw.push_back(&t);
            raw_patterns.push_back(t.content);
            impl->added_text.push_back(t.content);
        }
    }
    // The keys view strings inside added, which build does not change after this point. For
    // repeated content, emplace keeps the first id.
    for (const AddedToken& t : impl->added) impl->added_by_content.emplace(t.content, t.id);
    impl->raw_matcher.build(raw, raw_patterns);
    impl->normalized_matcher.build(normalized, normalized_patterns);
    // The model's size is raised to cover the highest added id. Example: a model of 32000 with an
    // added id 32005 gives 32006.
    impl->vocab_size = impl->model->vocab().size();
    for (const AddedToken& t : impl->added) impl->vocab_size = std::max<std::size_t>(impl->vocab_size, t.id + 1);

    const auto& dec = at("decoder");
    // ByteLevel is checked first, so a chain holding both ByteLevel and Metaspace counts as
    // ByteLevel. With none of these decoders the spelling stays Plain.
    if (decoder_has(dec, "ByteLevel"))
        impl->spelling = Tokenizer::TokenSpelling::ByteLevel;
    else if (decoder_has(dec, "ByteFallback") || decoder_has(dec, "Metaspace") || decoder_has(dec, "Replace"))
        impl->spelling = Tokenizer::TokenSpelling::SentencePiece;
    else if (decoder_has(dec, "WordPiece"))
        impl->spelling = Tokenizer::TokenSpelling::WordPiece;
    return impl;
}

}  // namespace

namespace {
constexpr std::string_view kOutOfMemory = "out of memory while loading tokenizer.json";
}  // namespace

template <typename Input>
TokenizerResult<Tokenizer> Tokenizer::parse(Input& input) {
    nlohmann::json j;
    ModelTables tables;
    // The reader also fills tables, which make_model uses later when build runs.
    const JsonRead read = read_tokenizer_json(input, j, tables, json_util::kMaxNesting);
    if (read == JsonRead::TooDeep)
        return tokenizer_error("tokenizer.json nests deeper than " + std::to_string(json_util::kMaxNesting) +
                               " levels");
    if (read != JsonRead::Ok || !j.is_object()) return tokenizer_error("tokenizer.json is not a valid JSON object");
    auto impl = build(j, tables);
    // Plain-string build errors are wrapped as Tokenizer-kind errors.
    if (!impl) return tokenizer_error(impl.error());
    return Tokenizer(std::move(*impl));
}

TokenizerResult<Tokenizer> Tokenizer::from_json(std::string_view text) {
    // A file too large for the memory left is the load's failure, never the process's.
    try {
        return parse(text);
    } catch (const std::bad_alloc&) {
        return tokenizer_error(std::string(kOutOfMemory));
    }
}

TokenizerResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    auto with_path = [&](TokenizerError e) {
        e.message += " (" + path.string() + ")";
        return std::unexpected(std::move(e));
    };
    try {
        // Parsed as it is read: the file's text is never held whole beside what is built from it.
        std::ifstream in(path, std::ios::binary);
        if (!in) return tokenizer_error("cannot open " + path.string());
        auto t = parse(in);
        // The stream's bad state is checked after parsing, so a read failure replaces whatever
        // parse returned, success or error.
        if (in.bad()) return tokenizer_error("cannot read " + path.string());
        // Parse errors get the path added in parentheses, as in "... (tokenizer.json)".
        if (!t) return with_path(std::move(t.error()));
        return t;
    } catch (const std::bad_alloc&) {
        return with_path(TokenizerError{TokenizerError::Kind::Tokenizer, std::string(kOutOfMemory)});
    }
}

TokenizerResult<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    std::vector<std::uint32_t> ids;
    CORVANE_TRY(encode_into(text, add_special_tokens, ids));
    return ids;
}

TokenizerResult<void> Tokenizer::encode_into(std::string_view text, bool add_special_tokens,
                                             std::vector<std::uint32_t>& ids) const {
    // Invalid input is rejected before ids is touched.
    if (!unicode::is_valid_utf8(text)) return tokenizer_error("input text is not valid UTF-8");
    const Impl& m = *impl_;
    // Per-thread scratch buffers keep their capacity between calls on the same thread.
    thread_local std::vector<Segment> outer, inner;
    thread_local std::string normalized;
    thread_local PieceList pieces;
    // first marks where this call's ids begin. Ids already in the vector are never truncated,
    // post-processed or padded, and a model failure rolls back only to this point.
    std::size_t first = ids.size();
    m.raw_matcher.split(text, outer);
    for (const Segment& seg : outer) {
        // A segment with a non-negative id is an added token matched in raw text; it goes straight
        // to ids and skips normalisation.
        if (seg.id >= 0) {
            ids.push_back(static_cast<std::uint32_t>(seg.id));
            continue;
        }
        normalized.assign(text.substr(seg.start, seg.end - seg.start));
        if (m.normalizer) m.normalizer->normalize(normalized);
        m.normalized_matcher.split(normalized, inner);
        for (const Segment& part : inner) {
            if (part.id >= 0) {
                ids.push_back(static_cast<std::uint32_t>(part.id));
                continue;
            }
            pieces.clear();
            // The flag is true only for the piece that starts the whole input: the first raw
            // segment and its first normalised part.
            pieces.add(std::string_view(normalized).substr(part.start, part.end - part.start),
                       seg.start == 0 && part.start == 0);
            if (m.pre_tokenizer) m.pre_tokenizer->pre_tokenize(pieces);
            for (const Piece& p : pieces) {
                // The model appends to ids. On failure everything this call added is removed
                // before the error is returned.
                if (auto r = m.model->tokenize(p.text, ids); !r) {
                    ids.resize(first);
                    return tokenizer_error(r.error());
                }
            }
        }
    }
    // A very long input leaves large scratch buffers behind: give them back.
    pieces.release_if_over(kScratchKeep);
    // Vectors over kScratchKeep (65536) elements are swapped for empty ones. The string gets a
    // limit 16 times higher, 1048576 bytes.
    if (outer.capacity() > kScratchKeep) std::vector<Segment>().swap(outer);
    if (inner.capacity() > kScratchKeep) std::vector<Segment>().swap(inner);
    if (normalized.capacity() > kScratchKeep * 16) std::string().swap(normalized);
    if (m.truncation) {
        // Room is kept for post-processor tokens only when they will be added. Example: max_length
        // 512 with 2 added tokens keeps 510 ids. When added is at least max_length, the limit is
        // 0.
        std::size_t added = add_special_tokens && m.post_processor ? m.post_processor->added_count() : 0;
        std::size_t limit = m.truncation->max_length > added ? m.truncation->max_length - added : 0;
        if (ids.size() - first > limit) {
            auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
            // Keeping the end means erasing from this call's first id forward.
            if (m.truncation->keep_end)
                ids.erase(begin, ids.end() - static_cast<std::ptrdiff_t>(limit));
            else
                ids.resize(first + limit);
        }
    }
    if ((add_special_tokens && m.post_processor) || m.padding) {
        // Post-processing and padding work on a copy of only this call's ids; the result then
        // replaces them in place.
        std::vector<std::uint32_t> tail(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
        if (add_special_tokens && m.post_processor) m.post_processor->process(tail);
        if (m.padding) {
            // The target is the fixed length, or else the tail's own size, rounded up to
            // multiple_of. Example: a tail of 10 with multiple_of 8 gives 16, so six pad ids are
            // added. A tail already longer than the target is not cut.
            std::size_t target = m.padding->fixed_length.value_or(tail.size());
            if (m.padding->multiple_of > 0 && target % m.padding->multiple_of != 0)
                target += m.padding->multiple_of - target % m.padding->multiple_of;
            if (tail.size() < target)
                tail.insert(m.padding->pad_left ? tail.begin() : tail.end(), target - tail.size(), m.padding->pad_id);
        }
        ids.resize(first);
        ids.insert(ids.end(), tail.begin(), tail.end());
    }
    return {};
}

namespace {

void decode_tokens(const Tokenizer::Impl& m, std::span<const std::uint32_t> ids, bool skip_special_tokens,
                   std::vector<std::string>& tokens, std::string& out) {
    tokens.clear();
    out.clear();
    for (std::uint32_t id : ids) {
        // Added tokens are looked up before the model vocabulary, so an id present in both decodes
        // to the added text. Ids found in neither are dropped.
        if (const AddedToken* t = m.added_token(id)) {
            if (skip_special_tokens && t->special) continue;
            tokens.emplace_back(*m.token_text(id));
        } else if (auto s = m.model->vocab().token(id)) {
            tokens.emplace_back(*s);
        }
    }
    // Without a decoder, tokens are joined with single spaces.
    if (!m.decoder) {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i) out.push_back(' ');
            out += tokens[i];
        }
        return;
    }
    // decode_chain rewrites tokens in place, and the results are joined with no separator.
    m.decoder->decode_chain(tokens);
    for (const auto& t : tokens) out += t;
}

}  // namespace

TokenizerResult<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    // decode uses fresh local buffers, so it holds no per-thread state.
    tokens.reserve(ids.size());
    std::string out;
    decode_tokens(*impl_, ids, skip_special_tokens, tokens, out);
    return out;
}

TokenizerResult<void> Tokenizer::decode_into(std::span<const std::uint32_t> ids, bool skip_special_tokens,
                                             std::string& out) const {
    // decode_tokens clears out, so its old content is replaced while its capacity is kept.
    thread_local std::vector<std::string> tokens;
    decode_tokens(*impl_, ids, skip_special_tokens, tokens, out);
    return {};
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    // An added token's content wins over a model vocabulary entry with the same text.
    if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end()) return it->second;
    return impl_->model->vocab().find(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
    if (auto s = impl_->token_text(id)) return std::string(*s);
    return std::nullopt;
}

std::size_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

// Only added tokens can be special; model vocabulary ids always give false.
bool Tokenizer::is_special(std::uint32_t id) const {
    const AddedToken* t = impl_->added_token(id);
    return t != nullptr && t->special;
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const { return impl_->added; }

Tokenizer::TokenSpelling Tokenizer::token_spelling() const { return impl_->spelling; }

}  // namespace corvane::text
