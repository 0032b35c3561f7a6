#pragma once
// A message with a chain of context messages: the error value that crosses
// component boundaries above the binding layer ("failed to load model …: cause").
//
// An outer message joins its cause in one of two ways. `wrap` adds a step whose text reads on with
// the cause's ("Failed to advance KV sequence 3: sequence not found"): message() shows the whole
// chain. `context` adds a step that stands for the cause in what a client reads ("model load task
// panicked"): message() shows the outer text only, and to_string() (logs) still shows all.
#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // A lower component's error, its display text becoming the message. CORVANE_TRY passes such
    // errors up through this from functions that return Result.
    template <typename E>
    requires(!std::same_as<std::remove_cvref_t<E>, Error> &&
             requires(const E& e) {
                 { e.to_string() } -> std::convertible_to<std::string>;
             }) explicit Error(const E& cause)
        : Error(cause.to_string()) {}

    // Wraps this error in an outer context message that stands for it in message().
    [[nodiscard]] Error context(std::string outer) && { return std::move(*this).push(std::move(outer), false); }
    [[nodiscard]] Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }
    // Wraps this error in an outer step whose message reads on with this error's whole text.
    [[nodiscard]] Error wrap(std::string outer) && { return std::move(*this).push(std::move(outer), true); }
    [[nodiscard]] Error wrap(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).wrap(std::move(outer));
    }

    // The text shown for this error: the outermost message, followed by its causes when the
    // outermost step was a wrap.
    std::string message() const { return shows_cause_ ? to_string() : chain_.front(); }
    // Messages from the outermost to the root cause.
    const std::vector<std::string>& chain() const { return chain_; }
    // Every message of the chain joined with ": ".
    std::string to_string() const;

  private:
    Error push(std::string outer, bool shows_cause) && {
        chain_.insert(chain_.begin(), std::move(outer));
        shows_cause_ = shows_cause;
        return std::move(*this);
    }

    std::vector<std::string> chain_;
    bool shows_cause_ = false;  // the outermost step was a wrap
};

template <typename T>
using Result = std::expected<T, Error>;

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Fails with `cause` (an Error or a lower component's error) wrapped in a formatted outer step.
template <typename E, typename... Args>
std::unexpected<Error> fail_with(E&& cause, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(std::forward<E>(cause)).wrap(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace corvane
