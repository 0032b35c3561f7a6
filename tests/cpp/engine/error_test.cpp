/*
 * Checks that step_failure fills a step's message template with its values and then the lower
 * error's message, whether that lower error comes as text or as an Error. An Error renders the
 * same as its string, but its own chain is kept below the step's text. Every template must have
 * one placeholder per value plus a final one for the lower message, and a call with the wrong
 * number of values throws std::logic_error.
 */
#include "engine/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::engine {
namespace {

TEST(StepFailure, FillsTheTemplateWithTheLowerMessage) {
    EXPECT_EQ(step_failure(FailureStep::ResolvePipelineModels, "no such file").to_string(),
              "Failed to resolve pipeline models: no such file");
    EXPECT_EQ(step_failure(FailureStep::PipelineComponent, "vision", "ORT error: bad (code: 2)").to_string(),
              "ORT pipeline component 'vision' failed: ORT error: bad (code: 2)");
    EXPECT_EQ(step_failure(FailureStep::RewindKvSequence, "7", "12", "sequence 7 not found").to_string(),
              "Failed to rewind KV sequence 7 to 12: sequence 7 not found");
    // A lower error given as plain text is folded into the step's single chain link instead of
    // being added as a separate link.
    EXPECT_EQ(step_failure(FailureStep::DeactivateContinuousRow, "x").chain().size(), 1U);
}

TEST(StepFailure, ALowerErrorIsKeptAndReadsAsItsText) {
    // The lower error has two links: the "run failed" context on top of the original ORT message.
    const Error lower = Error("ORT error: bad (code: 2)").context("run failed");
    struct Case {
        Error kept;
        Error text;
    };
    const Case cases[] = {
        {step_failure(FailureStep::ReadLogitsTensor, lower),
         step_failure(FailureStep::ReadLogitsTensor, lower.to_string())},
        {step_failure(FailureStep::PipelineComponent, "vision", lower),
         step_failure(FailureStep::PipelineComponent, "vision", lower.to_string())},
        {step_failure(FailureStep::InitializeContinuousRow, "3", Error("busy")),
         step_failure(FailureStep::InitializeContinuousRow, "3", "busy")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.kept.message(), c.text.message());
        EXPECT_EQ(c.kept.to_string(), c.text.to_string());
    }
    // Only the Error form keeps the links separate: the lowercase step text comes first, followed
    // by each lower link in order.
    EXPECT_EQ(cases[0].kept.chain(),
              (std::vector<std::string>{"failed to read logits tensor", "run failed", "ORT error: bad (code: 2)"}));
    // PipelineComponent needs the component name as a value, so leaving it out throws even when a
    // lower Error is given.
    EXPECT_THROW((void)step_failure(FailureStep::PipelineComponent, Error("lower")), std::logic_error);
}

TEST(StepFailure, EveryTemplateTakesItsValuesAndTheLowerMessage) {
    // The cast loop reaches every step only while the enum runs contiguously from zero and
    // DeactivateContinuousRow stays its last member.
    for (int i = 0; i <= static_cast<int>(FailureStep::DeactivateContinuousRow); ++i) {
        const auto step = static_cast<FailureStep>(i);
        const auto text = failure_template(step);
        std::size_t places = 0;
        // Counts non-overlapping "{}" pairs by resuming two characters past each match; "Failed to
        // rewind KV sequence {} to {}: {}" gives 3, which is two values plus the lower message.
        for (std::size_t pos = text.find("{}"); pos != std::string_view::npos; pos = text.find("{}", pos + 2)) ++places;
        EXPECT_EQ(places, static_cast<std::size_t>(failure_value_count(step)) + 1) << text;
        EXPECT_TRUE(text.ends_with("{}")) << text;
    }
    // The string overload checks the value count in the same way.
    EXPECT_THROW((void)step_failure(FailureStep::PipelineComponent, "lower"), std::logic_error);
}

}  // namespace
}  // namespace corvane::engine
