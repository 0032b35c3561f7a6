/*
 * Turns the spans of one piece into output pieces according to a split behavior, and maps behavior
 * names from tokenizer.json to the enum. split_by_spans reuses the caller's span vector in place:
 * one pass per behavior compacts the kept ranges into its first n entries, and a final pass copies
 * every non-empty range not marked as a match into the output list.
 */
#include "text/tokenizer/pieces.hpp"

namespace corvane::text {

Expected<SplitBehavior> parse_split_behavior(std::string_view name) {
    if (name == "Removed") return SplitBehavior::Removed;
    if (name == "Isolated") return SplitBehavior::Isolated;
    if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (name == "Contiguous") return SplitBehavior::Contiguous;
    return std::unexpected("unsupported split behavior " + std::string(name));
}

// Example for "a,b" split on ",": Isolated gives "a", ",", "b"; Removed gives "a", "b";
// MergedWithPrevious gives "a,", "b"; MergedWithNext gives "a", ",b".
void split_by_spans(const Piece& piece, std::vector<Span>& spans, SplitBehavior behavior, PieceList& out) {
    // Rewrites `spans` into the output ranges (is_match marks a range to drop).
    std::size_t n = 0;
    switch (behavior) {
        case SplitBehavior::Isolated:
            for (Span& s : spans) s.is_match = false;
            n = spans.size();
            break;
        case SplitBehavior::Removed: n = spans.size(); break;
        case SplitBehavior::Contiguous: {
            bool previous = false;
            for (std::size_t i = 0; i < spans.size(); ++i) {
                Span s = spans[i];
                // Consecutive spans with the same is_match collapse into one, so "a,,b" yields
                // "a", ",,", "b".
                if (n > 0 && s.is_match == previous)
                    spans[n - 1].end = s.end;
                else
                    spans[n++] = {s.start, s.end, false};
                previous = s.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithPrevious: {
            bool previous = false;
            for (std::size_t i = 0; i < spans.size(); ++i) {
                Span s = spans[i];
                // Only the first match of a run joins the range before it, so "a,,b" yields "a,",
                // ",", "b"; a match at the start stays on its own.
                if (s.is_match && !previous && n > 0)
                    spans[n - 1].end = s.end;
                else
                    spans[n++] = {s.start, s.end, false};
                previous = s.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            // Walk backwards, merging each first match of a run into the range after it.
            bool previous = false;
            std::size_t w = spans.size();
            for (std::size_t i = spans.size(); i-- > 0;) {
                Span s = spans[i];
                // Writing at --w never overwrites an unread span, because w stays above i; a match
                // at the very end has nothing after it and stays alone.
                if (s.is_match && !previous && w < spans.size())
                    spans[w].start = s.start;
                else
                    spans[--w] = {s.start, s.end, false};
                previous = s.is_match;
            }
            // Moves the ranges written at the back down to the front.
            for (std::size_t i = w; i < spans.size(); ++i) spans[n++] = spans[i];
            break;
        }
    }
    std::string_view text(piece.text);
    for (std::size_t i = 0; i < n; ++i) {
        const Span& s = spans[i];
        if (s.is_match || s.end == s.start) continue;
        // Only the range at offset 0 of a piece that was at the start stays at the start.
        out.add(text.substr(s.start, s.end - s.start), piece.at_start && s.start == 0);
    }
}

}  // namespace corvane::text
