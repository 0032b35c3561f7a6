// The intra-op thread count from the CPUs the process may run on.
#include <gtest/gtest.h>

#include <sched.h>

#include "ort/cpu_set.hpp"

namespace corvane::ort {
namespace {

// Counts the distinct (package, core) pairs among the allowed CPUs. A CPU without topology counts
// as its own core, and an empty list still gives 1 thread.
TEST(CpuSet, ThreadsPerPhysicalCoreOfTheAllowedCpus) {
    using Core = std::pair<int, int>;
    const struct {
        const char* name;
        std::vector<AllowedCpu> cpus;
        std::int32_t threads;
    } cases[] = {
        {"no CPU read", {}, 1},
        {"one CPU", {{3, Core{0, 3}}}, 1},
        {"four cores of eight", {{0, Core{0, 0}}, {1, Core{0, 1}}, {2, Core{0, 2}}, {3, Core{0, 3}}}, 4},
        {"two cores with their SMT siblings", {{0, Core{0, 0}}, {1, Core{0, 1}}, {8, Core{0, 0}}, {9, Core{0, 1}}}, 2},
        {"the same core id in two packages", {{0, Core{0, 0}}, {16, Core{1, 0}}}, 2},
        {"no topology: each CPU a core", {{0, std::nullopt}, {5, std::nullopt}, {6, std::nullopt}}, 3},
        {"some without topology", {{0, Core{0, 0}}, {4, Core{0, 0}}, {7, std::nullopt}}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(intra_op_threads_for(c.cpus), c.threads) << c.name;
}

TEST(CpuSet, AllowedCpusAreTheAffinityMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    const auto cpus = allowed_cpus();
    // allowed_cpus must report as many CPUs as the affinity mask holds, each of them set in the
    // mask.
    ASSERT_EQ(cpus.size(), static_cast<std::size_t>(CPU_COUNT(&mask)));
    for (const auto& c : cpus) EXPECT_TRUE(CPU_ISSET(c.cpu, &mask)) << c.cpu;
    // The default thread count stays between 1 and the number of allowed CPUs.
    EXPECT_GE(default_intra_op_threads(), 1);
    EXPECT_LE(default_intra_op_threads(), static_cast<std::int32_t>(cpus.size()));
}

}  // namespace
}  // namespace corvane::ort
