#include "text/tokenizer/token_table.hpp"

#include "text/tokenizer/components.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

std::vector<std::optional<std::string>> build_token_text_table(const ModelTokenizer& tokenizer) {
    std::size_t size = std::max<std::size_t>(tokenizer.tokenizer().vocab_size(), 1);
    std::vector<std::optional<std::string>> table(size);
    for (std::uint32_t id = 0; id < size; ++id) {
        auto text = tokenizer.decode(std::span<const std::uint32_t>(&id, 1));
        if (text) table[id] = std::move(*text);
    }
    return table;
}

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
                if (b < 0) return std::string(token);
                out.push_back(static_cast<char>(b));
            }
            return out;
        }
        case Tokenizer::TokenSpelling::SentencePiece: {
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
    table.bytes.resize(size);
    table.special.assign(size, false);
    table.eos_token_id = eos_token_id;
    auto spelling = tokenizer.token_spelling();
    std::vector<bool> added(size, false);
    for (const AddedToken& t : tokenizer.added_tokens()) {
        added[t.id] = true;
        if (t.special) {
            table.special[t.id] = true;
            table.bytes[t.id] = kSpecialTokenMark + t.content;
        } else if (auto text = tokenizer.id_to_token(t.id)) {
            table.bytes[t.id] = model_token_bytes(*text, spelling);  // the decoder spells added tokens too
        }
    }
    for (std::uint32_t id = 0; id < size; ++id) {
        if (added[id]) continue;
        if (auto token = tokenizer.id_to_token(id)) table.bytes[id] = model_token_bytes(*token, spelling);
    }
    return table;
}

TokenByteTable decoded_token_byte_table(const std::vector<std::optional<std::string>>& texts,
                                        std::optional<std::uint32_t> eos_token_id) {
    TokenByteTable table;
    table.bytes.resize(texts.size());
    table.special.assign(texts.size(), false);
    table.eos_token_id = eos_token_id;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i]) table.bytes[i] = *texts[i];
    if (eos_token_id && *eos_token_id < texts.size()) {
        table.bytes[*eos_token_id] = std::string(1, kSpecialTokenMark) + "<eos>";
        table.special[*eos_token_id] = true;
    }
    return table;
}

}  // namespace corvane::text
