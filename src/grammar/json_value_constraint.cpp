/*
 * Masks logits so the generated text stays one JSON value in compact whitespace, or one object
 * with object_only_. mask_logits rescans the whole generated text into a scanner state and turns
 * that state into a byte key. It then looks the key up in a small cache of allowed-token bitsets,
 * most recently used last. On a miss, compute tries every token text on a copy of the state. The
 * cache belongs to one token-text table, recognised by its address, and is cleared when another
 * table arrives.
 */
#include "grammar/json_value_constraint.hpp"

#include <algorithm>

#include "grammar/grammar_limits.hpp"

namespace corvane::grammar {

namespace {

// Writes every scanner field, plus the row size and end-of-sequence id, as raw bytes, so equal
// keys mean the same allowed set. The stack frames come last, so states of different nesting depth
// give keys of different length.
void state_key(const JsonScanState& s, std::size_t row_size, std::optional<std::uint32_t> eos, std::string& key) {
    key.clear();
    const auto put = [&](auto value) { key.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
    put(row_size);
    put(eos.value_or(~0u));
    put(static_cast<std::uint8_t>(s.mode));
    for (bool flag : {s.key, s.escape, s.done, s.compact, s.space_allowed, s.object_only}) put(flag);
    for (std::uint8_t v : {s.hex_due, s.number, s.literal, s.matched}) put(v);
    for (const auto& frame : s.stack) {
        put(static_cast<std::uint8_t>(frame.kind));
        put(frame.position);
    }
}

}  // namespace

void JsonValueConstraint::compute(const JsonScanState& state, const ConstraintVocab& vocab, std::size_t row_size,
                                  std::vector<std::uint32_t>& bits) {
    // One bit per id, 32 ids to a word: a row of 100 ids takes 4 words, and id 37 is bit 5 of word
    // 1.
    bits.assign((row_size + 31) / 32, 0);
    const bool complete = state.is_complete();
    for (std::size_t id = 0; id < row_size; ++id) {
        bool allowed = false;
        // The end-of-sequence id is never fed to the scanner; it is allowed only when the text so
        // far is already a whole value.
        if (vocab.eos_token_id && *vocab.eos_token_id == id) {
            allowed = complete;
        } else if (id < vocab.token_texts.size() && vocab.token_texts[id] && !vocab.token_texts[id]->empty()) {
            // Each token starts from a fresh copy of the state, because feed changes the state and
            // a failed feed leaves it unusable.
            scratch_ = state;
            allowed = scratch_.feed(*vocab.token_texts[id]);
        }
        if (allowed) bits[id / 32] |= 1u << (id % 32);
    }
}

Result<void> JsonValueConstraint::mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                                              std::span<float> logits) {
    const auto state = scan_json_prefix(context.generated_text, /*compact=*/true, object_only_);
    if (!state) {
        keep_only(logits, std::nullopt);  // nothing continues a text that is not a JSON prefix
        return std::unexpected(no_token_allowed("the generated text does not begin a JSON value"));
    }
    // Cached sets are only valid for the table they were computed over, so a different table
    // address empties the cache.
    if (texts_ != &vocab.token_texts) {
        cache_.clear();
        texts_ = &vocab.token_texts;
    }
    state_key(*state, logits.size(), vocab.eos_token_id, key_);
    auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const CachedSet& c) { return c.state == key_; });
    if (hit == cache_.end()) {
        CachedSet entry;
        // When the cache is full, the least recently used entry (the front) is removed and its
        // storage is moved into the new entry.
        if (cache_.size() == cache_capacity) {
            entry = std::move(cache_.front());
            cache_.erase(cache_.begin());
        }
        entry.state = key_;
        compute(*state, vocab, logits.size(), entry.bits);
        cache_.push_back(std::move(entry));
    } else if (hit != cache_.end() - 1) {
        // A hit is rotated to the back, which marks it as most recently used; the result is then
        // always read from cache_.back().
        std::rotate(hit, hit + 1, cache_.end());
    }
    // When keep_bitset reports failure, the message tells a finished value apart from a dead end.
    if (keep_bitset(logits, cache_.back().bits, logits.size())) return {};
    return std::unexpected(no_token_allowed(
        state->is_complete() ? "the JSON value is complete and the request has no end-of-sequence token"
                             : "no token of the vocabulary continues the JSON value"));
}

}  // namespace corvane::grammar
