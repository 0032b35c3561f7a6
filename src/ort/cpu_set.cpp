/*
 * Reads the calling thread's CPU affinity mask, pairs each allowed CPU with its (package, core)
 * pair from sysfs, and turns that list into an intra-op thread count. allowed_cpus builds the
 * list, intra_op_threads_for counts the distinct cores in it, and default_intra_op_threads chains
 * the two.
 */
#include "ort/cpu_set.hpp"

#include <sched.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <set>
#include <string>

namespace corvane::ort {
namespace {

// Gives nothing when the file cannot be opened or does not begin with an integer.
std::optional<int> read_topology(int cpu, const char* field) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + field);
    int value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

}  // namespace

std::vector<AllowedCpu> allowed_cpus() {
    // The mask's size must cover the kernel's CPU count: grow it until the call stops saying EINVAL.
    for (int count = 1024; count <= (1 << 20); count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) return {};
        const std::size_t size = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) != 0) {
            CPU_FREE(set);
            // EINVAL means the mask is smaller than the kernel's CPU count, so the next, larger
            // size is tried; any other error gives an empty list.
            if (errno == EINVAL) continue;
            return {};
        }
        std::vector<AllowedCpu> cpus;
        for (int cpu = 0; cpu < count; ++cpu) {
            if (!CPU_ISSET_S(cpu, size, set)) continue;
            AllowedCpu a{cpu, std::nullopt};
            auto package = read_topology(cpu, "physical_package_id");
            auto core = read_topology(cpu, "core_id");
            // A core is recorded only when both fields were read; with one of them missing, the
            // CPU counts as a core of its own.
            if (package && core) a.core = std::pair{*package, *core};
            cpus.push_back(a);
        }
        CPU_FREE(set);
        return cpus;
    }
    return {};
}

std::int32_t intra_op_threads_for(std::span<const AllowedCpu> cpus) {
    std::set<std::pair<int, int>> cores;
    std::size_t unknown = 0;
    for (const auto& c : cpus) {
        if (c.core)
            cores.insert(*c.core);
        else
            ++unknown;
    }
    // For example, CPUs 0 and 1 on (0,0), CPU 2 on (0,1) and CPU 3 with no topology give 2 + 1 = 3
    // threads.
    const std::size_t n = cores.size() + unknown;
    // An empty list, as when the mask cannot be read, still gives one thread.
    if (n == 0) return 1;
    // Clamps to the int32 range instead of letting the narrowing wrap.
    return n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(n);
}

std::int32_t default_intra_op_threads() {
    const auto cpus = allowed_cpus();
    return intra_op_threads_for(cpus);
}

}  // namespace corvane::ort
