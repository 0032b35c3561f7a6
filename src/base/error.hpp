#pragma once
// A message with a chain of context messages: the error value that crosses
// component boundaries above the binding layer ("failed to load model …: cause").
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

    // Wraps this error in an outer context message.
    [[nodiscard]] Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Messages from the outermost to the root cause.
    const std::vector<std::string>& chain() const { return chain_; }
    // Every message of the chain joined with ": ".
    std::string to_string() const;

  private:
    std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace corvane
