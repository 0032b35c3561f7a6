// Normalizers of tokenizer.json.
#include <optional>

#include <utf8proc.h>

#include "base/try.hpp"
#include "text/tokenizer/components.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/precompiled.hpp"
#include "text/tokenizer/regex.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {
using json_util::flag;
using json_util::str;

class UnicodeNormalizer final : public Normalizer {
  public:
    // make_normalizer builds one of these for each of the NFC, NFD, NFKC and NFKD types.
    explicit UnicodeNormalizer(unicode::Form form) : form_(form) {}
    void normalize(std::string& text) const override { unicode::normalize(text, form_); }

  private:
    unicode::Form form_;
};

class LowercaseNormalizer final : public Normalizer {
  public:
    void normalize(std::string& text) const override { text = unicode::to_lower(text); }
};

// Trims whitespace code points from either end by decoding UTF-8, so a multi-byte whitespace
// character goes as a whole, then keeps the middle with one substr; all-whitespace text becomes
// empty because the left loop moves begin up to end and the right loop never runs.
void strip_whitespace(std::string& text, bool left, bool right) {
    std::size_t begin = 0, end = text.size();
    if (left) {
        while (begin < end) {
            char32_t c;
            std::size_t n = unicode::decode(text, begin, c);
            if (!unicode::is_whitespace(c)) break;
            begin += n;
        }
    }
    if (right) {
        while (end > begin) {
            std::size_t j = end - 1;
            while (j > begin && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
            char32_t c;
            unicode::decode(text, j, c);
            if (!unicode::is_whitespace(c)) break;
            end = j;
        }
    }
    text = text.substr(begin, end - begin);
}

class StripNormalizer final : public Normalizer {
  public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& text) const override { strip_whitespace(text, left_, right_); }

  private:
    bool left_, right_;
};

// Kept characters are copied as their original bytes, not re-encoded, into a new string that is
// then swapped in.
template <typename Pred>
void remove_chars(std::string& text, Pred&& pred) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        std::size_t n = unicode::decode(text, i, c);
        if (!pred(c)) out.append(text, i, n);
        i += n;
    }
    text.swap(out);
}

class StripAccentsNormalizer final : public Normalizer {
  public:
    // No NFD pass runs first, unlike BertNormalizer's accent stripping; only the code points
    // is_combining_mark accepts are dropped.
    void normalize(std::string& text) const override { remove_chars(text, unicode::is_combining_mark); }
};

class ReplaceNormalizer final : public Normalizer {
  public:
    ReplaceNormalizer(Regex pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string& text) const override { text = pattern_.replace_all(text, content_); }

  private:
    Regex pattern_;
    std::string content_;
};

class PrependNormalizer final : public Normalizer {
  public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& text) const override {
        // Empty text gets no prefix.
        if (!text.empty()) text.insert(0, prefix_);
    }

  private:
    std::string prefix_;
};

class BertNormalizer final : public Normalizer {
  public:
    BertNormalizer(bool clean_text, bool chinese, bool strip_accents, bool lowercase)
        : clean_text_(clean_text), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {}
    // Steps run in a fixed order: cleaning and CJK spacing, then accent stripping, then
    // lowercasing, so lowercasing sees already stripped text.
    void normalize(std::string& text) const override {
        if (clean_text_ || chinese_) {
            std::string out;
            out.reserve(text.size());
            for (std::size_t i = 0; i < text.size();) {
                char32_t c;
                std::size_t n = unicode::decode(text, i, c);
                // The index advances before the checks, so each continue below still moves past
                // the character.
                i += n;
                if (clean_text_) {
                    if (c == 0 || c == 0xFFFD || unicode::is_bert_control(c)) continue;
                    // Tab, newline, carriage return, space and non-ASCII Zs characters each become
                    // one ASCII space, so "a\tb" becomes "a b".
                    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || (c > 0x7F && utf8proc_is_space(c))) {
                        out.push_back(' ');
                        continue;
                    }
                }
                // A CJK character X becomes " X ", so two in a row leave two spaces between them.
                if (chinese_ && unicode::is_cjk(c)) {
                    out.push_back(' ');
                    unicode::append_utf8(out, c);
                    out.push_back(' ');
                    continue;
                }
                unicode::append_utf8(out, c);
            }
            text.swap(out);
        }
        if (strip_accents_) {
            // Decomposing first splits accented letters into a base letter plus nonspacing marks,
            // which remove_chars then drops.
            unicode::normalize(text, unicode::Form::Nfd);
            remove_chars(text, unicode::is_nonspacing_mark);
        }
        if (lowercase_) text = unicode::to_lower(text);
    }

  private:
    static bool utf8proc_is_space(char32_t c) {
        // Matches only the Unicode general category Zs (space separators).
        return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
    }
    bool clean_text_, chinese_, strip_accents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
  public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    void normalize(std::string& text) const override {
        // Each part works on the output of the one before it.
        for (const auto& p : parts_) p->normalize(text);
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

}  // namespace

