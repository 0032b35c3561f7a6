// Pre-tokenizers of tokenizer.json.
#include "base/try.hpp"
#include "text/tokenizer/components.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/regex.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

// Printable bytes map to the code point of the same value; the other 68 bytes map, in byte order,
// to consecutive code points from 256, so byte 0 maps to 256 and byte 32, the 33rd of them, to
// 288. char_to_byte_ starts at -1 so code points outside the alphabet read as -1, and byte_to_utf8
// holds each code point's UTF-8 form.
ByteLevelAlphabet::ByteLevelAlphabet() {
    for (auto& v : char_to_byte_) v = -1;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
        byte_to_char[b] = c;
        char_to_byte_[c] = static_cast<short>(b);
        unicode::append_utf8(byte_to_utf8[b], c);
    }
}

const ByteLevelAlphabet& ByteLevelAlphabet::get() {
    // Built once, on the first call.
    static const ByteLevelAlphabet alphabet;
    return alphabet;
}

namespace {
using json_util::flag;
using json_util::str;

// Alternatives in order: contraction suffixes, letter runs, number runs and runs of other
// non-space characters (each with an optional leading space), whitespace not followed by a
// non-space, then any other whitespace.
constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
  public:
    ByteLevelPreTokenizer(bool add_prefix_space, std::optional<Regex> regex)
        : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
    // Three steps in order: optional leading space, regex split, then byte-to-alphabet mapping, so
    // the split sees the raw bytes.
    void pre_tokenize(PieceList& pieces) const override {
        if (add_prefix_space_) {
            for (Piece& p : pieces)
                if (p.text.empty() || p.text[0] != ' ') p.text.insert(0, 1, ' ');
        }
        if (regex_) {
            // Isolated keeps both the matches and the text between them, so no byte is lost.
            split_pieces(pieces, SplitBehavior::Isolated, false, [&](std::string_view text, SpanBuilder& b) {
                regex_->for_each_match(text, [&](std::size_t s, std::size_t e) { b.match(s, e); });
            });
        }
        const auto& alphabet = ByteLevelAlphabet::get();
        // The buffer is reused across calls; the swap leaves the piece's old string in it, so both
        // strings keep their capacity.
        thread_local std::string mapped;
        for (Piece& p : pieces) {
            mapped.clear();
            // Each byte, not each code point, is mapped, so a two-byte UTF-8 character becomes two
            // alphabet characters.
            for (char ch : p.text) mapped += alphabet.byte_to_utf8[static_cast<unsigned char>(ch)];
            p.text.swap(mapped);
        }
    }

  private:
    bool add_prefix_space_;
    std::optional<Regex> regex_;
};

class SplitPreTokenizer final : public PreTokenizer {
  public:
    SplitPreTokenizer(Regex pattern, SplitBehavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void pre_tokenize(PieceList& pieces) const override {
        split_pieces(pieces, behavior_, invert_, [&](std::string_view text, SpanBuilder& b) {
            pattern_.for_each_match(text, [&](std::size_t s, std::size_t e) { b.match(s, e); });
        });
    }

  private:
    Regex pattern_;
    SplitBehavior behavior_;
    bool invert_;
};

enum class PrependScheme { Always, First, Never };

class MetaspacePreTokenizer final : public PreTokenizer {
  public:
    MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
    void pre_tokenize(PieceList& pieces) const override {
        thread_local std::string out;
        for (Piece& p : pieces) {
            out.clear();
            // First adds the replacement only to a piece that starts the input.
            bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_start);
            // A piece that already starts with a space or the replacement gets nothing extra,
            // because its start already becomes or is the replacement.
            if (prepend && !p.text.starts_with(' ') && !p.text.starts_with(replacement_)) out += replacement_;
            for (char ch : p.text) {
                // Comparing single bytes is enough, because an ASCII space never occurs inside a
                // multi-byte UTF-8 sequence.
                if (ch == ' ')
                    out += replacement_;
                else
                    out.push_back(ch);
            }
            p.text.swap(out);
        }
        if (split_) {
            // Each replacement joins the text after it, so with replacement R, "RaRb" becomes "Ra"
            // and "Rb".
            split_pieces(pieces, SplitBehavior::MergedWithNext, false, [&](std::string_view text, SpanBuilder& b) {
                // The search resumes after each match, so occurrences never overlap.
                for (std::size_t pos = text.find(replacement_); pos != std::string_view::npos;
                     pos = text.find(replacement_, pos + replacement_.size()))
                    b.match(pos, pos + replacement_.size());
            });
        }
    }

  private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

// Keeps runs of word characters and runs of other non-space characters.
class WhitespacePreTokenizer final : public PreTokenizer {
  public:
    void pre_tokenize(PieceList& pieces) const override {
        // Runs are reported as matches and then inverted, so the whitespace between them is what
        // Removed drops; "ab, c" gives "ab", ",", "c" if is_word_char accepts letters and not the
        // comma.
        split_pieces(pieces, SplitBehavior::Removed, true, [](std::string_view text, SpanBuilder& b) {
            std::size_t i = 0;
            while (i < text.size()) {
                char32_t c;
                std::size_t n = unicode::decode(text, i, c);
                if (unicode::is_whitespace(c)) {
                    i += n;
                    continue;
                }
                bool word = unicode::is_word_char(c);
                std::size_t start = i;
                i += n;
                // A run ends at whitespace or where the character switches between word and
                // non-word.
                while (i < text.size()) {
                    n = unicode::decode(text, i, c);
                    if (unicode::is_whitespace(c) || unicode::is_word_char(c) != word) break;
                    i += n;
                }
                b.match(start, i);
            }
        });
    }
};

class CharPredicatePreTokenizer final : public PreTokenizer {
  public:
    using Pred = bool (*)(char32_t);
    CharPredicatePreTokenizer(Pred pred, SplitBehavior behavior) : pred_(pred), behavior_(behavior) {}
    // Each character the predicate accepts is a one-character match.
    void pre_tokenize(PieceList& pieces) const override { split_pieces_on_chars(pieces, behavior_, pred_); }

