// SentencePiece's compiled normalisation map: a double-array trie from UTF-8 sequences to
// offsets of replacement strings. Text is rewritten grapheme by grapheme (short graphemes whole,
// otherwise character by character), each chunk by the first trie entry that is a prefix of it.
#include "text/tokenizer/precompiled.hpp"

#include <cstring>
#include <optional>

#include <utf8proc.h>

#include "base/try.hpp"
#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {

// Four bits of data per two characters example: "QQ==" gives 16 then 16, buffer 1040 with 12 bits,
// one byte (1040 >> 4) & 0xFF = 65, and the last 4 bits are dropped. Bits that shift out of the
// top of the buffer do not matter, since only the low byte is read.
Expected<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Padding and line breaks are skipped wherever they appear; any other non-alphabet
        // character is an error.
        if (c == '=' || c == '\n' || c == '\r') continue;
        int v = value(c);
        if (v < 0) return std::unexpected(std::string("precompiled_charsmap is not base64"));
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

class PrecompiledNormalizer final : public Normalizer {
  public:
    // units_ holds the trie words and normalized_ the replacement strings, each ended by a NUL.
    PrecompiledNormalizer(std::vector<std::uint32_t> units, std::string normalized)
        : units_(std::move(units)), normalized_(std::move(normalized)) {}

    void normalize(std::string& text) const override {
        // An empty map leaves text unchanged.
        if (units_.empty()) return;
        std::string out;
        out.reserve(text.size());
        std::size_t i = 0;
        utf8proc_int32_t state = 0;
        while (i < text.size()) {
            // One extended grapheme cluster: [i, end).
            char32_t c;
            std::size_t end = i + unicode::decode(text, i, c);
            // The break state is reset for each cluster so the previous one does not affect it.
            state = 0;
            char32_t prev = c;
            while (end < text.size()) {
                char32_t next;
                std::size_t n = unicode::decode(text, end, next);
                if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                     static_cast<utf8proc_int32_t>(next), &state))
                    break;
                prev = next;
                end += n;
            }
            std::string_view grapheme(text.data() + i, end - i);
            // Clusters under 6 bytes are first looked up whole; if none is found, or the cluster
            // is longer, each character is looked up alone and copied unchanged when it has no
            // entry.
            if (grapheme.size() < 6) {
                if (auto replacement = transform(grapheme)) {
                    out.append(*replacement);
                    i = end;
                    continue;
                }
            }
            for (std::size_t k = 0; k < grapheme.size();) {
                std::size_t n = unicode::sequence_length(static_cast<unsigned char>(grapheme[k]));
                std::string_view part = grapheme.substr(k, n);
                if (auto replacement = transform(part))
                    out.append(*replacement);
                else
                    out.append(part);
                k += n;
            }
            i = end;
        }
        text.swap(out);
    }

  private:
    // Bit 8 marks a unit whose child holds a leaf value.
    static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
    static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
    // Bit 31 stays in the label, so a unit with that bit set never equals a byte.
    static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
    // Bits 10 and up hold the offset; when bit 9 is set it is shifted left by 8, so a field of 3
    // gives 768 instead of 3.
    static std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

    // The replacement of the shortest map entry that is a prefix of `chunk`.
    std::optional<std::string_view> transform(std::string_view chunk) const {
        std::size_t node = offset(units_[0]);
        for (char ch : chunk) {
            auto c = static_cast<unsigned char>(ch);
            // A child sits at the current offset XOR the byte, and must carry that byte as its
            // label or the chunk has no entry.
            node ^= c;
            if (node >= units_.size()) return std::nullopt;
            std::uint32_t unit = units_[node];
            if (label(unit) != c) return std::nullopt;
            node ^= offset(unit);
            if (node >= units_.size()) return std::nullopt;
            if (has_leaf(unit)) {
                // The leaf's value is an offset into normalized_; the replacement runs to the next
                // NUL or to the end.
                std::size_t at = value(units_[node]);
                if (at >= normalized_.size()) return std::nullopt;
                std::size_t stop = normalized_.find('\0', at);
                if (stop == std::string::npos) stop = normalized_.size();
                return std::string_view(normalized_).substr(at, stop - at);
            }
        }
        return std::nullopt;
    }

    std::vector<std::uint32_t> units_;
    std::string normalized_;
};

}  // namespace

Expected<std::unique_ptr<Normalizer>> make_precompiled_normalizer(std::string_view charsmap) {
    // Blob layout: a 4-byte little-endian trie size in bytes, the trie as little-endian 32-bit
    // words, then the replacement strings.
    auto blob = CORVANE_TRY(base64_decode(charsmap));
    std::vector<std::uint32_t> units;
    std::string normalized;
    // An empty blob gives a normalizer with no units, which leaves text unchanged.
    if (!blob.empty()) {
        if (blob.size() < 4) return std::unexpected(std::string("precompiled_charsmap is truncated"));
        std::uint32_t trie_size = 0;
        for (int k = 3; k >= 0; --k) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[k]);
        // The size must be a nonzero multiple of 4 that fits in the blob: a header of 8 in a
        // 20-byte blob gives 2 units and 8 bytes of replacement text.
        if (trie_size % 4 != 0 || trie_size == 0 || 4 + std::size_t{trie_size} > blob.size())
            return std::unexpected(std::string("precompiled_charsmap is truncated"));
        units.resize(trie_size / 4);
        for (std::size_t u = 0; u < units.size(); ++u) {
            const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + 4 + u * 4);
            units[u] = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                       (std::uint32_t{p[3]} << 24);
        }
        normalized = blob.substr(4 + trie_size);
    }
    return std::unique_ptr<Normalizer>(new PrecompiledNormalizer(std::move(units), std::move(normalized)));
}

}  // namespace corvane::text
