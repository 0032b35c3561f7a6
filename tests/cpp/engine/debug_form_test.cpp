/*
 * Checks the debug_form helpers that render values as debug text in both compact and alternate
 * (indented) form: records with named fields, tuple variants, lists, optionals and quoted strings.
 * It then checks to_debug on engine enums, kv::ResourceGovernorError variants and metadata
 * proposer specs, whose output is built from those same helpers. Short results are compared
 * exactly. The large specs are matched by prefix, substring and suffix, so fields outside the
 * matched parts can change without breaking the test.
 */
#include "engine/debug_form.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/debug_text.hpp"

namespace corvane::engine {
namespace {

using namespace debug_form;

TEST(DebugForm, RecordsTuplesListsAndOptionals) {
    // Field values are inserted verbatim, so callers pass text that is already rendered, such as
    // "16" or a quoted string.
    EXPECT_EQ(record("HostMailboxBackpressure", {{"capacity", "16"}}), "HostMailboxBackpressure { capacity: 16 }");
    // An empty field list drops the braces and leaves only the name.
    EXPECT_EQ(record("CycleDetected", {}), "CycleDetected");
    // Nested tuple variants render without spaces.
    EXPECT_EQ(tuple("GraphInvalid", tuple("DanglingNode", tuple("NodeId", "3"))),
              "GraphInvalid(DanglingNode(NodeId(3)))");
    EXPECT_EQ(tuple("NotYetSupported", "DFlash"), "NotYetSupported(DFlash)");
    // debug_quoted wraps the text in double quotes and escapes the quote, backslash and newline;
    // list then joins the items with ", " inside brackets without quoting them again.
    const std::vector<std::string> items{debug_quoted("a\"b"), debug_quoted("c\\d\n")};
    EXPECT_EQ(list(items), R"(["a\"b", "c\\d\n"])");
    EXPECT_EQ(list(std::vector<std::string>{}), "[]");
    // optional maps nullopt to None and wraps a present value, unchanged, in Some(...).
    EXPECT_EQ(optional(std::nullopt), "None");
    EXPECT_EQ(optional(debug_quoted("x")), "Some(\"x\")");
}

TEST(DebugForm, AlternateRendering) {
    const std::vector<std::string> items{"1", "2"};
    // In alternate form each field or item gets its own line and a trailing comma. The inner
    // record is rendered first, and the outer one indents that multi-line value by four more
    // spaces, so the nested lines sit at eight and twelve spaces.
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
    // The tier field is rendered quoted and the fraction bare, as a string and a number
    // respectively.
    EXPECT_EQ(to_debug(kv::ResourceGovernorError(kv::ResourceGovernorError::InvalidFraction{"vram", "1.5"})),
              "InvalidFraction { tier: \"vram\", fraction: 1.5 }");
}

TEST(DebugForm, ProposerStatus) {
    EXPECT_EQ(to_debug(metadata::ProposerStatus(metadata::NotYetSupported{metadata::ProposerKind::DFlash})),
              "NotYetSupported(DFlash)");
    // The quotes inside the unknown kind are escaped within its quoted string, shown here as it
    // would read inside an error message.
    EXPECT_EQ(fmt::format("MTP metadata resolved to unexpected proposer status {}",
                          to_debug(metadata::ProposerStatus(metadata::UnknownProposer{"bad \"kind\""}))),
              "MTP metadata resolved to unexpected proposer status Unknown(\"bad \\\"kind\\\"\")");
    metadata::MtpProposerSpec mtp;
    mtp.model = "heads/mtp.onnx";
    mtp.kv_mode = metadata::MtpKvMode::AcceptedPrefix;
    const std::string form = to_debug(metadata::ProposerStatus(mtp));
    // Only the two ends and one field are matched. Default values still appear in the output: 0
    // for the count and "" for empty strings.
    EXPECT_TRUE(form.starts_with("Mtp(MtpProposerSpec { model: \"heads/mtp.onnx\", num_speculative_tokens: 0, "))
        << form;
    EXPECT_NE(form.find(", kv_mode: AcceptedPrefix, "), std::string::npos) << form;
    EXPECT_TRUE(form.ends_with("lm_head_initializer: \"\" })")) << form;

    metadata::SharedKvProposerSpec shared;
    // The third and fourth values of this group render as key_input None and value_input
    // Some("k").
    shared.shared_kv.push_back({"g0", {1, 2}, std::nullopt, "k", std::nullopt, std::nullopt});
    shared.io.kv_ownership = metadata::KvOwnership::Shared;
    shared.io.optional_inputs["mask"] =
        metadata::OptionalInputSpec{"has_mask",
                                    {metadata::AbsentInputKind::Zeros,
                                     {metadata::Representation::fixed(1), metadata::Representation::symbol("s")}}};
    const std::string shared_form = to_debug(shared);
    EXPECT_NE(shared_form.find("shared_kv: [SharedKvGroup { name: \"g0\", target_layers: [1, 2], key_input: None, "
                               "value_input: Some(\"k\"), "),
              std::string::npos)
        << shared_form;
    EXPECT_NE(shared_form.find("kv_ownership: Some(Shared)"), std::string::npos) << shared_form;
    // A map renders as {"key": value} with quoted keys, and Representation values render as tuple
    // variants.
    EXPECT_NE(shared_form.find("optional_inputs: {\"mask\": OptionalInputSpec { presence: \"has_mask\", absent: "
                               "AbsentInputSpec { kind: Zeros, shape: [Fixed(1), Symbol(\"s\")] } }}"),
              std::string::npos)
        << shared_form;
    // The alternate form of a status puts the spec on its own indented line, starting with the
    // empty default model.
    const std::string alternate = to_debug(metadata::ProposerStatus(shared), true);
    EXPECT_TRUE(alternate.starts_with("SharedKv(\n    SharedKvProposerSpec {\n        model: \"\",\n")) << alternate;
}

}  // namespace
}  // namespace corvane::engine
