/*
 * Turns every vocabulary id into the raw bytes it stands for. build_token_byte_table first goes
 * through the tokenizer's added tokens: special ones keep their content text, and the others pass
 * through the same spelling conversion as model tokens. Every other id is then filled from
 * id_to_token. model_token_bytes picks the conversion from the tokenizer's TokenSpelling. The
 * ModelTokenizer overload passes the model's first end-of-sequence id, if there is one.
 */
#include "text/tokenizer/token_table.hpp"

#include "text/tokenizer/components.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {

std::string model_token_bytes(std::string_view token, Tokenizer::TokenSpelling spelling) {
    switch (spelling) {
        case Tokenizer::TokenSpelling::ByteLevel: {
            const auto& alphabet = ByteLevelAlphabet::get();
            std::string out;
            for (std::size_t i = 0; i < token.size();) {
                char32_t c;
                i += unicode::decode(token, i, c);
                int b = alphabet.char_to_byte(c);
                // A character outside the byte-level alphabet means the token is not spelled
                // byte-level, so the whole token is kept as text instead of being half converted.
                if (b < 0) return std::string(token);
                out.push_back(static_cast<char>(b));
            }
            return out;
        }
        case Tokenizer::TokenSpelling::SentencePiece: {
            // When parse_byte_token returns a non-negative value, the token is that single byte.
            // Otherwise each three-byte "▁" becomes a space, so "▁the" gives " the".
            if (int b = parse_byte_token(token); b >= 0) return std::string(1, static_cast<char>(b));
            std::string out;
            for (std::size_t i = 0; i < token.size();) {
                if (token.substr(i).starts_with("\xE2\x96\x81")) {
                    out.push_back(' ');
                    i += 3;
                } else {
                    out.push_back(token[i++]);
                }
            }
            return out;
        }
        case Tokenizer::TokenSpelling::WordPiece:
            // Continuation tokens lose their "##" prefix, so "##ing" gives "ing". Other tokens
            // keep their text.
            if (token.starts_with("##")) return std::string(token.substr(2));
            return std::string(token);
        case Tokenizer::TokenSpelling::Plain: break;
    }
    return std::string(token);
}

}  // namespace

TokenByteTable build_token_byte_table(const Tokenizer& tokenizer, std::optional<std::uint32_t> eos_token_id) {
    TokenByteTable table;
    std::size_t size = tokenizer.vocab_size();
    table.tokens.resize(size);
    table.eos_token_id = eos_token_id;
    auto spelling = tokenizer.token_spelling();
    // Marks the ids filled from added tokens, so the vocabulary pass below leaves them alone.
    std::vector<bool> added(size, false);
    for (const AddedToken& t : tokenizer.added_tokens()) {
        // The index is in range because vocab_size is raised to cover every added id plus one.
        added[t.id] = true;
        if (t.special) {
            table.tokens[t.id] = {t.content, true};
        } else if (auto text = tokenizer.id_to_token(t.id)) {
            // id_to_token returns the decoder's text for the token, which is the normalised
            // content for normalised tokens; that text then gets the same spelling conversion as
            // model tokens.
            table.tokens[t.id].bytes = model_token_bytes(*text, spelling);  // the decoder spells added tokens too
        }
    }
    for (std::uint32_t id = 0; id < size; ++id) {
        if (added[id]) continue;
        // An id with no token text keeps empty bytes and special set to false.
        if (auto token = tokenizer.id_to_token(id)) table.tokens[id].bytes = model_token_bytes(*token, spelling);
    }
    return table;
}

TokenByteTable build_token_byte_table(const ModelTokenizer& tokenizer) {
    // Only the first end-of-sequence id is kept. An empty list gives no eos id.
    auto eos = tokenizer.eos_token_ids();
    return build_token_byte_table(tokenizer.tokenizer(),
                                  eos.empty() ? std::nullopt : std::optional<std::uint32_t>(eos.front()));
}

}  // namespace corvane::text
