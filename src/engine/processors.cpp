/*
 * Holds the logits processors that rewrite a next-token score vector in place (repetition,
 * frequency and presence penalties, temperature, top-k, top-p and min-p) and a stop-sequence
 * matcher. build_logits_processors assembles them in a fixed order from GenerateOptions, leaving
 * out any whose setting would not change the scores. apply_chain runs them in that order, and
 * chain_stop_match asks each for a stop. Processors keep scratch buffers between calls; the marker
 * buffers are zeroed again before each apply returns. Removed tokens get negative infinity.
 */
#include "engine/processors.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "base/try.hpp"
#include "engine/constraint.hpp"
#include "engine/softmax_weights.hpp"

namespace corvane::engine {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

template <typename T>
void ensure_size(std::vector<T>& buffer, std::size_t size) {
    // Buffers only grow, so they keep the size of the largest vocabulary seen; new slots start at
    // zero.
    if (buffer.size() < size) buffer.resize(size, T{});
}

}  // namespace

std::optional<StopMatch> LogitsProcessor::stop_match(const SequenceContext&) const { return std::nullopt; }

void RepetitionPenaltyProcessor::apply(std::span<float> logits, const SequenceContext& context) {
    // A NaN, infinite, non-positive or unit penalty would leave scores unchanged or be
    // meaningless, so nothing is done.
    if (!std::isfinite(penalty_) || !(penalty_ > 0.0F) || penalty_ == 1.0F) return;
    const std::size_t total = context.context_tokens.size() + context.generated_ids.size();
    std::size_t skip = 0;
    // With 10 ids in all and a window of 4, skip is 6, so only the last 4 ids are penalized.
    if (window_ && *window_ < total) skip = total - static_cast<std::size_t>(*window_);
    ensure_size(seen_, logits.size());
    // Visits every id of the combined sequence after the first `skip`.
    auto for_each_id = [&](auto&& visit) {
        std::size_t index = 0;
        for (auto part : {context.context_tokens, context.generated_ids}) {
            for (TokenId id : part) {
                if (index++ >= skip && id < logits.size()) visit(id);
            }
        }
    };
    for_each_id([&](TokenId id) {
        // seen_ penalizes a repeated id once, however often it occurs.
        if (seen_[id]) return;
        seen_[id] = 1;
        float& logit = logits[id];
        // Dividing positive scores and multiplying negative ones lowers both when the penalty is
        // above 1: with 2, a score of 4 becomes 2 and -1 becomes -2.
        logit = logit > 0.0F ? logit / penalty_ : logit * penalty_;
    });
    // Clearing only the ids that were touched restores an all-zero seen_ without sweeping the
    // whole vocabulary.
    for_each_id([&](TokenId id) { seen_[id] = 0; });
}

void FrequencyPenaltyProcessor::apply(std::span<float> logits, const SequenceContext& context) {
    if (!std::isfinite(penalty_) || penalty_ == 0.0F) return;
    ensure_size(counts_, logits.size());
    for (TokenId id : context.generated_ids) {
        if (id < logits.size()) ++counts_[id];
    }
    // Only generated ids count. An id generated 3 times with penalty 0.5 loses 1.5, once; zeroing
    // its count makes later copies skip and leaves counts_ clean.
    for (TokenId id : context.generated_ids) {
        if (id >= logits.size() || counts_[id] == 0) continue;
        const float reduction = penalty_ * static_cast<float>(counts_[id]);
        logits[id] = logits[id] - reduction;
        counts_[id] = 0;
    }
}

void PresencePenaltyProcessor::apply(std::span<float> logits, const SequenceContext& context) {
    if (!std::isfinite(penalty_) || penalty_ == 0.0F) return;
    ensure_size(seen_, logits.size());
    // Unlike the frequency penalty, each distinct generated id loses the same amount, however
    // often it appears.
    for (TokenId id : context.generated_ids) {
        if (id >= logits.size() || seen_[id]) continue;
        seen_[id] = 1;
        logits[id] -= penalty_;
    }
    for (TokenId id : context.generated_ids) {
        if (id < logits.size()) seen_[id] = 0;
    }
}

