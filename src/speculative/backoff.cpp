#include "speculative/backoff.hpp"

#include <algorithm>
#include <utility>

namespace corvane::speculative {
namespace {

// Each generation's acceptance weighs this much in the acceptance carried to the next one.
constexpr double kCarriedAcceptanceWeight = 0.5;

void blend(std::optional<double>& average, double sample, double weight) {
    average = average ? *average + weight * (sample - *average) : sample;
}

// Tokens a cycle of k proposals commits beyond the one every cycle commits: a + a^2 + ... + a^k.
double expected_extra(std::uint64_t k, double a) {
    double extra = 0;
    double power = 1;
    for (std::uint64_t i = 0; i < k; ++i) {
        power *= a;
        extra += power;
    }
    return extra;
}

}  // namespace

void MedianWindow::add(double sample) {
    samples_[next_] = sample;
    next_ = (next_ + 1) % kSize;
    size_ = std::min(size_ + 1, kSize);
}

std::optional<double> MedianWindow::median() const {
    if (size_ == 0) return std::nullopt;
    std::array<double, kSize> sorted = samples_;
    // An insertion sort of at most kSize values (std::sort here draws g++ 12's false -Warray-bounds).
    for (std::size_t i = 1; i < size_; ++i) {
        for (std::size_t j = i; j > 0 && sorted[j] < sorted[j - 1]; --j) std::swap(sorted[j], sorted[j - 1]);
    }
    const std::size_t mid = size_ / 2;
    return size_ % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

SpeculationBackoff::SpeculationBackoff(std::uint64_t limit, SpeculationCosts* carried)
    : limit_(std::max<std::uint64_t>(1, limit)), length_(limit_), carried_(carried) {
    if (carried_ == nullptr) return;
    costs_ = *carried_;
    // The carried times count as one sample each: this generation's own soon outweigh them.
    if (!costs_.pinned) {
        for (auto [window, cost] : {std::pair{&plain_, costs_.plain}, std::pair{&per_proposal_, costs_.per_proposal},
                                    std::pair{&per_cycle_, costs_.per_cycle}})
            if (cost) window->add(*cost);
    }
    // Decided before the first cycle, so that a draft that does not pay never reads the prompt.
    const bool known = cycle_cost(1).has_value();
    const bool never_pays = known && !pays_when_all_accepted();
    const bool not_now = known && costs_.acceptance && best_length(*costs_.acceptance, limit_) == 0;
    if ((never_pays || not_now) && carried_->deferred_generations + 1 < kProbeEvery) {
        ++carried_->deferred_generations;
        paused_for_ = never_pays ? kForever : kLongestPause;
        next_pause_ = kLongestPause;
        return;
    }
    carried_->deferred_generations = 0;
}

SpeculationBackoff::~SpeculationBackoff() {
    if (carried_ == nullptr || carried_->pinned) return;
    carried_->plain = costs_.plain;
    carried_->per_proposal = costs_.per_proposal;
    carried_->per_cycle = costs_.per_cycle;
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

std::optional<double> SpeculationBackoff::cycle_cost(std::uint64_t k) const {
    if (!costs_.plain || !costs_.per_proposal) return std::nullopt;
    return *costs_.plain + static_cast<double>(k) * (*costs_.per_proposal + costs_.per_verified.value_or(0.0)) +
           std::max(0.0, costs_.per_cycle.value_or(0.0));
}

std::optional<double> SpeculationBackoff::gain(std::uint64_t k, double a) const {
    const auto cost = cycle_cost(k);
    if (!cost) return std::nullopt;
    return (1 + expected_extra(k, a)) * *costs_.plain - *cost;
}

std::uint64_t SpeculationBackoff::best_length(double a, std::uint64_t most) const {
    if (!cycle_cost(1)) return 0;
    const double plain = *costs_.plain;
    std::uint64_t best = 0;
    double best_rate = (1 + kMargin) / plain;
    for (std::uint64_t k = 1; k <= most; ++k) {
        const double rate = (1 + expected_extra(k, a)) / *cycle_cost(k);
        if (rate > best_rate) {
            best = k;
            best_rate = rate;
        }
    }
    return best;
}

bool SpeculationBackoff::pays_when_all_accepted() const {
    for (std::uint64_t k = 1; k <= limit_; ++k)
        if (const auto g = gain(k, 1.0); !g || *g > 0) return true;
    return false;
}

void SpeculationBackoff::measure(MedianWindow& window, std::optional<double>& cost, double sample) {
    window.add(sample);
    cost = window.median();
}

void SpeculationBackoff::pause() {
    paused_for_ = next_pause_;
    next_pause_ = std::min(kLongestPause, next_pause_ * 2);
}

void SpeculationBackoff::record(const CycleRecord& cycle) {
    if (cycle.committed == 0) return;
    if (cycle.proposed == 0) {
        if (cycle.target_seconds && !costs_.pinned) {
            measure(plain_, costs_.plain,
                    cycle.cycle_seconds.value_or(*cycle.target_seconds) / static_cast<double>(cycle.committed));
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
        const double propose = cycle.propose_seconds.value_or(0.0);
        if (cycle.propose_seconds) measure(per_proposal_, costs_.per_proposal, propose / proposed);
        // Everything the cycle took beyond its proposals and a plain cycle: the verification pass's
        // extra width, the draft's catch-up and rewind, scoring rows. A pass of a few tokens costs
        // about what a pass of one does plus a fixed extra, so that extra is counted per cycle, not
        // per proposal; only the draft's steps grow with the proposal. Without the whole cycle's
        // time, its passes'.
        if (cycle.target_seconds && costs_.plain)
            measure(per_cycle_, costs_.per_cycle,
                    cycle.cycle_seconds.value_or(*cycle.target_seconds + propose) - propose - *costs_.plain);
        // Without a recent plain step there is nothing to compare with: take one.
        if (!costs_.plain || since_plain_ >= kPlainRefresh) {
            paused_for_ = 1;
            measuring_plain_ = true;
            return;
        }
    }
    decide();
    // Until the plain time rests on a few samples, plain steps alternate with proposing cycles.
    if (!costs_.pinned && paused_for_ == 0 && plain_.size() < kTrusted) {
        paused_for_ = 1;
        measuring_plain_ = true;
    }
}

void SpeculationBackoff::decide() {
    const auto a = acceptance();
    if (!a || !cycle_cost(1)) return;
    // A proposer that loses even when all it proposes is accepted: making and verifying proposals
    // costs more than the plain steps they save. Only on a few proposing cycles' times, not one.
    if (!pays_when_all_accepted() && (costs_.pinned || proposing_cycles_ >= kTrusted)) {
        paused_for_ = kForever;
        return;
    }
    // The proposal length no longer than the current one whose expected tokens per second beat
    // plain cycles' by the margin by the most.
    const std::uint64_t best = best_length(*a, length_);
    if (best == 0) {
        pause();
        return;
    }
    length_ = best;
    next_pause_ = kFirstPause;
}

}  // namespace corvane::speculative