  private:
    Pred pred_;
    SplitBehavior behavior_;
};

class BertPreTokenizer final : public PreTokenizer {
  public:
    void pre_tokenize(PieceList& pieces) const override {
        // The second split works on the pieces the first one made.
        split_pieces_on_chars(pieces, SplitBehavior::Removed, unicode::is_whitespace);
        split_pieces_on_chars(pieces, SplitBehavior::Isolated, unicode::is_punctuation);
    }
};

class CharDelimiterPreTokenizer final : public PreTokenizer {
  public:
    explicit CharDelimiterPreTokenizer(char32_t delimiter) : delimiter_(delimiter) {}
    void pre_tokenize(PieceList& pieces) const override {
        split_pieces_on_chars(pieces, SplitBehavior::Removed, [this](char32_t c) { return c == delimiter_; });
    }

  private:
    char32_t delimiter_;
};

class SequencePreTokenizer final : public PreTokenizer {
  public:
    explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    void pre_tokenize(PieceList& pieces) const override {
        for (const auto& p : parts_) p->pre_tokenize(pieces);
    }

  private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// An explicit prepend_scheme string wins; otherwise the add_prefix_space flag, true by default,
// picks Always or Never.
Expected<PrependScheme> prepend_scheme(const nlohmann::json& j) {
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
        std::string s = it->get<std::string>();
        if (s == "always") return PrependScheme::Always;
        if (s == "first") return PrependScheme::First;
        if (s == "never") return PrependScheme::Never;
        return std::unexpected("unsupported Metaspace prepend_scheme " + s);
    }
    return flag(j, "add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
}

}  // namespace

Expected<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& j) {
    using Ptr = std::unique_ptr<PreTokenizer>;
    if (j.is_null()) return Ptr{};
    std::string type = str(j, "type");
    if (type == "ByteLevel") {
        std::optional<Regex> regex;
        if (flag(j, "use_regex", true)) {
            // Compiled anew for each ByteLevel pre-tokenizer that is built; use_regex defaults to
            // true.
            regex = CORVANE_TRY(Regex::compile(kGpt2Pattern));
        }
        return Ptr(new ByteLevelPreTokenizer(flag(j, "add_prefix_space", true), std::move(regex)));
    }
    if (type == "Split") {
        auto pattern = CORVANE_TRY(make_pattern(j.value("pattern", nlohmann::json())));
        auto behavior = CORVANE_TRY(parse_split_behavior(str(j, "behavior")));
        return Ptr(new SplitPreTokenizer(std::move(pattern), behavior, flag(j, "invert", false)));
    }
    if (type == "Metaspace") {
        auto scheme = CORVANE_TRY(prepend_scheme(j));
        // The replacement comes from "replacement", then "str_rep", then the built-in default.
        return Ptr(new MetaspacePreTokenizer(str(j, "replacement", str(j, "str_rep", "\xE2\x96\x81")), scheme,
                                             flag(j, "split", true)));
    }
    if (type == "Whitespace") return Ptr(new WhitespacePreTokenizer());
    if (type == "WhitespaceSplit")
        return Ptr(new CharPredicatePreTokenizer(unicode::is_whitespace, SplitBehavior::Removed));
    if (type == "BertPreTokenizer") return Ptr(new BertPreTokenizer());
    if (type == "Digits") {
        bool individual = flag(j, "individual_digits", false);
        // Without individual_digits, adjacent digits stay together, so "a12b" gives "a", "12",
        // "b".
        return Ptr(new CharPredicatePreTokenizer(unicode::is_numeric,
                                                 individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous));
    }
    if (type == "Punctuation") {
        // behavior defaults to Isolated.
        auto behavior = CORVANE_TRY(parse_split_behavior(str(j, "behavior", "Isolated")));
        return Ptr(new CharPredicatePreTokenizer(unicode::is_punctuation, behavior));
    }
    if (type == "CharDelimiterSplit") {
        std::string d = str(j, "delimiter");
        if (d.empty()) return std::unexpected(std::string("CharDelimiterSplit needs a delimiter"));
        char32_t c;
        // Only the first code point of the delimiter string is used.
        unicode::decode(d, 0, c);
        return Ptr(new CharDelimiterPreTokenizer(c));
    }
    if (type == "Sequence") {
        auto parts = CORVANE_TRY(json_util::make_parts<PreTokenizer>(
            j, "pretokenizers", [](const nlohmann::json& item) { return make_pre_tokenizer(item); }));
        return Ptr(new SequencePreTokenizer(std::move(parts)));
    }
    return std::unexpected("unsupported pre-tokenizer type " + (type.empty() ? j.dump() : type));
}

}  // namespace corvane::text
