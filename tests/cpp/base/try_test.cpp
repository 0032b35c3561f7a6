/*
 * Tests CORVANE_TRY and CORVANE_CO_TRY over std::expected: on success they yield the value, and on
 * failure they return the error from the enclosing function. The error is converted when that
 * function's error type is built from it, as Upper is from Lower. number, check and owned give a
 * plain value, a void result and a move-only value; same_type and wrapped chain them. Eager is a
 * minimal coroutine that finishes when called, so the coroutine form can be checked with co_await
 * and co_return.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <string>

#include "base/try.hpp"

namespace corvane {
namespace {

struct Lower {
    std::string text;
};

// Wraps a Lower only when asked to, as an upper component's error does.
struct Upper {
    // Explicit, so the wrapped tests show the macro builds an Upper from a Lower by direct
    // construction, not by implicit conversion.
    explicit Upper(Lower lower) : text("upper: " + lower.text) {}
    std::string text;
};

std::expected<int, Lower> number(bool ok) {
    if (!ok) return std::unexpected(Lower{"no number"});
    return 7;
}

std::expected<void, Lower> check(bool ok) {
    if (!ok) return std::unexpected(Lower{"check failed"});
    return {};
}

std::expected<std::unique_ptr<int>, Lower> owned(int value) { return std::make_unique<int>(value); }

std::expected<int, Lower> same_type(bool number_ok, bool check_ok) {
    int n = CORVANE_TRY(number(number_ok));
    CORVANE_TRY(check(check_ok));
    // Dereferences a move-only unique_ptr taken straight from the result; with both checks passing
    // this gives 7 + 1 = 8.
    return n + *CORVANE_TRY(owned(1));
}

std::expected<int, Upper> wrapped(bool number_ok, bool check_ok) {
    int n = CORVANE_TRY(number(number_ok));
    CORVANE_TRY(check(check_ok));
    return n;
}

TEST(Try, PassesTheErrorOrYieldsTheValue) {
    struct Case {
        bool number_ok, check_ok;
        std::optional<std::string> error;
    };
    for (const Case& c :
         {Case{true, true, std::nullopt}, Case{false, true, "no number"}, Case{true, false, "check failed"}}) {
        auto same = same_type(c.number_ok, c.check_ok);
        auto upper = wrapped(c.number_ok, c.check_ok);
        if (!c.error) {
            ASSERT_TRUE(same && upper);
            EXPECT_EQ(*same, 8);
            EXPECT_EQ(*upper, 7);
        } else {
            ASSERT_FALSE(same || upper);
            EXPECT_EQ(same.error().text, *c.error);
            EXPECT_EQ(upper.error().text, "upper: " + *c.error);
        }
    }
}

std::expected<std::string, Lower> read_twice(const std::expected<std::string, Lower>& held) {
    // held is an lvalue: the test below checks that the macro reads it twice without moving the
    // string out, so "ab" gives "abab".
    std::string first = CORVANE_TRY(held);
    return first + CORVANE_TRY(held);
}

TEST(Try, LeavesAnLvalueInPlace) {
    std::expected<std::string, Lower> held = std::string("ab");
    EXPECT_EQ(read_twice(held).value(), "abab");
    EXPECT_EQ(*held, "ab");
    std::expected<std::string, Lower> failed = std::unexpected(Lower{"kept"});
    EXPECT_EQ(read_twice(failed).error().text, "kept");
    EXPECT_EQ(failed.error().text, "kept");
}

// A coroutine that runs to completion when called, its value built from what co_return gives.
template <typename T>
struct Eager {
    struct promise_type {
        std::optional<T> value;
        Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Suspending at the end keeps the frame and its value alive after completion until the
        // destructor destroys the handle; with suspend_never the promise would be freed before
        // get() reads it.
        std::suspend_always final_suspend() noexcept { return {}; }
        template <typename U>
        void return_value(U&& u) {
            value.emplace(std::forward<U>(u));
        }
        // Rethrows, so an exception inside the coroutine reaches the caller.
        void unhandled_exception() { throw; }
    };
    explicit Eager(std::coroutine_handle<promise_type> h) : handle(h) {}
    Eager(const Eager&) = delete;
    ~Eager() { handle.destroy(); }
    T get() { return std::move(*handle.promise().value); }

    // Awaiting a finished coroutine hands over its value without suspending.
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    T await_resume() { return get(); }

    std::coroutine_handle<promise_type> handle;
};

Eager<std::expected<int, Lower>> awaited_number(bool ok) { co_return number(ok); }

Eager<std::expected<int, Upper>> co_wrapped(bool number_ok, bool check_ok) {
    // The declaring form puts n in this scope. With number giving 7, owned(7) follows and the
    // result is 7 + 1 = 8.
    CORVANE_CO_TRY(int n, co_await awaited_number(number_ok));
    CORVANE_CO_TRY(check(check_ok));
    CORVANE_CO_TRY(std::unique_ptr<int> p, owned(n));
    co_return *p + 1;
}

Eager<std::expected<int, Lower>> co_same(bool check_ok) {
    CORVANE_CO_TRY(auto n, number(true));
    CORVANE_CO_TRY(check(check_ok));
    co_return n;
}

TEST(Try, CoroutineFormDeclaresOrChecks) {
    EXPECT_EQ(co_wrapped(true, true).get().value(), 8);
    EXPECT_EQ(co_wrapped(false, true).get().error().text, "upper: no number");
    EXPECT_EQ(co_wrapped(true, false).get().error().text, "upper: check failed");
    EXPECT_EQ(co_same(true).get().value(), 7);
    EXPECT_EQ(co_same(false).get().error().text, "check failed");
}

}  // namespace
}  // namespace corvane
