// Runtime settings read from an injected environment.
#include <gtest/gtest.h>

#include <map>

#include "ort/runtime_config.hpp"

namespace corvane::ort {
namespace {

// Reads variables from a copy of the map instead of the process environment. An absent key gives
// nullopt, so that setting keeps its default.
RuntimeConfig from(std::map<std::string, std::string> vars) {
    return runtime_config_from_env([vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

NamedProviderSpec named(std::string name, std::map<std::string, std::string> options = {}) {
    return NamedProviderSpec{std::move(name), std::move(options)};
}

TEST(RuntimeConfig, Defaults) {
    auto c = from({});
    EXPECT_TRUE(c.ep.empty());
    EXPECT_EQ(c.cuda_device, 0);
    EXPECT_EQ(c.cuda_attention, CudaAttentionMode::Auto);
    EXPECT_FALSE(c.intra_op_threads.has_value());
    EXPECT_FALSE(c.webgpu_validation || c.cuda_graph || c.cuda_graph_set || c.device_kv || c.profile);
    EXPECT_EQ(c.spec_prompt, "Once upon a time, there was a small robot who");
    EXPECT_EQ(c.spec_max_new_tokens, 32u);
    EXPECT_EQ(c.spec_k, 4u);
    EXPECT_EQ(c.mb_prompt, "<bos>The capital of France is");
    EXPECT_EQ(c.mb_max, 64u);
}

TEST(RuntimeConfig, ProviderList) {
    struct Case {
        const char* value;
        std::vector<ExecutionProviderSpec> expected;
    };
    // Empty or blank lists give cpu, and names are lower-cased. A bare plugin stays a named item,
    // while plugin: starts an inline spec. Inline keys match ignoring case and opt. prefixes are
    // stripped. Unknown items, an empty opt. key and an empty device= or name= are ignored, but an
    // empty option value is kept.
    const Case cases[] = {
        {"", {named("cpu")}},
        {" , ,", {named("cpu")}},
        {"CPU, WebGPU", {named("cpu"), named("webgpu")}},
        {"plugin", {named("plugin")}},
        {"plugin:", {PluginProviderSpec{"", {}, std::nullopt, std::nullopt}}},
        {"Plugin: /opt/x.dylib | NAME = mine | Device=gpu | opt.Mode=Fast | opt.=1 | junk",
         {PluginProviderSpec{"/opt/x.dylib", {{"Mode", "Fast"}}, "mine", "gpu"}}},
        {"PLUGIN:/a.so|device=|device=npu|name=", {PluginProviderSpec{"/a.so", {}, std::nullopt, "npu"}}},
        {"plugin:/a.so|OPT.Key=", {PluginProviderSpec{"/a.so", {{"Key", ""}}, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) EXPECT_EQ(from({{"CORVANE_EP", c.value}}).ep, c.expected) << c.value;
}

TEST(RuntimeConfig, ProviderOptionsGoToNamedItems) {
    // Pairs keep their order and duplicates. An item without = and one with an empty key are
    // dropped. The named item gets them as a map where the later a=2 wins, while the inline plugin
    // item gets none.
    auto c = from({{"CORVANE_EP", "webgpu,plugin:/x.so"}, {"CORVANE_EP_OPTIONS", "a=1,b,a=2,=3"}});
    EXPECT_EQ(c.ep_options, (OptionPairs{{"a", "1"}, {"a", "2"}}));
    ASSERT_EQ(c.ep.size(), 2u);
    EXPECT_EQ(c.ep[0], ExecutionProviderSpec(named("webgpu", {{"a", "2"}})));
    EXPECT_TRUE(std::get<PluginProviderSpec>(c.ep[1]).options.empty());
    // Keys and values are trimmed, and an empty value is kept.
    EXPECT_EQ(from({{"CORVANE_EP_OPTIONS", " K = v , x= "}}).ep_options, (OptionPairs{{"K", "v"}, {"x", ""}}));
}

TEST(RuntimeConfig, SignedSettings) {
    struct Case {
        const char* var;
        const char* value;
        std::optional<std::int32_t> valid;  // nullopt: kept as raw text
    };
    // White space is trimmed and a leading + is accepted. -0 is a valid device, but -1 is rejected
    // and so are zero threads. 2147483647 fits int32, while 2147483648 overflows and is rejected.
    const Case cases[] = {
        {"CORVANE_CUDA_DEVICE", " 2 ", 2},
        {"CORVANE_CUDA_DEVICE", "-0", 0},
        {"CORVANE_CUDA_DEVICE", "-1", {}},
        {"CORVANE_CUDA_DEVICE", "x", {}},
        {"CORVANE_CUDA_DEVICE", "", {}},
        {"CORVANE_CUDA_DEVICE", "2147483648", {}},
        {"CORVANE_CUDA_DEVICE", "+", {}},
        {"CORVANE_INTRA_OP_THREADS", "0", {}},
        {"CORVANE_INTRA_OP_THREADS", "+8", 8},
        {"CORVANE_INTRA_OP_THREADS", " ", {}},
        {"CORVANE_INTRA_OP_THREADS", "2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        auto config = from({{c.var, c.value}});
        // Every thread case sets the variable, so the optional holds a value and is dereferenced
        // here.
        auto value = std::string(c.var) == "CORVANE_CUDA_DEVICE" ? config.cuda_device : *config.intra_op_threads;
        if (c.valid) {
            EXPECT_EQ(value, *c.valid) << c.var << "=" << c.value;
        } else {
            ASSERT_FALSE(value.has_value()) << c.var << "=" << c.value;
            // The rejected text is kept as given, untrimmed, so " " stays " ".
            EXPECT_EQ(value.error(), c.value);
        }
    }
}

TEST(RuntimeConfig, CudaAttention) {
    // Matched ignoring case after trimming. Default and empty both give Auto; any other word is
    // kept as the error text.
    EXPECT_EQ(from({{"CORVANE_CUDA_ATTENTION", " Default "}}).cuda_attention, CudaAttentionMode::Auto);
    EXPECT_EQ(from({{"CORVANE_CUDA_ATTENTION", "FUSED"}}).cuda_attention, CudaAttentionMode::Fused);
    EXPECT_EQ(from({{"CORVANE_CUDA_ATTENTION", "unfused"}}).cuda_attention, CudaAttentionMode::Unfused);
    EXPECT_EQ(from({{"CORVANE_CUDA_ATTENTION", ""}}).cuda_attention, CudaAttentionMode::Auto);
    EXPECT_EQ(from({{"CORVANE_CUDA_ATTENTION", "flash"}}).cuda_attention.error(), "flash");
}

TEST(RuntimeConfig, Flags) {
    // DEVICE_KV accepts yes and on in any case after trimming and rejects 2. PROFILE accepts yes
    // but rejects on, TRUE and " 1".
    EXPECT_TRUE(from({{"CORVANE_DEVICE_KV", " Yes "}}).device_kv);
    EXPECT_TRUE(from({{"CORVANE_DEVICE_KV", "\xC2\xA0on\t"}}).device_kv);  // Unicode white space trimmed
    EXPECT_FALSE(from({{"CORVANE_DEVICE_KV", "2"}}).device_kv);
    EXPECT_FALSE(from({{"CORVANE_DEVICE_KV", "tru\xFF"}}).device_kv);
    EXPECT_FALSE(from({{"CORVANE_PROFILE", "on"}}).profile);
    EXPECT_FALSE(from({{"CORVANE_PROFILE", "TRUE"}}).profile);
    EXPECT_FALSE(from({{"CORVANE_PROFILE", " 1"}}).profile);
    EXPECT_TRUE(from({{"CORVANE_PROFILE", "yes"}}).profile);
    // A value that does not parse still marks cuda_graph_set, while cuda_graph stays false.
    auto graph = from({{"CORVANE_CUDA_GRAPH", "nope"}});
    EXPECT_FALSE(graph.cuda_graph);
    EXPECT_TRUE(graph.cuda_graph_set);
    // Counts as set even when empty.
    EXPECT_TRUE(from({{"CORVANE_SPEC_ALLOW_SLOW", ""}}).spec_allow_slow);
}

TEST(RuntimeConfig, UnsignedAndText) {
    // 0 is raised to 1, and + is accepted. A leading space, a value past 64 bits or a minus sign
    // leaves the default.
    EXPECT_EQ(from({{"CORVANE_SPEC_K", "0"}}).spec_k, 1u);
    EXPECT_EQ(from({{"CORVANE_SPEC_K", "+9"}}).spec_k, 9u);
    EXPECT_EQ(from({{"CORVANE_SPEC_MAX_NEW_TOKENS", " 7"}}).spec_max_new_tokens, 32u);
    EXPECT_EQ(from({{"CORVANE_MB_MAX", "18446744073709551616"}}).mb_max, 64u);
    EXPECT_EQ(from({{"CORVANE_MB_MAX", "-1"}}).mb_max, 64u);
    // An empty TRACE is unset, but an empty FIM_MODEL_DIR is kept as an empty string, and an
    // all-space EP_NAME is unset.
    EXPECT_FALSE(from({{"CORVANE_TRACE", ""}}).trace.has_value());
    EXPECT_EQ(from({{"CORVANE_FIM_MODEL_DIR", ""}}).fim_model_dir, "");
    EXPECT_EQ(from({{"CORVANE_EP_NAME", "  "}}).ep_name, std::nullopt);
    EXPECT_EQ(from({{"CORVANE_EP_DEVICE", " Gpu "}}).ep_device, "Gpu");
    EXPECT_EQ(from({{"CORVANE_SPEC_DRAFT", "/d/\xFF"}}).spec_draft, "/d/\xFF");  // raw bytes kept
}

TEST(RuntimeConfig, MetalLibraryFallsBackToMlxVariable) {
    // An empty CORVANE_METAL_EP_LIB falls back to CORVANE_MLX_EP_LIBRARY; a non-empty one wins.
    EXPECT_EQ(from({{"CORVANE_METAL_EP_LIB", ""}, {"CORVANE_MLX_EP_LIBRARY", "/x/mlx.dylib"}}).metal_ep_library,
              "/x/mlx.dylib");
    EXPECT_EQ(from({{"CORVANE_METAL_EP_LIB", "/m.dylib"}, {"CORVANE_MLX_EP_LIBRARY", "/x"}}).metal_ep_library,
              "/m.dylib");
    EXPECT_FALSE(from({{"CORVANE_EP_LIBRARY", ""}}).ep_library.has_value());
}

TEST(RuntimeConfig, ProcessRecordIsBuiltOnce) {
    // Built on the first call and cached. Changing CORVANE_EP afterwards changes neither the
    // address nor the ep list.
    const auto* first = &runtime_config();
    ::setenv("CORVANE_EP", "webgpu", 1);
    EXPECT_EQ(&runtime_config(), first);
    EXPECT_EQ(runtime_config().ep, first->ep);
    ::unsetenv("CORVANE_EP");
}

}  // namespace
}  // namespace corvane::ort
