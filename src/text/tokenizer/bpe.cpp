// Byte-pair encoding model.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/json_util.hpp"
#include "text/tokenizer/models.hpp"
#include "text/tokenizer/unicode.hpp"
#include "text/tokenizer/scratch.hpp"
#include "text/tokenizer/word_cache.hpp"

namespace corvane::text {

namespace {

// Open-addressing map from a pair of ids to the merge's rank and resulting id.
class MergeMap {
  public:
    // key equal to kEmpty marks a free slot.
    struct Entry {
        std::uint64_t key = kEmpty;
        std::uint32_t rank = 0;
        std::uint32_t new_id = 0;
    };
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    // Capacity is the smallest power of two, at least 16, that reaches n + n/3: 100 merges need
    // 133 and get 256. A free slot is always left, so probe loops end, and the power of two lets
    // mask_ replace a modulo.
    void reserve(std::size_t n) {
        // At most three quarters full, as the vocabulary's table.
        std::size_t cap = 16;
        while (cap < n + n / 3) cap <<= 1;
        table_.assign(cap, Entry{});
        mask_ = cap - 1;
    }
    // Keeps the first (best-ranked) entry of a pair.
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t rank, std::uint32_t new_id) {
        std::uint64_t key = pack(a, b);
        // Linear probing; an equal key means the pair is already present, and the earlier, better
        // rank is kept.
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            if (table_[i].key == key) return;
            if (table_[i].key == kEmpty) {
                table_[i] = {key, rank, new_id};
                return;
            }
        }
    }
    const Entry* find(std::uint32_t a, std::uint32_t b) const {
        std::uint64_t key = pack(a, b);
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            if (table_[i].key == key) return &table_[i];
            // Reaching a free slot ends the probe chain, so the pair is absent.
            if (table_[i].key == kEmpty) return nullptr;
        }
    }

  private:
    static std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }
    // Folds the high bits, where the left id sits, into the low bits that the mask keeps.
    static std::size_t hash(std::uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return static_cast<std::size_t>(k);
    }
    std::vector<Entry> table_;
    std::size_t mask_ = 0;
};

// Symbols form a doubly linked list inside a vector: prev and next are indices, -1 at the ends,
// and len is the byte length, 0 once merged into the left neighbour.
struct Symbol {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    std::uint32_t len;
};

struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t new_id;
    // Heap order: the lowest rank first, then the leftmost position.
    bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Code points below U+0800 take one or two UTF-8 bytes; their vocabulary ids are precomputed in
// char_ids_.
constexpr char32_t kDirectChars = 0x800;

class BpeModel final : public Model {
  public:
    // Order matters: the vocabulary is finished before any lookup, and prefix_ is read before
    // load_merges, which uses it to join merge halves.
    Expected<void> load(const nlohmann::json& j, ModelTables& tables) {
        const auto* vocab = json_util::member(j, "vocab");
        if (vocab == nullptr || !vocab->is_object() || !tables.vocab_object)
            return std::unexpected(std::string("BPE model has no vocab"));
        if (tables.bad_vocab_token) return std::unexpected("BPE vocab entry " + *tables.bad_vocab_token + " has no id");
        vocab_ = std::move(tables.vocab);
        vocab_.finish();
        prefix_ = json_util::str(j, "continuing_subword_prefix");
        suffix_ = json_util::str(j, "end_of_word_suffix");
        byte_fallback_ = json_util::flag(j, "byte_fallback", false);
        fuse_unk_ = json_util::flag(j, "fuse_unk", false);
        ignore_merges_ = json_util::flag(j, "ignore_merges", false);
        // An empty unk_token means none is set. An unk_token absent from the vocab is not an error
        // here; it fails only when a word actually needs it.
        if (auto unk = json_util::str(j, "unk_token"); !unk.empty()) {
            unk_token_ = unk;
            unk_id_ = vocab_.find(unk);
        }
        CORVANE_TRY(load_merges(tables));
        if (byte_fallback_) {
            for (int b = 0; b < 256; ++b) {
                // Byte tokens have the form "<0x41>"; a byte without one is -1 and disables
                // fallback for any character containing it.
                auto id = vocab_.find(fmt::format("<0x{:02X}>", b));
                byte_ids_[b] = id ? static_cast<std::int64_t>(*id) : -1;
            }
        }
        std::fill(std::begin(char_ids_), std::end(char_ids_), -1);
        // The direct table is built only without prefix and suffix, since with them a character's
        // vocabulary text depends on its place in the word.
        if (prefix_.empty() && suffix_.empty()) {
            std::string s;
            for (char32_t c = 0; c < kDirectChars; ++c) {
                s.clear();
                unicode::append_utf8(s, c);
                if (auto id = vocab_.find(s)) char_ids_[c] = *id;
            }
        }
        return {};
    }

