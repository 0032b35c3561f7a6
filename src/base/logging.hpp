#pragma once
// Structured logging: one spdlog logger per target ("corvane_server::driver"),
// fields written as key=value in the message, level filter from SPDLOG_LEVEL.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace corvane::logging {

// A parsed filter: directives "target=level" or a bare "level" (the default).
// A directive applies to its target and every target below it ("a" covers "a::b").
class Filter {
  public:
    // Returns nullopt when the text does not parse.
    static std::optional<Filter> parse(std::string_view text);
    static Filter info();

    spdlog::level::level_enum level_for(std::string_view target) const;

  private:
    struct Directive {
        std::string target;  // empty: default
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;
};

struct Settings {
    Filter filter = Filter::info();
    bool color = true;
};

// Reads SPDLOG_LEVEL (falling back to "info" silently); colour is on when standard error is a
// terminal and NO_COLOR is unset or empty.
Settings settings_from_env();
Settings settings_from_env(bool stderr_is_terminal);

// Installs the process-wide sink writing to standard error. The first call wins;
// later calls keep the installed settings and return false.
bool install(const Settings& settings);

// The logger of a target, created on first use with the installed filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Collects formatted lines (no colour) for tests.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> lines();
    void clear();

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Routes every logger's output to `sink` (in addition to standard error if installed);
// pass nullptr to detach. For tests.
void set_capture(std::shared_ptr<CaptureSink> sink);

}  // namespace corvane::logging