// An object with a string "String" becomes a literal pattern, checked before "Regex", which is
// compiled; any other shape, including the null passed when "pattern" is missing, yields an error
// that shows the JSON.
Expected<Regex> make_pattern(const nlohmann::json& pattern) {
    if (pattern.is_object()) {
        if (auto it = pattern.find("String"); it != pattern.end() && it->is_string())
            return Regex::literal(it->get<std::string>());
        if (auto it = pattern.find("Regex"); it != pattern.end() && it->is_string())
            return Regex::compile(it->get<std::string>());
    }
    return std::unexpected("unsupported pattern " + pattern.dump());
}

Expected<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& j) {
    using Ptr = std::unique_ptr<Normalizer>;
    // A null entry gives an empty pointer, meaning no normalizer.
    if (j.is_null()) return Ptr{};
    std::string type = str(j, "type");
    if (type == "NFC") return Ptr(new UnicodeNormalizer(unicode::Form::Nfc));
    if (type == "NFD") return Ptr(new UnicodeNormalizer(unicode::Form::Nfd));
    if (type == "NFKC") return Ptr(new UnicodeNormalizer(unicode::Form::Nfkc));
    if (type == "NFKD") return Ptr(new UnicodeNormalizer(unicode::Form::Nfkd));
    if (type == "Lowercase") return Ptr(new LowercaseNormalizer());
    // Both sides are stripped unless a flag turns them off.
    if (type == "Strip") return Ptr(new StripNormalizer(flag(j, "strip_left", true), flag(j, "strip_right", true)));
    if (type == "StripAccents") return Ptr(new StripAccentsNormalizer());
    if (type == "Prepend") return Ptr(new PrependNormalizer(str(j, "prepend")));
    if (type == "Replace") {
        auto pattern = CORVANE_TRY(make_pattern(j.value("pattern", nlohmann::json())));
        return Ptr(new ReplaceNormalizer(std::move(pattern), str(j, "content")));
    }
    if (type == "BertNormalizer") {
        bool lowercase = flag(j, "lowercase", true);
        // strip_accents defaults to the lowercase value, so {"lowercase": false} turns both off,
        // while an explicit strip_accents still wins.
        bool strip = flag(j, "strip_accents", lowercase);
        return Ptr(
            new BertNormalizer(flag(j, "clean_text", true), flag(j, "handle_chinese_chars", true), strip, lowercase));
    }
    if (type == "Precompiled") return CORVANE_TRY(make_precompiled_normalizer(str(j, "precompiled_charsmap")));
    if (type == "Sequence") {
        // Each item is built by a recursive call; the first failure is returned through
        // CORVANE_TRY.
        auto parts = CORVANE_TRY(json_util::make_parts<Normalizer>(
            j, "normalizers", [](const nlohmann::json& item) { return make_normalizer(item); }));
        return Ptr(new SequenceNormalizer(std::move(parts)));
    }
    // Names the type, or the whole JSON when no type was read.
    return std::unexpected("unsupported normalizer type " + (type.empty() ? j.dump() : type));
}

}  // namespace corvane::text