std::optional<StopMatch> StopSequenceProcessor::stop_match(const SequenceContext& context) const {
    return find_new_stop(stop_, context.generated_text, context.new_text_from, context.generated_ids);
}

void TemperatureProcessor::apply(std::span<float> logits, const SequenceContext&) {
    if (!std::isfinite(temperature_) || !(temperature_ > 0.0F) || temperature_ == 1.0F) return;
    for (float& logit : logits) logit = logit / temperature_;
}

void TopKProcessor::apply(std::span<float> logits, const SequenceContext&) {
    // Zero, or a k covering the whole vocabulary, keeps every token.
    if (k_ == 0 || k_ >= logits.size()) return;
    // The threshold is the value at position min(k, m) - 1 of the non-NaN values sorted largest
    // first. A small k keeps the k largest in a min-heap (one compare for most values); a large
    // one selects the element in place. Both give the element a full sort would.
    values_.clear();
    float threshold = 0.0F;
    // With std::greater the heap's front is the smallest value kept, so a new value replaces it
    // only when larger.
    if (k_ <= 4096) {
        auto greater = std::greater<>();
        for (float value : logits) {
            if (std::isnan(value)) continue;
            if (values_.size() < k_) {
                values_.push_back(value);
                std::push_heap(values_.begin(), values_.end(), greater);
            } else if (value > values_.front()) {
                std::pop_heap(values_.begin(), values_.end(), greater);
                values_.back() = value;
                std::push_heap(values_.begin(), values_.end(), greater);
            }
        }
        // All scores were NaN, so there is no threshold and nothing is changed.
        if (values_.empty()) return;
        threshold = values_.front();
    } else {
        values_.reserve(logits.size());
        for (float value : logits) {
            if (!std::isnan(value)) values_.push_back(value);
        }
        if (values_.empty()) return;
        // min caps the position when fewer than k scores are not NaN.
        const std::size_t nth = std::min<std::size_t>(k_, values_.size()) - 1;
        std::nth_element(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(nth), values_.end(),
                         std::greater<>());
        threshold = values_[nth];
    }
    for (float& logit : logits) {
        // Scores equal to the threshold stay, so ties can keep more than k tokens. For [3, 1, 2,
        // NaN] and k = 2 the threshold is 2, leaving 3 and 2.
        if (std::isnan(logit) || logit < threshold) logit = kNegInf;
    }
}

void TopPProcessor::apply(std::span<float> logits, const SequenceContext&) {
    if (logits.empty() || !std::isfinite(p_) || p_ >= 1.0F) return;
    const float max = max_not_nan(logits);
    if (!std::isfinite(max)) return;
    const float total = exp_weights(logits, max, weights_);
    // The probabilities below are weights_[id] / total, so a non-finite or zero total leaves
    // scores untouched.
    if (!std::isfinite(total) || !(total > 0.0F)) return;
    entries_.resize(logits.size());
    for (std::size_t id = 0; id < logits.size(); ++id) entries_[id] = {weights_[id] / total, static_cast<TokenId>(id)};
    // The kept prefix of the descending order, sorted only as far as the walk needs: each round
    // moves the next block of the rest to the front of the rest (all its values are at most the
    // sorted ones) and sorts that block.
    const float target = std::max(p_, 0.0F);
    auto by_probability = [](const auto& a, const auto& b) { return a.first > b.first; };
    const std::size_t n = entries_.size();
    std::size_t sorted = 0;
    // Blocks grow 256, 1024, 4096, so a small kept set sorts little of a large vocabulary.
    std::size_t block = 256;
    std::size_t kept = n;
    float running = 0.0F;
    while (sorted < n && kept == n) {
        const std::size_t end = std::min(n, sorted + block);
        const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(sorted);
        const auto last = entries_.begin() + static_cast<std::ptrdiff_t>(end);
        // The partition puts the block's largest remaining entries in [first, last) before sorting
        // just that range.
        if (end < n) std::nth_element(first, last, entries_.end(), by_probability);
        std::sort(first, last, by_probability);
        for (; sorted < end; ++sorted) {
            running += entries_[sorted].first;
            if (running >= target) {
                // The token that crosses p is kept. For probabilities 0.5, 0.3, 0.2 and p = 0.7,
                // the sum reaches 0.8 at the second, so kept is 2.
                kept = sorted + 1;
                break;
            }
        }
        block *= 4;
    }
    // If rounding keeps the running sum below the target, nothing is removed.
    if (kept == n) return;
    for (std::size_t i = kept; i < n; ++i) logits[entries_[i].second] = kNegInf;
}

