#pragma once
// The list of text pieces that flows through pre-tokenisation, and the split behaviours.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer/error.hpp"

#include "text/tokenizer/scratch.hpp"

namespace corvane::text {

struct Piece {
    std::string text;
    bool at_start = false;  // starts at the beginning of the input text
};

// Pieces whose strings keep their capacity across uses, so a warm list allocates nothing.
class PieceList {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Piece& operator[](std::size_t i) { return items_[i]; }
    const Piece& operator[](std::size_t i) const { return items_[i]; }
    Piece* begin() { return items_.data(); }
    Piece* end() { return items_.data() + size_; }
    const Piece* begin() const { return items_.data(); }
    const Piece* end() const { return items_.data() + size_; }

    Piece& add(std::string_view text, bool at_start) {
        if (size_ == items_.size()) items_.emplace_back();
        Piece& p = items_[size_++];
        p.text.assign(text);
        p.at_start = at_start;
        return p;
    }
    void clear() { size_ = 0; }
    // Gives the storage back once it has grown past `max_items` (one very long input must not
    // pin its scratch memory for the life of the thread).
    void release_if_over(std::size_t max_items) {
        if (items_.size() <= max_items) return;
        std::vector<Piece>().swap(items_);
        size_ = 0;
    }
    void swap(PieceList& other) noexcept {
        items_.swap(other.items_);
        std::swap(size_, other.size_);
    }

  private:
    std::vector<Piece> items_;
    std::size_t size_ = 0;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Expected<SplitBehavior> parse_split_behavior(std::string_view name);

// A stretch of a piece: a match of the splitting pattern or the text between matches.
struct Span {
    std::uint32_t start;
    std::uint32_t end;
    bool is_match;
};

// Adds the pieces that `behavior` makes of `piece` from its spans (which cover it in order) to `out`;
// empty pieces are dropped.
void split_by_spans(const Piece& piece, std::vector<Span>& spans, SplitBehavior behavior, PieceList& out);

// Spans of a piece from a list of match ranges found left to right.
class SpanBuilder {
  public:
    explicit SpanBuilder(std::vector<Span>& spans) : spans_(spans) { spans_.clear(); }
    void match(std::size_t start, std::size_t end) {
        if (start > last_)
            spans_.push_back({static_cast<std::uint32_t>(last_), static_cast<std::uint32_t>(start), false});
        spans_.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), true});
        last_ = end;
    }
    void finish(std::size_t size) {
        if (size > last_)
            spans_.push_back({static_cast<std::uint32_t>(last_), static_cast<std::uint32_t>(size), false});
    }

  private:
    std::vector<Span>& spans_;
    std::size_t last_ = 0;
};

// Splits every piece with `find(text, SpanBuilder&)` and `behavior`, replacing the list.
template <typename Find>
void split_pieces(PieceList& pieces, SplitBehavior behavior, bool invert, Find&& find) {
    thread_local PieceList out;
    thread_local std::vector<Span> spans;
    out.clear();
    for (const Piece& piece : pieces) {
        SpanBuilder builder(spans);
        find(std::string_view(piece.text), builder);
        builder.finish(piece.text.size());
        if (invert) {
            for (Span& s : spans) s.is_match = !s.is_match;
        }
        split_by_spans(piece, spans, behavior, out);
    }
    pieces.swap(out);
    out.release_if_over(kScratchKeep);
    if (spans.capacity() > kScratchKeep) std::vector<Span>().swap(spans);
}

// Splits on single characters for which pred(c) holds; each such character is one match.
template <typename Pred>
void split_pieces_on_chars(PieceList& pieces, SplitBehavior behavior, Pred&& pred);

}  // namespace corvane::text

#include "text/tokenizer/unicode.hpp"

template <typename Pred>
void corvane::text::split_pieces_on_chars(PieceList& pieces, SplitBehavior behavior, Pred&& pred) {
    split_pieces(pieces, behavior, false, [&](std::string_view text, SpanBuilder& b) {
        for (std::size_t i = 0; i < text.size();) {
            char32_t c;
            std::size_t n = unicode::decode(text, i, c);
            if (pred(c)) b.match(i, i + n);
            i += n;
        }
    });
}
