/*
 * Finds added tokens in text with a byte trie. build inserts each non-empty pattern byte by byte,
 * keeping first-byte children in a 256-entry array and deeper edges in a hash map keyed by node
 * and byte, and marks the node where each pattern ends. split scans left to right, asks longest_at
 * for the longest pattern at each position, and turns each accepted match into a token segment and
 * each gap between matches into a plain segment with id -1. lstrip and rstrip widen a token
 * segment over neighbouring whitespace. build must run before split.
 */
#include "text/tokenizer/added_vocabulary.hpp"

#include "text/tokenizer/unicode.hpp"

namespace corvane::text {

namespace {
// Node in the high bits, byte in the low 8: node 5 with byte 0x61 gives key 0x561.
std::uint64_t edge_key(std::uint32_t node, unsigned char c) { return (std::uint64_t{node} << 8) | c; }

// Steps back over UTF-8 continuation bytes (top bits 10) to the start of the last character, then
// decodes it; s must not be empty.
char32_t last_char(std::string_view s) {
    std::size_t j = s.size() - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    char32_t c;
    unicode::decode(s, j, c);
    return c;
}
}  // namespace

void AddedTokenMatcher::build(const std::vector<const AddedToken*>& tokens, const std::vector<std::string>& patterns) {
    tokens_ = tokens;
    // Node 0 is the root; it is never reached through root_ or edges_, so its pattern stays -1.
    nodes_.assign(1, Node{});
    edges_.clear();
    root_.fill(-1);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string& p = patterns[i];
        // Empty patterns get no node and so never match.
        if (p.empty()) continue;
        std::uint32_t node = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            auto c = static_cast<unsigned char>(p[k]);
            std::int64_t child = -1;
            if (k == 0) {
                child = root_[c];
            } else if (auto it = edges_.find(edge_key(node, c)); it != edges_.end()) {
                child = it->second;
            }
            if (child < 0) {
                nodes_.push_back(Node{});
                child = static_cast<std::int64_t>(nodes_.size() - 1);
                if (k == 0)
                    root_[c] = child;
                else
                    edges_.emplace(edge_key(node, c), static_cast<std::uint32_t>(child));
            }
            node = static_cast<std::uint32_t>(child);
        }
        // When two patterns are identical, the lower index keeps the node and the later one never
        // matches.
        if (nodes_[node].pattern < 0) nodes_[node].pattern = static_cast<std::int64_t>(i);
    }
}

// Records the deepest pattern end seen on the walk, so the result is the longest match: with
// patterns "<s" (0) and "<s>" (1) on "<s>x", 's' records 0 with length 2, '>' records 1 with
// length 3, and 'x' has no edge, so 1 is returned. pos must be inside text; length is left
// untouched when -1 is returned.
std::int64_t AddedTokenMatcher::longest_at(std::string_view text, std::size_t pos, std::size_t& length) const {
    std::int64_t child = root_[static_cast<unsigned char>(text[pos])];
    if (child < 0) return -1;
    std::int64_t best = -1;
    auto node = static_cast<std::uint32_t>(child);
    for (std::size_t k = pos;;) {
        if (nodes_[node].pattern >= 0) {
            best = nodes_[node].pattern;
            length = k + 1 - pos;
        }
        if (++k >= text.size()) break;
        auto it = edges_.find(edge_key(node, static_cast<unsigned char>(text[k])));
        if (it == edges_.end()) break;
        node = it->second;
    }
    return best;
}

void AddedTokenMatcher::split(std::string_view text, std::vector<Segment>& out) const {
    out.clear();
    std::size_t emitted = 0;  // end of the text already given out
    if (!tokens_.empty()) {
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t length = 0;
            std::int64_t index = longest_at(text, pos, length);
            if (index < 0) {
                ++pos;
                continue;
            }
            const AddedToken& token = *tokens_[static_cast<std::size_t>(index)];
            std::size_t start = pos, stop = pos + length;
            // pos moves past the whole match before the single_word check, so no shorter pattern
            // starting inside a rejected match is tried.
            pos = stop;
            if (token.single_word) {
                // A word character directly before or after the match rejects it.
                bool word_before = start > 0 && unicode::is_word_char(last_char(text.substr(0, start)));
                char32_t next = 0;
                bool word_after =
                    stop < text.size() && (unicode::decode(text, stop, next), unicode::is_word_char(next));
                if (word_before || word_after) continue;
            }
            if (token.lstrip) {
                std::size_t s = start;
                while (s > 0) {
                    std::size_t j = s - 1;
                    while (j > 0 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
                    char32_t c;
                    unicode::decode(text, j, c);
                    if (!unicode::is_whitespace(c)) break;
                    s = j;
                }
                // Whitespace already covered by an earlier segment, such as one taken by an rstrip
                // token, is not claimed again.
                start = std::max(s, emitted);
            }
            if (token.rstrip) {
                while (stop < text.size()) {
                    char32_t c;
                    std::size_t n = unicode::decode(text, stop, c);
                    if (!unicode::is_whitespace(c)) break;
                    stop += n;
                }
            }
            // The text between the previous segment and this token goes out as plain text.
            if (emitted < start)
                out.push_back({static_cast<std::uint32_t>(emitted), static_cast<std::uint32_t>(start), -1});
            out.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop), token.id});
            emitted = stop;
            pos = std::max(pos, stop);
        }
    }
    // The rest of the text after the last token; with no tokens or no matches this is the whole
    // text, and empty text yields no segments.
    if (emitted < text.size())
        out.push_back({static_cast<std::uint32_t>(emitted), static_cast<std::uint32_t>(text.size()), -1});
}

}  // namespace corvane::text
