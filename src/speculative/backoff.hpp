#pragma once
// How much a generation proposes, from what proposing costs and what it has been earning. Each
// cycle the driver reports the cycle's whole time, the proposal's cost (the draft's steps), the
// target pass's cost and what was accepted; from them come the time of a plain cycle, the cost of
// making one proposal, the rest of a proposing cycle beyond a plain one (the verification pass's
// extra width, the draft's catch-up and rewinds, scoring the rows), and the chance that a proposal
// is accepted (over the last few proposing cycles). A cycle proposing k tokens is expected
// to commit 1 + a + ... + a^k tokens; proposing goes on while that rate beats plain cycles' one token
// by a margin, and otherwise pauses for a number of tokens (doubling while it keeps losing, up to a
// bound), after which one probing cycle looks again; a probe accepted whole starts the acceptance
// window anew, so a proposer that starts agreeing later is used again at once. Every time is the
// median of the latest few samples, so that no single noisy timing decides.
// A proposer that loses even when everything is accepted stops for the rest of the generation. The
// output never depends on any of this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::speculative {

// What one cycle proposed, accepted and committed, and what its parts took.
struct CycleRecord {
    std::uint64_t proposed = 0;
    std::uint64_t accepted = 0;
    std::uint64_t committed = 0;
    // The target pass; absent for a pass that also fed a prompt (its time says nothing about decoding).
    std::optional<double> target_seconds;
    // Making the proposal, without the draft's catch-up over tokens it has not seen.
    std::optional<double> propose_seconds;
    // A cycle that proposed nothing while proposing paused: whether what the proposer would have
    // proposed began with the token committed (known only for proposers that cost nothing to ask).
    bool would_have_hit = false;
    // The whole cycle, from its start to its commit and the draft's realignment, catch-up included
    // (but not the reading of a backlog a pause left); absent where `target_seconds` is.
    std::optional<double> cycle_seconds;
};

// Costs of one proposer against its target, in seconds, carried from one generation to the next of
// the same engine: a generation with a draft whose costs are known decides from its first cycle,
// before the draft reads the prompt. Pinned costs are used as given and never measured (tests).
struct SpeculationCosts {
    std::optional<double> plain;         // a plain cycle: one one-token target pass and what goes with it
    std::optional<double> per_proposal;  // making one proposal
    // The target pass's extra time per proposal it verifies (given, never measured: what is measured
    // counts in `per_cycle`; absent: none).
    std::optional<double> per_verified;
    // The acceptance of the latest generations that proposed.
    std::optional<double> acceptance;
    // Generations since the last one that started by proposing.
    std::uint64_t deferred_generations = 0;
    bool pinned = false;
    // A proposing cycle's time beyond a plain cycle's and its proposals' (absent: none).
    std::optional<double> per_cycle;
};

// The median of the latest few samples: a single outlier (a pass that was preempted) moves it no
// further than the other samples reach.
class MedianWindow {
  public:
    static constexpr std::size_t kSize = 5;
    void add(double sample);
    std::optional<double> median() const;
    std::size_t size() const { return size_; }

  private:
    std::array<double, kSize> samples_{};
    std::size_t next_ = 0;
    std::size_t size_ = 0;
};

class SpeculationBackoff {
  public:
    // Plain tokens of the first pause; each pause in a row that follows a losing cycle doubles it.
    static constexpr std::uint64_t kFirstPause = 16;
    static constexpr std::uint64_t kLongestPause = 256;
    // The pause of a proposer that loses even when everything it proposes is accepted.
    static constexpr std::uint64_t kForever = UINT64_MAX;
    // Committed tokens of proposing cycles after which one plain step refreshes the plain cost.
    static constexpr std::uint64_t kPlainRefresh = 128;
    // Proposing cycles the acceptance is taken over.
    static constexpr std::size_t kWindow = 8;
    // Samples of a time before it is trusted: plain steps are taken between proposing cycles until
    // the plain time has this many, and a proposer is stopped for good only on this many proposing
    // cycles.
    static constexpr std::size_t kTrusted = 3;
    // Proposing goes on while its expected tokens per second beat plain cycles' by this fraction.
    static constexpr double kMargin = 0.05;
    // A generation whose carried acceptance says proposing does not pay starts with the longest
    // pause (the draft does not read the prompt); every this many generations one starts proposing
    // anyway, to measure the acceptance again.
    static constexpr std::uint64_t kProbeEvery = 8;

    // `limit`: the method's per-cycle limit, the longest proposal. `carried`: the engine's costs of
    // this proposer (for a draft model), read at the start and updated as cycles are measured.
    explicit SpeculationBackoff(std::uint64_t limit, SpeculationCosts* carried = nullptr);
    ~SpeculationBackoff();
    SpeculationBackoff(const SpeculationBackoff&) = delete;
    SpeculationBackoff& operator=(const SpeculationBackoff&) = delete;

    // The most tokens the next cycle may propose; 0 while proposing pauses.
    std::uint64_t allowance() const { return paused_for_ > 0 ? 0 : length_; }
    void record(const CycleRecord& cycle);

    std::uint64_t length() const { return length_; }
    std::uint64_t paused_for() const { return paused_for_; }
    const SpeculationCosts& costs() const { return costs_; }
    // The chance that a proposal is accepted, over the window; before the first proposing cycle the
    // carried one, if any.
    std::optional<double> acceptance() const;
    // Seconds saved per cycle proposing k tokens at acceptance a, against plain cycles committing as
    // many tokens (negative: a loss); none while a cost is unknown.
    std::optional<double> gain(std::uint64_t k, double a) const;
    // Seconds of a cycle proposing k tokens; none while a cost is unknown.
    std::optional<double> cycle_cost(std::uint64_t k) const;
    // The proposal length up to `most` whose expected tokens per second beat plain cycles' by the
    // margin by the most; 0 when none does.
    std::uint64_t best_length(double a, std::uint64_t most) const;

  private:
    void decide();
    void pause();
    // Whether some proposal length saves time when every proposal is accepted (true while a cost is
    // unknown).
    bool pays_when_all_accepted() const;
    void measure(MedianWindow& window, std::optional<double>& cost, double sample);

    std::uint64_t limit_;
    std::uint64_t length_;
    std::uint64_t paused_for_ = 0;
    bool measuring_plain_ = false;  // the pause is the plain step that measures plain decoding
    bool probing_ = false;          // a pause has ended: the next proposing cycle probes
    std::uint64_t next_pause_ = kFirstPause;
    // Tokens committed by proposing cycles since the last plain step.
    std::uint64_t since_plain_ = 0;
    SpeculationCosts costs_;
    SpeculationCosts* carried_;
    MedianWindow plain_;
    MedianWindow per_proposal_;
    MedianWindow per_cycle_;
    // Accepted proposals and rejections of the latest proposing cycles.
    std::array<std::uint64_t, kWindow> accepted_{};
    std::array<std::uint64_t, kWindow> rejected_{};
    std::size_t cycles_ = 0;
    std::uint64_t proposing_cycles_ = 0;  // of the generation
};

}  // namespace corvane::speculative
