// Decoders of tokenizer.json.
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/components.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/regex.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {
using json_util::flag;
using json_util::str;

// Turns every token's characters back into bytes through the byte-level alphabet and joins all
// tokens into one byte string, so the chain ends with a single entry built by from_utf8_lossy. A
// token with any character the alphabet does not map is copied as its own UTF-8 text instead.
class ByteLevelDecoder final : public Decoder {
  public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        const auto& alphabet = ByteLevelAlphabet::get();
        std::string bytes;
        for (const std::string& t : tokens) {
            // mark lets a token that fails partway drop the bytes its earlier characters pushed.
            // For "a✓", ✓ is U+2713, past 0x144, so char_to_byte gives -1, any byte pushed for "a"
            // is removed, and "a✓" is appended whole.
            std::size_t mark = bytes.size();
            bool mapped = true;
            for (std::size_t i = 0; i < t.size();) {
                char32_t c;
                i += unicode::decode(t, i, c);
                int b = alphabet.char_to_byte(c);
                if (b < 0) {
                    mapped = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
            }
            if (!mapped) {
                bytes.resize(mark);
                bytes += t;
            }
        }
        tokens.assign(1, unicode::from_utf8_lossy(bytes));
    }
};

enum class PrependScheme { Always, First, Never };

// Every occurrence of the replacement string becomes a space, except in the first token when
// prepend is set, where each occurrence is dropped. With "▁" and prepend, ["▁Hello", "▁world"]
// gives ["Hello", " world"]. An empty replacement leaves tokens unchanged.
class MetaspaceDecoder final : public Decoder {
  public:
    MetaspaceDecoder(std::string replacement, bool prepend) : replacement_(std::move(replacement)), prepend_(prepend) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            std::string_view t(tokens[i]);
            for (std::size_t pos = 0; pos < t.size();) {
                if (!replacement_.empty() && t.substr(pos).starts_with(replacement_)) {
                    if (!(i == 0 && prepend_)) out.push_back(' ');
                    pos += replacement_.size();
                } else {
                    out.push_back(t[pos++]);
                }
            }
            tokens[i].swap(out);
        }
    }

  private:
    std::string replacement_;
    bool prepend_;
};

// Replaces every occurrence of `from` (non-empty) in s with `to`.
void replace_substring(std::string& s, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position without advancing `last`, so the loop would
    // never end.
    if (from.empty()) return;
    std::size_t pos = s.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    std::size_t last = 0;
    // The search resumes after the previous match, so inserted text is never rescanned and
    // overlaps are taken left to right: "aaa" with "aa" -> "b" gives "ba".
    for (; pos != std::string::npos; pos = s.find(from, last)) {
        out.append(s, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    out.append(s, last);
    s.swap(out);
}

void word_piece_cleanup(std::string& s) {
    static const std::pair<std::string_view, std::string_view> rules[] = {
        {" .", "."},   {" ?", "?"},           {" !", "!"},   {" ,", ","},     {" ' ", "'"},   {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
    for (const auto& [from, to] : rules) replace_substring(s, from, to);
}

// The first token is kept as it is. A later token that starts with the prefix loses it so it joins
// the previous one, and any other token gets a leading space: ["un", "##aff", "able"] gives ["un",
// "aff", " able"]. Cleanup works inside one token, so " ." only matches where a token itself has
// gained that space.
class WordPieceDecoder final : public Decoder {
  public:
    WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            if (i != 0) {
                if (std::string_view(t).starts_with(prefix_))
                    t.erase(0, prefix_.size());
                else
                    t.insert(0, 1, ' ');
            }
            if (cleanup_) word_piece_cleanup(t);
        }
    }

  private:
    std::string prefix_;
    bool cleanup_;
};

// The suffix ends a word: it becomes a space in each token but the last, where it is removed, so
// no trailing space remains. ["lo</w>", "world</w>"] gives ["lo ", "world"].
class BpeDecoder final : public Decoder {
  public:
    explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            replace_substring(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
        }
    }

  private:
    std::string suffix_;
};

// "<0xNN>" tokens become bytes; a run of them that is not UTF-8 gives one U+FFFD per byte.
class ByteFallbackDecoder final : public Decoder {
  public:
    // In place: a run of byte tokens gives at most as many entries as it had.
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::size_t w = 0;
        std::string bytes;
        std::size_t count = 0;
        auto flush = [&] {
            if (count == 0) return;
            if (unicode::is_valid_utf8(bytes)) {
                tokens[w++].assign(bytes);
            } else {
                for (std::size_t k = 0; k < count; ++k) tokens[w++].assign("\xEF\xBF\xBD");
            }
            bytes.clear();
            count = 0;
        };
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            int b = parse_byte_token(tokens[i]);
            if (b >= 0) {
                bytes.push_back(static_cast<char>(b));
                ++count;
            } else {
                flush();
                // The swap moves the plain token into the freed slot. The old string now at i is
                // either overwritten by a later flush or dropped by the final resize.
                if (w != i) tokens[w].swap(tokens[i]);
                ++w;
            }
        }
        // A run of byte tokens at the end is still pending and must be written before the slots
        // past w are cut off.
        flush();
        tokens.resize(w);
    }
};

class FuseDecoder final : public Decoder {
  public:
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::string all;
        for (const auto& t : tokens) all += t;
        tokens.assign(1, std::move(all));
    }
};

