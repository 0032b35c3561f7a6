#pragma once
// The limits of one rendering: a number of evaluation steps and a size cap for the output and
// for every text or list it builds. Rendering runs on one thread, so the active budget is
// found through the thread rather than passed through every operation.
#include <cstddef>
#include <cstdint>

#include "text/template/error.hpp"

namespace corvane::text::jinja {

struct RenderLimits {
    // Statements, expressions and loop iterations (a large copy counts as several).
    std::uint64_t max_operations = 10'000'000;
    // Bytes of the rendered output, and of any one text or list built on the way.
    std::size_t max_output_bytes = 32 * 1024 * 1024;
};

struct RenderBudget {
    std::uint64_t operations_left = 0;
    std::size_t max_bytes = 0;
    RenderLimits limits;
};

// Makes `budget` the budget of the renderings on this thread for the guard's lifetime.
class BudgetScope {
  public:
    explicit BudgetScope(RenderBudget& budget);
    ~BudgetScope();
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

  private:
    RenderBudget* saved_;
};

// Spends `n` operations of the active budget (none active: free).
Expected<void> charge(std::uint64_t n = 1);
// Fails when a text or list of about `bytes` bytes would pass the size cap; a copy of that
// size is charged as operations.
Expected<void> check_size(std::size_t bytes);
// The size cap alone, for text that grows by appending (the rendered output, a join).
Expected<void> check_length(std::size_t bytes);

}  // namespace corvane::text::jinja
