#include "engine/debug_form.hpp"

#include <gtest/gtest.h>

namespace corvane::engine {
namespace {

using namespace debug_form;

TEST(DebugForm, RecordsTuplesListsAndOptionals) {
    EXPECT_EQ(record("HostMailboxBackpressure", {{"capacity", "16"}}), "HostMailboxBackpressure { capacity: 16 }");
    EXPECT_EQ(record("CycleDetected", {}), "CycleDetected");
    // Nested tuple variants render without spaces.
    EXPECT_EQ(tuple("GraphInvalid", tuple("DanglingNode", tuple("NodeId", "3"))), "GraphInvalid(DanglingNode(NodeId(3)))");
    EXPECT_EQ(tuple("NotYetSupported", "DFlash"), "NotYetSupported(DFlash)");
    const std::vector<std::string> items{quoted("a\"b"), quoted("c\\d\n")};
    EXPECT_EQ(list(items), R"(["a\"b", "c\\d\n"])");
    EXPECT_EQ(list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(optional(std::nullopt), "None");
    EXPECT_EQ(optional(quoted("x")), "Some(\"x\")");
}

TEST(DebugForm, AlternateRendering) {
    const std::vector<std::string> items{"1", "2"};
    const std::string inner = record("Inner", {{"items", list(items, true)}}, true);
    EXPECT_EQ(record("Outer", {{"inner", inner}, {"flag", "true"}}, true),
              "Outer {\n"
              "    inner: Inner {\n"
              "        items: [\n"
              "            1,\n"
              "            2,\n"
              "        ],\n"
              "    },\n"
              "    flag: true,\n"
              "}");
    EXPECT_EQ(optional("7", true), "Some(\n    7,\n)");
}

TEST(DebugForm, EngineVisibleTypes) {
    EXPECT_EQ(to_debug(MtpKvMode::AcceptedPrefix), "AcceptedPrefix");
    EXPECT_EQ(to_debug(MtpHiddenLayout::Bshc), "Bshc");
    EXPECT_EQ(to_debug(kv::ResourceGovernorError(kv::ResourceGovernorError::HostMailboxBackpressure{16})),
              "HostMailboxBackpressure { capacity: 16 }");
    EXPECT_EQ(to_debug(kv::ResourceGovernorError(kv::ResourceGovernorError::MissingDiskCapacityProvider{})),
              "MissingDiskCapacityProvider");
    EXPECT_EQ(to_debug(kv::ResourceGovernorError(kv::ResourceGovernorError::InvalidFraction{"vram", "1.5"})),
              "InvalidFraction { tier: \"vram\", fraction: 1.5 }");
}

}  // namespace
}  // namespace corvane::engine
