/*
 * Keeps a per-thread pointer to the running render's budget. BudgetScope installs a budget and
 * restores the previous one on exit, so scopes nest. With no scope active every check passes.
 * check_size() applies the byte cap and then charges one step per 4096 bytes.
 */
#include "text/template/budget.hpp"

#include <fmt/format.h>

#include "base/try.hpp"

namespace corvane::text::jinja {
namespace {

thread_local RenderBudget* active = nullptr;

// A copy of this many bytes costs as much as one step.
constexpr std::size_t kBytesPerOperation = 4096;

}  // namespace

BudgetScope::BudgetScope(RenderBudget& budget) : saved_(active) { active = &budget; }
BudgetScope::~BudgetScope() { active = saved_; }

Expected<void> charge(std::uint64_t n) {
    if (!active) return {};
    if (active->operations_left < n) {
        // Drained to zero so every later charge in the same render fails too.
        active->operations_left = 0;
        return error(ErrorKind::LimitExceeded,
                     fmt::format("the template ran more than {} operations", active->limits.max_operations));
    }
    active->operations_left -= n;
    return {};
}

Expected<void> check_length(std::size_t bytes) {
    if (!active || bytes <= active->max_bytes) return {};
    return error(ErrorKind::LimitExceeded,
                 fmt::format("the template built a value larger than {} bytes", active->limits.max_output_bytes));
}

Expected<void> check_size(std::size_t bytes) {
    CORVANE_TRY(check_length(bytes));
    return charge(bytes / kBytesPerOperation);
}

}  // namespace corvane::text::jinja
