/*
 * Tests the logging filter, the settings read from the environment, and capture of formatted
 * lines. Filter::parse turns directive text into a filter whose level_for picks the level for a
 * target name. settings_from_env reads SPDLOG_LEVEL and NO_COLOR. set_capture routes logger output
 * into a CaptureSink, which keeps each emitted line as text.
 */
#include <gtest/gtest.h>

#include "base/logging.hpp"

namespace corvane::logging {
namespace {

struct FilterCase {
    const char* text;
    const char* target;
    spdlog::level::level_enum expected;
};

TEST(LoggingFilter, Directives) {
    // A bare level applies to every target. A name=level directive matches that target or one
    // below it after '::', but not a longer name sharing the prefix (corvane_serverx). The longer,
    // more specific directive wins. A target no directive matches gets off unless a bare level is
    // given, and level names ignore case.
    const FilterCase cases[] = {
        {"info", "corvane_server::driver", spdlog::level::info},
        {"debug", "anything", spdlog::level::debug},
        {"corvane_server=debug", "corvane_server::driver", spdlog::level::debug},
        {"corvane_server=debug", "corvane_server", spdlog::level::debug},
        {"corvane_server=debug", "corvane_serverx", spdlog::level::off},
        {"corvane_server=debug", "corvane_ort::env", spdlog::level::off},
        {"warn,corvane_ort=trace", "corvane_ort::session", spdlog::level::trace},
        {"warn,corvane_ort=trace", "corvane_server::driver", spdlog::level::warn},
        {"corvane_ort=trace,corvane_ort::session=error", "corvane_ort::session", spdlog::level::err},
        {"WARN", "x", spdlog::level::warn},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.text);
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.text << " / " << c.target;
    }
}

TEST(LoggingFilter, UnparsableTextIsRejected) {
    // Empty text, unknown level names, an empty target, a space inside a target and one bad
    // directive among good ones all make parse fail.
    for (const char* text : {"", "a=loud", "=info", "a b=info", "a=info,b=nope"}) {
        EXPECT_FALSE(Filter::parse(text)) << text;
    }
}

TEST(LoggingFilter, EnvFallsBackToInfoSilently) {
    setenv("SPDLOG_LEVEL", "not a=valid filter", 1);
    auto settings = settings_from_env();
    EXPECT_EQ(settings.filter.level_for("corvane_server::driver"), spdlog::level::info);
    unsetenv("SPDLOG_LEVEL");
}

TEST(LoggingFilter, ColourOnlyForATerminalWithoutNoColor) {
    struct Case {
        const char* no_color;  // nullptr: unset
        bool terminal;
        bool color;
    };
    // Colour needs both a terminal and NO_COLOR unset or empty; any non-empty value turns it off.
    for (const Case c : {Case{"1", true, false}, Case{"", true, true}, Case{nullptr, true, true},
                         Case{nullptr, false, false}, Case{"", false, false}, Case{"1", false, false}}) {
        if (c.no_color)
            setenv("NO_COLOR", c.no_color, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(settings_from_env(c.terminal).color, c.color)
            << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
    }
    unsetenv("NO_COLOR");
}

TEST(Logging, CaptureSinkSeesTargetsAndFields) {
    auto sink = std::make_shared<CaptureSink>();
    set_capture(sink);
    logger("corvane_server::test")->info("starting corvane server addr={} model={}", "127.0.0.1:8080", "tiny");
    logger("corvane_server::test")->debug("hidden at info");
    set_capture(nullptr);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "info corvane_server::test: starting corvane server addr=127.0.0.1:8080 model=tiny");
}

}  // namespace
}  // namespace corvane::logging
