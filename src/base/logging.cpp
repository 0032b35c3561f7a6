/*
 * Keeps one process-wide State, a never-freed singleton guarded by a mutex, holding the level
 * filter, a fan-out dist sink and one logger per target. Every logger writes into that dist sink,
 * so the standard error sink added by install and the capture sink swapped by set_capture reach
 * loggers created both before and after. A logger's level is set from the filter current when it
 * is created; install reapplies its filter to existing loggers, so loggers made earlier start from
 * the default info filter. Filter::parse turns SPDLOG_LEVEL text into directives, and level_for
 * picks the longest matching target.
 */
#include "base/logging.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::logging {
namespace {

// Case-insensitive, so "WARN" and "Warn" both give warn; "error" maps to spdlog's err, and an
// unknown word gives nullopt, which parse then reads as a target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, spdlog::level::level_enum> names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
    };
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [name, level] : names)
        if (lower == name) return level;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "a::b-c.d" passes; a space or '=' inside a target rejects the filter.
bool is_target_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// Uppercase level, right-aligned in five columns, as in "  INFO".
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    // Levels other than trace, debug, info and warn, that is err, critical and off, print as
    // ERROR.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    // Timestamps are UTC; '*' is the custom level flag, and %^ and %$ bound the range that only
    // the colour sink colours.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
}

struct State {
    std::mutex mutex;
    bool installed = false;
    Filter filter = Filter::info();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
    // The attached capture sink, kept so that set_capture can remove it before adding another.
    std::shared_ptr<CaptureSink> capture;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
    static State* s = new State();  // lives for the process; loggers may log during exit
    return *s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Empty parts are skipped, so "info,,a=debug" parses, but text of only commas or blanks
        // leaves `any` false and yields nullopt.
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        Directive directive;
        if (eq == std::string_view::npos) {
            // A level name is tried first, so a target called "info" cannot be given bare.
            if (auto level = parse_level(part)) {
                directive.level = *level;
            } else {
                for (char c : part)
                    if (!is_target_char(c)) return std::nullopt;
                directive.target = std::string(part);  // a bare target enables everything
                directive.level = spdlog::level::trace;
            }
        } else {
            auto target = trim(part.substr(0, eq));
            auto level = parse_level(trim(part.substr(eq + 1)));
            // "a=", "=debug" and "a=loud" each reject the whole filter.
            if (target.empty() || !level) return std::nullopt;
            for (char c : target)
                if (!is_target_char(c)) return std::nullopt;
            directive.target = std::string(target);
            directive.level = *level;
        }
        filter.directives_.push_back(std::move(directive));
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back({"", spdlog::level::info});
    return filter;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    // The most specific matching directive wins; without any, nothing is logged.
    std::size_t best_len = 0;
    bool found = false;
    auto level = spdlog::level::off;
    for (const auto& d : directives_) {
        // "a" matches "a" and "a::b" but not "ab"; an empty target matches every target.
        bool matches = d.target.empty() ||
                       (target.starts_with(d.target) &&
                        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::")));
        if (!matches) continue;
        // With >=, the later of two equally long matches wins: "info,debug" gives debug, and
        // "a=warn,a::b=trace" gives trace for "a::b::c" and warn for "a::c".
        if (!found || d.target.size() >= best_len) {
            best_len = d.target.size();
            level = d.level;
            found = true;
        }
    }
    // Stays off when nothing matches: the filter "a=debug" gives off for "b".
    return level;
}

Settings settings_from_env() { return settings_from_env(::isatty(STDERR_FILENO) == 1); }

Settings settings_from_env(bool stderr_is_terminal) {
    Settings settings;
    if (const char* text = std::getenv("SPDLOG_LEVEL")) {
        // An unparsable SPDLOG_LEVEL leaves the default info filter in place.
        if (auto filter = Filter::parse(text)) settings.filter = std::move(*filter);
    }
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR only counts when it is set and not empty.
    settings.color = stderr_is_terminal && !(no_color && *no_color);
    return settings;
}

bool install(const Settings& settings) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A second call changes nothing and returns false.
    if (s.installed) return false;
    s.installed = true;
    s.filter = settings.filter;
    if (settings.color) {
        // color_mode::always because settings.color has already taken the terminal check into
        // account.
        s.stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always);
    } else {
        s.stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    }
    s.stderr_sink->set_formatter(make_formatter());
    s.dist->add_sink(s.stderr_sink);
    // Loggers created before install take the new filter's levels here.
    for (auto& [name, log] : s.loggers) log->set_level(s.filter.level_for(name));
    return true;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A repeated target gets the same logger; std::less<> lets the map be searched with a
    // string_view without building a string.
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    auto log = std::make_shared<spdlog::logger>(std::string(target), s.dist);
    log->set_level(s.filter.level_for(target));
    // Flushing at trace flushes after every message that passes the level.
    log->flush_on(spdlog::level::trace);
    s.loggers.emplace(std::string(target), log);
    return log;
}

void set_capture(std::shared_ptr<CaptureSink> sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The previous capture sink is detached first, so only one capture sink receives output.
    if (s.capture) s.dist->remove_sink(s.capture);
    s.capture = std::move(sink);
    if (s.capture) {
        // No time and no colour, for lines such as "info corvane::x: message".
        s.capture->set_pattern("%l %n: %v");
        s.dist->add_sink(s.capture);
    }
}

std::vector<std::string> CaptureSink::lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the sink's mutex.
    return lines_;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// base_sink calls this with its mutex held, so appending to lines_ here is guarded by the same
// mutex that lines and clear take.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
}

}  // namespace corvane::logging
