#pragma once
// The CPUs this process may run on, and the intra-op thread count they give.
//
// Left to itself (no thread count set), ONNX Runtime makes one intra-op thread per physical core of
// the machine and pins each to its core, wherever the process may run: under a CPU set (taskset, a
// container's cpuset) it pins threads outside the set. Sessions therefore always set the count;
// with a count set ONNX Runtime pins nothing, and its threads keep the CPU set they inherit.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace corvane::ort {

// One CPU the process may run on, and its physical core as (package, core id) when the system
// says; a CPU without one counts as a core of its own.
struct AllowedCpu {
    int cpu = 0;
    std::optional<std::pair<int, int>> core;
};

// The CPUs of the calling thread's affinity mask (sched_getaffinity), with their cores from
// /sys/devices/system/cpu/cpuN/topology. Empty when the mask cannot be read.
std::vector<AllowedCpu> allowed_cpus();

// One thread per physical core among `cpus` (SMT siblings share one), as ONNX Runtime's default
// does for the whole machine; at least 1.
std::int32_t intra_op_threads_for(std::span<const AllowedCpu> cpus);

// The intra-op thread count of a session that sets none: intra_op_threads_for(allowed_cpus()).
std::int32_t default_intra_op_threads();

}  // namespace corvane::ort
