// The command line installs the text-format model converter before any command opens a model.
#include <gtest/gtest.h>

#include <filesystem>

#include "ort/environment.hpp"
#include "ort/session.hpp"
#include "server/cli.hpp"

namespace corvane::server {
namespace {

TEST(CliMain, InstallsTheTextFormatConverter) {
    const std::string path =
        (std::filesystem::path(CORVANE_FIXTURES_DIR) / "textformat" / "decoder_dir" / "decoder.onnx.textproto")
            .string();
    auto env = ort::OrtEnvironment::create("corvane-cli-test");
    ASSERT_TRUE(env) << env.error().to_string();
    // Each call opens a fresh session on the same textproto fixture with default options, so the
    // before and after results differ only in the installed converter.
    auto open = [&] {
        return ort::OrtSession::from_model_file(*env, path, ort::SessionOptions::defaults(ort::RuntimeConfig{}),
                                                ort::RuntimeConfig{});
    };
    // Clearing the converter first keeps earlier tests from affecting this one and shows that
    // opening the textproto fails without a converter.
    ort::set_textproto_converter(nullptr);
    auto before = open();
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().to_string().find("no text-format model converter"), std::string::npos);

    // Even the version command is expected to install the converter, after which the same fixture
    // opens and reports input_ids as its first input.
    ASSERT_TRUE(cli_main({"corvane", "version"}));
    auto after = open();
    ASSERT_TRUE(after) << after.error().to_string();
    EXPECT_EQ(after->input_names().front(), "input_ids");
}

}  // namespace
}  // namespace corvane::server