void MinPProcessor::apply(std::span<float> logits, const SequenceContext&) {
    if (logits.empty() || !std::isfinite(min_p_) || !(min_p_ > 0.0F)) return;
    const float max = max_not_nan(logits);
    if (!std::isfinite(max)) return;
    const float total = exp_weights(logits, max, weights_);
    if (!std::isfinite(total) || !(total > 0.0F)) return;
    // The threshold is 1 / total scaled by min_p, capped at 1. With total 4 and min_p 0.5 it is
    // 0.125, so a token of weight 0.4 (probability 0.1) is removed.
    const float threshold = (1.0F / total) * std::min(min_p_, 1.0F);
    for (std::size_t id = 0; id < logits.size(); ++id) {
        const float probability = weights_[id] / total;
        // Non-finite probabilities are removed as well.
        if (threshold > probability || !std::isfinite(probability)) logits[id] = kNegInf;
    }
}

// Penalties come before the stop matcher and the constraint, and temperature before the truncation
// filters, so top-k, top-p and min-p see tempered scores. A temperature of zero or below adds no
// processor. An error from building the constraint processor is passed on through CORVANE_TRY.
EngineResult<LogitsProcessorChain> build_logits_processors(const GenerateOptions& options,
                                                           const TokenizerView* tokenizer,
                                                           grammar::TokenEnvCache* cache) {
    LogitsProcessorChain chain;
    if (options.repetition_penalty != 1.0F) {
        chain.push_back(
            std::make_unique<RepetitionPenaltyProcessor>(options.repetition_penalty, options.repetition_window));
    }
    if (options.frequency_penalty != 0.0F) {
        chain.push_back(std::make_unique<FrequencyPenaltyProcessor>(options.frequency_penalty));
    }
    if (options.presence_penalty != 0.0F) {
        chain.push_back(std::make_unique<PresencePenaltyProcessor>(options.presence_penalty));
    }
    if (!options.stop.empty()) chain.push_back(std::make_unique<StopSequenceProcessor>(options.stop));
    if (options.output_constraint) {
        auto processor =
            CORVANE_TRY(build_constraint_processor(*options.output_constraint, options.eos_token_id, tokenizer, cache));
        chain.push_back(std::move(processor));
    }
    if (options.temperature > 0.0F && options.temperature != 1.0F) {
        chain.push_back(std::make_unique<TemperatureProcessor>(options.temperature));
    }
    if (options.top_k != 0) chain.push_back(std::make_unique<TopKProcessor>(options.top_k));
    if (options.top_p < 1.0F) chain.push_back(std::make_unique<TopPProcessor>(options.top_p));
    if (options.min_p > 0.0F) chain.push_back(std::make_unique<MinPProcessor>(options.min_p));
    return chain;
}

void push_unique_stop_sequence(std::vector<StopSequence>& stop, StopSequence entry) {
    // Entries compare by operator==; the first occurrence keeps its place.
    if (std::find(stop.begin(), stop.end(), entry) == stop.end()) stop.push_back(std::move(entry));
}

EngineResult<void> apply_chain(LogitsProcessorChain& chain, std::span<float> logits, const SequenceContext& context) {
    for (auto& processor : chain) {
        processor->apply(logits, context);
        // The first failure ends the pass; later processors do not run on these logits.
        if (const EngineError* failure = processor->failure()) return std::unexpected(*failure);
    }
    return {};
}

std::optional<StopMatch> chain_stop_match(const LogitsProcessorChain& chain, const SequenceContext& context) {
    for (const auto& processor : chain) {
        // The first processor in chain order that reports a match decides the stop.
        if (auto match = processor->stop_match(context)) return match;
    }
    return std::nullopt;
}

}  // namespace corvane::engine
