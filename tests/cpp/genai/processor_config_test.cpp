#include <gtest/gtest.h>

#include <string>

#include "../metadata/temp_dir.hpp"
#include "genai/processor_config.hpp"

using namespace corvane;
using namespace corvane::genai;
using corvane::metadata::testing::TempDir;

namespace {

std::string processor_message(std::string_view text) {
    auto p = parse_processor_config(text);
    return p ? "ok" : p.error().message;
}

std::string compat_message(std::string_view text) {
    auto c = parse_compatibility_config(text);
    return c ? "ok" : c.error().message;
}

}  // namespace

TEST(GenAiProcessorConfig, Faults) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case processor_cases[] = {
        {R"({"processor": {"transforms": []}})", "ok"},
        {R"({"transforms": []})", "missing field `processor`"},
        {R"([])", "invalid length 0, expected struct ProcessorConfig with 1 element"},
        {R"({"processor": null})", "invalid type: null, expected struct Processor"},
        {R"({"processor": {"transforms": null}})", "invalid type: null, expected a sequence"},
        {R"({"processor": {"transforms": [{"operation": {"type": "Resize", "attrs": null}}]}})",
         "invalid type: null, expected a map"},
        {R"({"processor": {"transforms": [{"operation": {"type": null}}]}})", "invalid type: null, expected a string"},
        {R"({"processor": {"transforms": [{"operation": []}]}})",
         "invalid length 0, expected struct ProcessorOperation with 2 elements"},
        {R"({"processor": {"transforms": [{"operation": {"type": "A", "type": "B"}}]}})", "duplicate field `type`"},
        {R"({"processor": {"transforms": [{}]}})", "missing field `operation`"},
    };
    for (const auto& c : processor_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(processor_message(c.text), c.message);
    }
    const Case compat_cases[] = {
        {"{}", "ok"},
        {R"({"text_config": null})", "ok"},
        {R"({"text_config": {"rope_parameters": {"mrope_section": [16, -24, 24]}}})",
         "invalid value: integer `-24`, expected usize"},
        {R"({"text_config": {"rope_parameters": {"mrope_section": [16.5]}}})",
         "invalid type: floating point `16.5`, expected usize"},
        {R"({"text_config": []})", "ok"},
    };
    for (const auto& c : compat_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compat_message(c.text), c.message);
    }
}

TEST(GenAiProcessorConfig, Values) {
    auto p = parse_processor_config(R"({"processor": {"name": "x", "transforms": [
        {"operation": {"name": "r", "type": "Resize"}},
        {"operation": ["Rescale", {"rescale_factor": 0.5}]},
        {"operation": {"type": "Normalize", "attrs": {"mean": [0.5], "b": 1, "mean": [0.25]}}}]}})");
    ASSERT_TRUE(p) << p.error().to_string();
    const auto& t = p->processor.transforms;
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].operation.type, "Resize");
    EXPECT_EQ(t[0].operation.attrs.dump(), "{}");
    EXPECT_EQ(t[1].operation.type, "Rescale");
    EXPECT_EQ(t[1].operation.attrs.dump(), R"({"rescale_factor":0.5})");
    EXPECT_EQ(t[2].operation.attrs.dump(), R"({"mean":[0.25],"b":1})");

    auto c = parse_compatibility_config(R"({"architectures": ["X"], "hidden_size": 8, "vision_config": {"a": [{}]},
        "text_config": {"vocab": 3, "rope_parameters": {"rope_type": "default", "mrope_section": [16, 24, 24]}}})");
    ASSERT_TRUE(c) << c.error().to_string();
    EXPECT_EQ(c->text_config->rope_parameters->mrope_section, (std::vector<std::uint64_t>{16, 24, 24}));
    auto null_section = parse_compatibility_config(R"({"text_config": {"rope_parameters": {"mrope_section": null}}})");
    ASSERT_TRUE(null_section);
    EXPECT_FALSE(null_section->text_config->rope_parameters->mrope_section);
}

TEST(GenAiProcessorConfig, FileReaders) {
    TempDir dir;
    auto missing = read_compatibility_config(dir.path() / "config.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("config.json at " + (dir.path() / "config.json").string() +
                                            " could not be read: No such file or directory"))
        << missing.error();
    auto bad = dir.write("processor_config.json", R"({"transforms": []})");
    auto processor = read_processor_config(bad);
    ASSERT_FALSE(processor);
    EXPECT_EQ(processor.error(), "processor config declared by model.vision.config_filename at " + bad.string() +
                                     " is not valid for compatibility conversion: missing field `processor` at line 1 "
                                     "column 18");
    auto good = dir.write("config.json", R"({"text_config": {"rope_parameters": {"mrope_section": [1, 2]}}})");
    EXPECT_TRUE(read_compatibility_config(good));
}
