#pragma once
// How much a generation proposes: the proposal length follows how far recent proposals were
// accepted, and proposing pauses for a number of tokens while cycles that propose cost more time
// per committed token than cycles that propose nothing (plain steps). A poor draft or text with
// nothing to look up thus falls back to near plain decoding; the output never depends on it. A
// pause ends early when a proposal that costs nothing to make would have been accepted.
#include <cstdint>
#include <optional>

namespace corvane::speculative {

// What one cycle proposed, accepted and committed, and how long it took.
struct CycleRecord {
    std::uint64_t proposed = 0;
    std::uint64_t accepted = 0;
    std::uint64_t committed = 0;
    // Absent for a cycle whose target pass also fed the prompt: its time says nothing about decoding.
    std::optional<double> seconds;
    // A cycle that proposed nothing while proposing paused: whether what the proposer would have
    // proposed began with the token committed (known only for proposers that cost nothing to ask).
    bool would_have_hit = false;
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

    // `limit`: the method's per-cycle limit, the longest proposal.
    explicit SpeculationBackoff(std::uint64_t limit);

    // The most tokens the next cycle may propose; 0 while proposing pauses.
    std::uint64_t allowance() const { return paused_for_ > 0 ? 0 : length_; }
    void record(const CycleRecord& cycle);

    std::uint64_t length() const { return length_; }
    std::uint64_t paused_for() const { return paused_for_; }
    // Seconds per committed token, of plain steps and of proposing cycles.
    std::optional<double> plain_cost() const { return plain_; }
    std::optional<double> speculative_cost() const { return speculative_; }

  private:
    std::uint64_t limit_;
    std::uint64_t length_;
    std::uint64_t paused_for_ = 0;
    bool measuring_plain_ = false;  // the pause is the plain step that measures plain decoding
    std::uint64_t next_pause_ = kFirstPause;
    // Tokens committed by proposing cycles since the last plain step.
    std::uint64_t since_plain_ = 0;
    std::optional<double> plain_;
    std::optional<double> speculative_;
};

}  // namespace corvane::speculative
