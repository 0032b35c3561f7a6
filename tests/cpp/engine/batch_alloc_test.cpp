// Heap allocations per steady decoding step of the continuous batcher. This binary replaces the global
// operator new with a counting one; each allocation made while counting is attributed by its call stack:
// - run: under OrtSession::run_with_binding (ONNX Runtime's own work for the forward pass, its outputs);
// - ort: in ONNX Runtime outside a run (tensor creation, binding, output fetching);
// - ours: everything else.
// ONNX Runtime's tensor arena allocates with aligned malloc, not operator new, so it is not counted.
// Set CORVANE_ALLOC_SITES=N to print the stack of every allocation of ours in measured step N.
// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <gtest/gtest.h>

#include "engine/entry/continuous_batcher.hpp"
#include "engine/entry/engine.hpp"

namespace {

struct Counts {
    std::size_t ours = 0;
    std::size_t ort = 0;
    std::size_t run = 0;
};

std::atomic<bool> g_counting{false};
bool g_print_sites = false;
Counts g_counts;
thread_local bool t_in_hook = false;

enum class Origin { Ours, Ort, Run };

Origin origin_of_caller() {
    void* frames[96];
    const int n = backtrace(frames, 96);
    bool in_ort = false;
    for (int i = 1; i < n; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) == 0) continue;
        if (info.dli_sname && (std::strstr(info.dli_sname, "OrtSession16run_with_binding") ||
                               std::strstr(info.dli_sname, "OrtSession25run_with_binding_graph_id")))
            return Origin::Run;
        if (info.dli_fname && std::strstr(info.dli_fname, "onnxruntime")) in_ort = true;
    }
    if (!in_ort && g_print_sites) {
        static constexpr char kRule[] = "---- allocation ----\n";
        (void)!write(2, kRule, sizeof(kRule) - 1);
        backtrace_symbols_fd(frames, n < 12 ? n : 12, 2);
    }
    return in_ort ? Origin::Ort : Origin::Ours;
}

void note_allocation() {
    if (!g_counting.load(std::memory_order_relaxed) || t_in_hook) return;
    t_in_hook = true;
    switch (origin_of_caller()) {
        case Origin::Ours: ++g_counts.ours; break;
        case Origin::Ort: ++g_counts.ort; break;
        case Origin::Run: ++g_counts.run; break;
    }
    t_in_hook = false;
}

void* counted_alloc(std::size_t size, std::size_t align = 0) {
    note_allocation();
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align > alignof(std::max_align_t)) {
        if (posix_memalign(&p, align, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size);
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = counted_alloc(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;

// Allocations of ours per steady step (measured on these fixtures: static 2, with 5 at worst;
// shared 4, with 7 at worst):
// - the step's output vector, drained every step as the driver does;
// - the shape of the logits tensor wrapping what ONNX Runtime returned;
// - shared buffer only: the attention-mask view (its width changes every step) and its holder;
// - at most one per row for text that outgrows a string's inline buffer (a piece text owned by
//   its event, or the tokenizer decoder chain's intermediate strings for a long window).
constexpr std::size_t kRows = 4;
std::size_t max_ours_per_step(const std::string& decoder) { return (decoder == "shared" ? 4 : 2) + kRows; }

GenerationRequest greedy(std::string_view prompt) {
    GenerationRequest r{PromptInput::text(prompt), {}};
    r.options.max_new_tokens = 40;
    r.options.greedy = true;
    r.options.stop_on_eos = false;
    return r;
}

class BatchAllocationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(BatchAllocationTest, SteadyStepsAllocateOnlyTheirEvents) {
    const auto dir = fs::path(std::getenv("CORVANE_FIXTURES_DIR")) / "batcher_dirs" / GetParam();
    if (!fs::exists(dir)) GTEST_SKIP() << "batcher model directories were not built";
    auto options = ort::SessionOptions::defaults();
    options.intra_op_threads = 1;
    auto engine = Engine::build(dir, {}, options).value();
    auto batcher = engine->create_continuous_batcher(kRows).value();
    for (const char* prompt : {"The quick brown fox", "Hello", "Once upon a time there was", "Numbers: 1 2 3"})
        batcher->submit(greedy(prompt)).value();
    // Every row is admitted, prefilled and sampled in the first step; a few more settle capacities.
    for (int i = 0; i < 4; ++i) {
        auto warm_step = batcher->step();
        ASSERT_TRUE(warm_step.has_value()) << warm_step.error().to_string();
        ASSERT_EQ(batcher->drain_outputs().size(), kRows);
    }

    void* warm[4];
    (void)backtrace(warm, 4);  // loads the unwinder before counting
    std::vector<Counts> steps;
    steps.reserve(16);
    const char* sites = std::getenv("CORVANE_ALLOC_SITES");
    for (int i = 0; i < 16; ++i) {
        g_print_sites = sites != nullptr && std::atoi(sites) == i;
        g_counts = {};
        g_counting = true;
        auto stepped = batcher->step();
        auto outputs = batcher->drain_outputs();
        g_counting = false;
        g_print_sites = false;
        ASSERT_TRUE(stepped.has_value()) << stepped.error().to_string();
        ASSERT_EQ(outputs.size(), kRows);
        for (const auto& out : outputs) ASSERT_NE(out.piece(), nullptr);
        steps.push_back(g_counts);
    }
    std::size_t worst = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::printf("step %zu: ours=%zu ort=%zu run=%zu\n", i, steps[i].ours, steps[i].ort, steps[i].run);
        worst = std::max(worst, steps[i].ours);
    }
    RecordProperty("max_ours_per_step", static_cast<int>(worst));
    EXPECT_LE(worst, max_ours_per_step(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Decoders, BatchAllocationTest, ::testing::Values("static", "shared"));

}  // namespace
}  // namespace corvane::engine
