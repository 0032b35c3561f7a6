#include "speculative/backoff.hpp"

#include <algorithm>
#include <utility>

namespace corvane::speculative {
namespace {

// Moving averages: pass times vary little from cycle to cycle, but follow a machine whose load
// changes within a few cycles.
constexpr double kCostWeight = 0.3;
// Each generation's acceptance weighs this much in the acceptance carried to the next one.
constexpr double kCarriedAcceptanceWeight = 0.5;

void blend(std::optional<double>& average, double sample, double weight) {
    average = average ? *average + weight * (sample - *average) : sample;
}

}  // namespace

SpeculationBackoff::SpeculationBackoff(std::uint64_t limit, SpeculationCosts* carried)
    : limit_(std::max<std::uint64_t>(1, limit)), length_(limit_), carried_(carried) {
    if (carried_ == nullptr) return;
    costs_ = *carried_;
    // Decided before the first cycle, so that a draft that does not pay never reads the prompt.
    std::optional<double> best;
    if (const auto a = costs_.acceptance)
        for (std::uint64_t k = 1; k <= limit_; ++k)
            if (const auto g = gain(k, *a)) best = std::max(best.value_or(*g), *g);
    const auto full = gain(1, 1.0);
    const bool loses = (full && *full <= 0) || (best && *best <= 0);
    if (loses && carried_->deferred_generations + 1 < kProbeEvery) {
        ++carried_->deferred_generations;
        paused_for_ = full && *full <= 0 ? kForever : kLongestPause;
        next_pause_ = kLongestPause;
        return;
    }
    carried_->deferred_generations = 0;
}

SpeculationBackoff::~SpeculationBackoff() {
    if (carried_ == nullptr || carried_->pinned) return;
    carried_->plain = costs_.plain;
    carried_->per_proposal = costs_.per_proposal;
    carried_->per_verified = costs_.per_verified;
    if (const auto a = cycles_ > 0 ? acceptance() : std::nullopt)
        blend(carried_->acceptance, *a, kCarriedAcceptanceWeight);
}

std::optional<double> SpeculationBackoff::acceptance() const {
    if (cycles_ == 0) return costs_.acceptance;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    for (std::size_t i = 0; i < std::min(cycles_, kWindow); ++i) {
        accepted += accepted_[i];
        rejected += rejected_[i];
    }
    // Each proposal is accepted with the same chance until the first rejection: accepted proposals
    // over accepted proposals and rejections estimate it, with one of each added so that a single
    // rejection does not say "never" (nor a single acceptance "always").
    return static_cast<double>(accepted + 1) / static_cast<double>(accepted + rejected + 2);
}

std::optional<double> SpeculationBackoff::gain(std::uint64_t k, double a) const {
    if (!costs_.plain || !costs_.per_proposal || !costs_.per_verified) return std::nullopt;
    // Tokens a cycle commits beyond the one every cycle commits: a + a^2 + ... + a^k.
    double extra = 0;
    double power = 1;
    for (std::uint64_t i = 0; i < k; ++i) {
        power *= a;
        extra += power;
    }
    return extra * *costs_.plain - static_cast<double>(k) * (*costs_.per_proposal + *costs_.per_verified);
}

void SpeculationBackoff::pause() {
    paused_for_ = next_pause_;
    next_pause_ = std::min(kLongestPause, next_pause_ * 2);
}

void SpeculationBackoff::record(const CycleRecord& cycle) {
    if (cycle.committed == 0) return;
    if (cycle.proposed == 0) {
        if (cycle.target_seconds && !costs_.pinned) {
            blend(costs_.plain, *cycle.target_seconds / static_cast<double>(cycle.committed), kCostWeight);
            since_plain_ = 0;
        }
        const bool was_paused = paused_for_ > 0;
        paused_for_ -= std::min(paused_for_, cycle.committed);
        if (cycle.would_have_hit && !measuring_plain_) paused_for_ = 0;
        if (was_paused && paused_for_ == 0) {
            probing_ = !measuring_plain_;
            measuring_plain_ = false;
        }
        return;
    }

    // Shorter after a rejection, never below what was just accepted; longer after a proposal of
    // the full length was accepted whole.
    if (cycle.accepted < cycle.proposed)
        length_ = std::clamp<std::uint64_t>(std::max(cycle.accepted + 1, length_ / 2), 1, limit_);
    else if (cycle.proposed >= length_)
        length_ = std::min(limit_, length_ * 2);
    if (std::exchange(probing_, false) && cycle.accepted == cycle.proposed) {
        accepted_.fill(0);
        rejected_.fill(0);
        cycles_ = 0;
    }
    accepted_[cycles_ % kWindow] = cycle.accepted;
    rejected_[cycles_ % kWindow] = cycle.accepted < cycle.proposed ? 1 : 0;
    ++cycles_;
    ++proposing_cycles_;
    since_plain_ += cycle.committed;

    if (!costs_.pinned) {
        const auto proposed = static_cast<double>(cycle.proposed);
        if (cycle.propose_seconds) blend(costs_.per_proposal, *cycle.propose_seconds / proposed, kCostWeight);
        if (cycle.target_seconds && costs_.plain)
            blend(costs_.per_verified, std::max(0.0, *cycle.target_seconds - *costs_.plain) / proposed, kCostWeight);
        // Without a recent plain step there is nothing to compare with: take one.
        if (!costs_.plain || since_plain_ >= kPlainRefresh) {
            paused_for_ = 1;
            measuring_plain_ = true;
            return;
        }
    }
    decide();
}

void SpeculationBackoff::decide() {
    const auto a = acceptance();
    const auto full = gain(1, 1.0);
    if (!a || !full) return;
    // A proposer that loses even when all it proposes is accepted: making and verifying a proposal
    // costs at least a plain step. Two proposing cycles' measurements first, not one.
    if (*full <= 0 && (costs_.pinned || proposing_cycles_ >= 2)) {
        paused_for_ = kForever;
        return;
    }
    // The proposal length no longer than the current one that saves the most time per committed
    // token: a cycle of k proposals takes plain + k * (per_proposal + per_verified) for 1 + extra
    // tokens where plain steps take plain each.
    const double plain = *costs_.plain;
    const double per_k = *costs_.per_proposal + *costs_.per_verified;
    std::uint64_t best = 0;
    double best_saving = 0;
    for (std::uint64_t k = 1; k <= length_; ++k) {
        const double g = *gain(k, *a);
        if (g <= 0) continue;
        const double tokens = 1 + (g + static_cast<double>(k) * per_k) / plain;
        const double saving = plain - (plain + static_cast<double>(k) * per_k) / tokens;
        if (saving > best_saving) {
            best = k;
            best_saving = saving;
        }
    }
    if (best == 0) {
        pause();
        return;
    }
    length_ = best;
    next_pause_ = kFirstPause;
}

}  // namespace corvane::speculative