    Expected<void> tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (word.empty()) return {};
        // With ignore_merges, a word that is itself in the vocab becomes that one id without
        // merging.
        if (ignore_merges_) {
            if (auto id = vocab_.find(word)) {
                ids.push_back(*id);
                return {};
            }
        }
        return cache_.tokenize(
            word, ids, [this](std::string_view w, std::vector<std::uint32_t>& out) { return merge_word(w, out); });
    }

  private:
    Expected<void> load_merges(ModelTables& tables) {
        merges_.reserve(tables.merges.size());
        std::string joined;
        for (std::size_t rank = 0; rank < tables.merges.size(); ++rank) {
            const std::string_view left = TextArena::at(tables.merges[rank].first);
            const std::string_view right = TextArena::at(tables.merges[rank].second);
            auto a = vocab_.find(left);
            auto b = vocab_.find(right);
            if (!a || !b)
                return std::unexpected("BPE merge \"" + std::string(left) + " " + std::string(right) +
                                       "\" uses a token missing from the vocab");
            joined.assign(left);
            // Drops prefix_.size() bytes from the right half before joining: with prefix "##",
            // "un" and "##able" look up "unable". The min keeps a right half shorter than the
            // prefix from overrunning.
            joined.append(right.substr(std::min(prefix_.size(), right.size())));
            auto merged = vocab_.find(joined);
            if (!merged) return std::unexpected("BPE merge result \"" + joined + "\" is missing from the vocab");
            // The rank is the merge's position in the list, so earlier merges win.
            merges_.insert(*a, *b, static_cast<std::uint32_t>(rank), *merged);
        }
        // The merges before a malformed one were checked first, as they come in rank order.
        if (tables.bad_merge) return std::unexpected(*tables.bad_merge);
        return {};
    }

    Expected<void> merge_word(std::string_view word, std::vector<std::uint32_t>& ids) const {
        // thread_local, so each thread has its own buffers and reuses them from word to word.
        thread_local std::vector<Symbol> symbols;
        thread_local std::vector<Candidate> heap;
        thread_local std::string piece;
        ScratchGuard keep_symbols(symbols);
        ScratchGuard keep_heap(heap);
        ScratchGuard keep_piece(piece, kScratchKeep * 16);
        symbols.clear();
        heap.clear();
        CORVANE_TRY(initial_symbols(word, symbols, piece));
        // A word whose characters all have no id, no byte fallback and no unknown token gives no
        // ids.
        if (symbols.empty()) return {};
        // add links every symbol to n + 1, so the last one is cut off here.
        symbols.back().next = -1;
        apply_merges(symbols, heap);
        for (const Symbol& s : symbols)
            if (s.len != 0) ids.push_back(s.id);
        return {};
    }

    // The word's characters as symbols: their vocabulary ids, else their bytes' ids under byte
    // fallback, else the unknown token (consecutive unknowns fused into one when fuse_unk is set).
    Expected<void> initial_symbols(std::string_view word, std::vector<Symbol>& symbols, std::string& piece) const {
        // Links each new symbol to its vector neighbours; the first one gets prev -1.
        auto add = [&](std::uint32_t id, std::uint32_t len) {
            auto n = static_cast<std::int32_t>(symbols.size());
            symbols.push_back({id, n - 1, n + 1, len});
        };
        bool pending_unk = false;
        std::uint32_t unk_len = 0;
        auto flush_unk = [&] {
            if (pending_unk) add(*unk_id_, unk_len);
            pending_unk = false;
        };
        for (std::size_t i = 0; i < word.size();) {
            char32_t cp;
            std::size_t n = unicode::decode(word, i, cp);
            std::size_t end = i + n;
            std::optional<std::uint32_t> id;
            std::string_view s;
            // Fast path: a table lookup instead of a vocabulary search.
            if (cp < kDirectChars && prefix_.empty() && suffix_.empty()) {
                if (char_ids_[cp] >= 0) id = static_cast<std::uint32_t>(char_ids_[cp]);
                s = word.substr(i, n);
            } else {
                piece.clear();
                // A continuing prefix goes on every character but the first, a suffix only on the
                // last: with prefix "##", "ab" looks up "a" and "##b".
                if (!prefix_.empty() && i != 0) piece += prefix_;
                piece.append(word.substr(i, n));
                if (!suffix_.empty() && end == word.size()) piece += suffix_;
                id = vocab_.find(piece);
                s = piece;
            }
            if (id) {
                flush_unk();
                add(*id, static_cast<std::uint32_t>(n));
            } else {
                bool done = false;
                if (byte_fallback_) {
                    // Fallback applies only if every byte of the character has an id; otherwise
                    // none are used.
                    done = std::all_of(s.begin(), s.end(),
                                       [&](char c) { return byte_ids_[static_cast<unsigned char>(c)] >= 0; });
                    if (done) {
                        flush_unk();
                        for (char c : s) add(static_cast<std::uint32_t>(byte_ids_[static_cast<unsigned char>(c)]), 1);
                    }
                }
                // Without an unk_token the character is dropped. With fuse_unk, unknown characters
                // in a row grow one pending unknown: two unknown characters become one unknown
                // symbol whose len covers both.
                if (!done && unk_token_) {
                    if (!unk_id_) return std::unexpected("unknown token " + *unk_token_ + " is missing from the vocab");
                    if (pending_unk && fuse_unk_) {
                        unk_len += static_cast<std::uint32_t>(n);
                    } else {
                        flush_unk();
                        pending_unk = true;
                        unk_len = static_cast<std::uint32_t>(n);
                    }
                }
            }
            i = end;
        }
        flush_unk();
        return {};
    }

    // Merges neighbours lowest rank first. A heap entry goes stale when either of its symbols was
    // merged since it was pushed; it is recognised on pop (the pair no longer merges into the same
    // id) and skipped, instead of being searched for and removed. A merged-away symbol keeps len 0.
    void apply_merges(std::vector<Symbol>& symbols, std::vector<Candidate>& heap) const {
        // Seeds the heap with every adjacent pair that has a merge.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            if (const auto* m = merges_.find(symbols[i].id, symbols[i + 1].id))
                heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->new_id});
        }
        std::make_heap(heap.begin(), heap.end());
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end());
            Candidate top = heap.back();
            heap.pop_back();
            Symbol& cur = symbols[top.pos];
            // A popped entry is skipped when its left symbol was merged away or is now the last.
            if (cur.len == 0 || cur.next < 0) continue;
            auto right_pos = static_cast<std::size_t>(cur.next);
            Symbol right = symbols[right_pos];
            const auto* m = merges_.find(cur.id, right.id);
            if (m == nullptr || m->new_id != top.new_id) continue;  // stale candidate
            // The left symbol absorbs the right one and takes over its next link. With a b c and
            // merges (a,b) rank 0, (b,c) rank 1, (ab,c) rank 2: 0 at 0 gives ab, 1 at 1 is skipped
            // as b has len 0, and 2 at 0 gives abc.
            cur.id = top.new_id;
            cur.len += right.len;
            cur.next = right.next;
            symbols[right_pos].len = 0;
            if (right.next >= 0)
                symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
            // The merged symbol forms new pairs with both neighbours; the left pair is queued at
            // the neighbour's index.
            if (cur.prev >= 0) {
                const Symbol& prev = symbols[static_cast<std::size_t>(cur.prev)];
                if (const auto* pm = merges_.find(prev.id, cur.id)) {
                    heap.push_back({pm->rank, static_cast<std::uint32_t>(cur.prev), pm->new_id});
                    std::push_heap(heap.begin(), heap.end());
                }
            }
            if (cur.next >= 0) {
                const Symbol& next = symbols[static_cast<std::size_t>(cur.next)];
                if (const auto* nm = merges_.find(cur.id, next.id)) {
                    heap.push_back({nm->rank, top.pos, nm->new_id});
                    std::push_heap(heap.begin(), heap.end());
                }
            }
        }
    }

    MergeMap merges_;
    std::string prefix_, suffix_;
    bool byte_fallback_ = false, fuse_unk_ = false, ignore_merges_ = false;
    std::optional<std::string> unk_token_;
    std::optional<std::uint32_t> unk_id_;
    // Filled only under byte_fallback and read only then.
    std::int64_t byte_ids_[256] = {};
    // -1 for characters without a vocabulary id.
    std::int64_t char_ids_[kDirectChars];
    // mutable so that the const tokenize can fill the cache.
    mutable WordCache cache_;
};

}  // namespace

Expected<std::unique_ptr<Model>> make_bpe(const nlohmann::json& j, ModelTables& tables) {
    return load_model<BpeModel>(j, tables);
}

}  // namespace corvane::text
