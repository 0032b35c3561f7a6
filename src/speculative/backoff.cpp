#include "speculative/backoff.hpp"

#include <algorithm>

namespace corvane::speculative {
namespace {

// Moving averages: plain steps vary little, proposing cycles with what was accepted, so these
// follow a change of the text within a few cycles.
constexpr double kPlainWeight = 0.3;
constexpr double kSpeculativeWeight = 0.5;

void blend(std::optional<double>& average, double sample, double weight) {
    average = average ? *average + weight * (sample - *average) : sample;
}

}  // namespace

SpeculationBackoff::SpeculationBackoff(std::uint64_t limit)
    : limit_(std::max<std::uint64_t>(1, limit)), length_(limit_) {}

void SpeculationBackoff::record(const CycleRecord& cycle) {
    if (cycle.committed == 0) return;
    const std::optional<double> per_token =
        cycle.seconds ? std::optional<double>(*cycle.seconds / static_cast<double>(cycle.committed)) : std::nullopt;
    if (cycle.proposed == 0) {
        if (per_token) {
            blend(plain_, *per_token, kPlainWeight);
            since_plain_ = 0;
        }
        paused_for_ -= std::min(paused_for_, cycle.committed);
        if (cycle.would_have_hit && !measuring_plain_) paused_for_ = 0;
        if (paused_for_ == 0) measuring_plain_ = false;
        return;
    }

    // Shorter after a rejection, never below what was just accepted; longer after a proposal of
    // the full length was accepted whole.
    if (cycle.accepted < cycle.proposed)
        length_ = std::clamp<std::uint64_t>(std::max(cycle.accepted + 1, length_ / 2), 1, limit_);
    else if (cycle.proposed >= length_)
        length_ = std::min(limit_, length_ * 2);

    since_plain_ += cycle.committed;
    if (!per_token) return;
    blend(speculative_, *per_token, kSpeculativeWeight);
    // Without a recent plain step there is nothing to compare with: take one.
    if (!plain_ || since_plain_ >= kPlainRefresh) {
        paused_for_ = 1;
        measuring_plain_ = true;
        return;
    }
    if (*speculative_ > *plain_) {
        // A proposal of full length accepted whole that still costs more than plain steps: the
        // proposer itself costs more than it can save, so it stops for the rest of the generation
        // (a draft resumed after a pause would also have to catch up on every paused token).
        if (cycle.accepted == cycle.proposed && cycle.proposed >= limit_) {
            paused_for_ = kForever;
            return;
        }
        paused_for_ = next_pause_;
        next_pause_ = std::min(kLongestPause, next_pause_ * 2);
    } else {
        next_pause_ = kFirstPause;
    }
}

}  // namespace corvane::speculative
