#pragma once
// Passing a failure up from a std::expected.
//
// In a function that returns std::expected, CORVANE_TRY(expr) yields the value of `expr`
// (nothing for std::expected<void, E>) or returns its error:
//
//     auto model = CORVANE_TRY(load_model(path));
//     CORVANE_TRY(check(*model));
//
// In a coroutine whose value is a std::expected, CORVANE_CO_TRY declares or assigns the value, or
// only checks:
//
//     CORVANE_CO_TRY(ModelHandle model, co_await resolve_model(state, name));
//     CORVANE_CO_TRY(session, co_await resolve_session(state, id));
//     CORVANE_CO_TRY(validate(request));
//
// The coroutine form is a declaration rather than an expression because g++ 12 cannot compile a
// co_await and a co_return inside one statement expression. Wrap an expression holding an
// unbracketed comma (template arguments) in parentheses.
//
// The error travels as it is when the function's error type is the same, and through an explicit
// constructor when the function's error type wraps the lower one.
#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>

namespace corvane {

// The error a TRY leaves with. It becomes any std::expected<T, F> that can be built from it, so
// the macros need not name the function's return type.
template <typename E>
class PassUp {
  public:
    explicit PassUp(E&& error) : error_(std::move(error)) {}

    template <typename T, typename F>
    requires std::constructible_from<F, E&&>
    operator std::expected<T, F>() && {  // NOLINT(google-explicit-constructor)
        return std::expected<T, F>(std::unexpect, F(std::move(error_)));
    }

  private:
    E error_;
};

namespace detail {

// The error of the expected a TRY holds: moved out of an rvalue, copied from an lvalue.
template <typename X>
PassUp<std::remove_cvref_t<decltype(std::declval<X>().error())>> take_error(X&& result) {
    using E = std::remove_cvref_t<decltype(std::declval<X>().error())>;
    return PassUp<E>(E(std::forward<X>(result).error()));
}

}  // namespace detail
}  // namespace corvane

#define CORVANE_TRY(...)                                                               \
    ({                                                                                 \
        auto&& corvane_try_ = (__VA_ARGS__);                                           \
        if (!corvane_try_) return ::corvane::detail::take_error(CORVANE_TRY_FORWARD_); \
        *CORVANE_TRY_FORWARD_;                                                         \
    })

#define CORVANE_CO_TRY(...) CORVANE_TRY_PICK_(__VA_ARGS__, CORVANE_CO_TRY_DECLARE_, CORVANE_CO_TRY_CHECK_)(__VA_ARGS__)

// Details of the macros above.
#define CORVANE_TRY_FORWARD_ std::forward<decltype(corvane_try_)>(corvane_try_)
#define CORVANE_TRY_PICK_(first, second, chosen, ...) chosen
#define CORVANE_TRY_CONCAT_(a, b) a##b
#define CORVANE_TRY_NAME_(line) CORVANE_TRY_CONCAT_(corvane_try_, line)
#define CORVANE_CO_TRY_CHECK_(...)                                                           \
    do {                                                                                     \
        auto corvane_try_ = (__VA_ARGS__);                                                   \
        if (!corvane_try_) co_return ::corvane::detail::take_error(std::move(corvane_try_)); \
    } while (false)
#define CORVANE_CO_TRY_DECLARE_(declaration, ...) \
    CORVANE_CO_TRY_DECLARE_NAMED_(CORVANE_TRY_NAME_(__LINE__), declaration, __VA_ARGS__)
#define CORVANE_CO_TRY_DECLARE_NAMED_(name, declaration, ...)            \
    auto name = (__VA_ARGS__);                                           \
    if (!name) co_return ::corvane::detail::take_error(std::move(name)); \
    declaration = *std::move(name)