// In each token, removes up to `start` leading and up to `stop` trailing copies of one character.
// With ' ', start 1, stop 2, the token "  ab  " keeps " ab".
class StripDecoder final : public Decoder {
  public:
    StripDecoder(char32_t content, std::size_t start, std::size_t stop)
        : content_(content), start_(start), stop_(stop) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::string& t : tokens) {
            std::size_t begin = 0;
            for (std::size_t k = 0; k < start_ && begin < t.size(); ++k) {
                char32_t c;
                std::size_t n = unicode::decode(t, begin, c);
                if (c != content_) break;
                begin += n;
            }
            std::size_t end = t.size();
            // The end > begin bound stops the trailing pass from reaching characters the leading
            // pass already removed.
            for (std::size_t k = 0; k < stop_ && end > begin; ++k) {
                std::size_t j = end - 1;
                while (j > begin && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) --j;
                char32_t c;
                unicode::decode(t, j, c);
                if (c != content_) break;
                end = j;
            }
            t = t.substr(begin, end - begin);
        }
    }

  private:
    char32_t content_;
    std::size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
  public:
    ReplaceDecoder(Regex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        for (std::string& t : tokens) t = pattern_.replace_all(t, content_);
    }

  private:
    Regex pattern_;
    std::string content_;
};

// A token equal to the one before it in the input is skipped, pads are removed, and with cleanup
// the delimiter becomes a space. Entries left empty are dropped: ["l", "l", "<pad>", "l"] gives
// ["l", "l"], since the pad separates the repeats.
class CtcDecoder final : public Decoder {
  public:
    CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
        : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            // The comparison uses the input token, not the cleaned one, because out is a separate
            // vector.
            if (i > 0 && tokens[i] == tokens[i - 1]) continue;
            std::string t = tokens[i];
            replace_substring(t, pad_, "");
            if (cleanup_) {
                word_piece_cleanup(t);
                replace_substring(t, delimiter_, " ");
            }
            if (!t.empty()) out.push_back(std::move(t));
        }
        tokens.swap(out);
    }

  private:
    std::string pad_, delimiter_;
    bool cleanup_;
};

class SequenceDecoder final : public Decoder {
  public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
    void decode_chain(std::vector<std::string>& tokens) const override {
        // Each part works on the output of the one before it, in list order.
        for (const auto& p : parts_) p->decode_chain(tokens);
    }

  private:
    std::vector<std::unique_ptr<Decoder>> parts_;
};

// A missing key or a value that is not an unsigned integer gives 0, so Strip removes nothing at
// that end.
std::size_t count(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
}

}  // namespace

// Accepts exactly six characters, "<0x", two hex digits of either case, then ">", giving 0 to 255:
// "<0x0A>" gives 10 and "<0xG1>" gives -1.
int parse_byte_token(std::string_view t) {
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return -1;
    int v = 0;
    for (char c : t.substr(3, 2)) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= c - '0';
        else if (c >= 'A' && c <= 'F')
            v |= c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v |= c - 'a' + 10;
        else
            return -1;
    }
    return v;
}

Expected<std::unique_ptr<Decoder>> make_decoder(const nlohmann::json& j) {
    using Ptr = std::unique_ptr<Decoder>;
    if (j.is_null()) return Ptr{};
    std::string type = str(j, "type");
    if (type == "ByteLevel") return Ptr(new ByteLevelDecoder());
    if (type == "Metaspace") {
        // A string prepend_scheme wins, and any value but "never" means prepend. Otherwise
        // add_prefix_space decides, and it defaults to true.
        bool prepend = true;
        if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string())
            prepend = it->get<std::string>() != "never";
        else
            prepend = flag(j, "add_prefix_space", true);
        return Ptr(new MetaspaceDecoder(str(j, "replacement", str(j, "str_rep", "\xE2\x96\x81")), prepend));
    }
    if (type == "WordPiece") return Ptr(new WordPieceDecoder(str(j, "prefix", "##"), flag(j, "cleanup", true)));
    if (type == "BPEDecoder") return Ptr(new BpeDecoder(str(j, "suffix", "</w>")));
    if (type == "ByteFallback") return Ptr(new ByteFallbackDecoder());
    if (type == "Fuse") return Ptr(new FuseDecoder());
    if (type == "Strip") {
        std::string content = str(j, "content", " ");
        char32_t c = ' ';
        // Only the first character of content is used; empty content keeps the space.
        if (!content.empty()) unicode::decode(content, 0, c);
        return Ptr(new StripDecoder(c, count(j, "start"), count(j, "stop")));
    }
    if (type == "Replace") {
        // A missing pattern passes null JSON to make_pattern, and the error it returns comes back
        // from here.
        auto pattern = CORVANE_TRY(make_pattern(j.value("pattern", nlohmann::json())));
        return Ptr(new ReplaceDecoder(std::move(pattern), str(j, "content")));
    }
    if (type == "CTC")
        return Ptr(new CtcDecoder(str(j, "pad_token", "<pad>"), str(j, "word_delimiter_token", "|"),
                                  flag(j, "cleanup", true)));
    if (type == "Sequence") {
        // Items that build a null pointer are left out. A missing or non-array "decoders" gives a
        // sequence that changes nothing.
        auto parts = CORVANE_TRY(json_util::make_parts<Decoder>(
            j, "decoders", [](const nlohmann::json& item) { return make_decoder(item); }));
        return Ptr(new SequenceDecoder(std::move(parts)));
    }
    // When "type" is missing or is not a string, the message shows the whole object instead.
    return std::unexpected("unsupported decoder type " + (type.empty() ? j.dump() : type));
}

}  // namespace corvane::text
