#pragma once
// Parts of a connection for the Asio translation unit of the server (server.cpp): the deadline
// its waits run under and the body of the request being handled, read on demand.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/memory_budget.hpp"
#include "server/http/message.hpp"
#include "server/http/server.hpp"

namespace corvane::http::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// The deadline of whatever a connection waits for. Everything of a connection runs on its strand
// (the socket's executor): the coroutine, its waits' completions and this timer, so a deadline
// that passes cancels the operation the connection waits for, never one half started. Moving the
// deadline later costs a store: the timer wakes at the deadline it was armed with and only then
// looks at the current one, arming again if it has moved on. A deadline that has passed cancels
// the socket's operations, which then fail with `expired()` set.
class Deadline : public std::enable_shared_from_this<Deadline> {
  public:
    explicit Deadline(tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}

    void expires_at(Clock::time_point at) {
        at_ = at;
        expired_ = false;
        if (!waiting_ || at < wake_) schedule();
    }
    void expires_after(Clock::duration after) { expires_at(Clock::now() + after); }
    void expires_never() {
        at_ = Clock::time_point::max();
        expired_ = false;
    }
    bool expired() const { return expired_; }
    // The socket is about to close: the timer lets go of it and stops.
    void stop() {
        socket_ = nullptr;
        if (waiting_) timer_.cancel();
        waiting_ = false;
    }

  private:
    void schedule() {
        if (!socket_ || at_ == Clock::time_point::max()) return;
        waiting_ = true;
        wake_ = at_;
        const auto generation = ++generation_;
        timer_.expires_at(wake_);
        timer_.async_wait([self = shared_from_this(), generation](const beast::error_code&) {
            // A wait replaced by an earlier one is not the current wait.
            if (generation == self->generation_) self->woken();
        });
    }
    void woken() {
        waiting_ = false;
        if (!socket_ || at_ == Clock::time_point::max()) return;
        if (Clock::now() < at_) {
            schedule();
            return;
        }
        expired_ = true;
        beast::error_code ignored;
        socket_->cancel(ignored);
    }

    tcp::socket* socket_;
    asio::steady_timer timer_;
    Clock::time_point at_ = Clock::time_point::max();
    Clock::time_point wake_ = Clock::time_point::max();
    std::uint64_t generation_ = 0;
    bool waiting_ = false;
    bool expired_ = false;
};

inline constexpr std::string_view kBodyTimedOut = "the request body did not arrive in time";
inline constexpr std::string_view kBodyMemoryFull = "too many request bodies in flight; retry later";

// Why a body that alone passes the server's body memory is refused (413): no retry can make room.
inline std::string body_memory_exceeded(std::size_t limit) {
    return "the body is larger than the server's body memory of " + std::to_string(limit) + " bytes";
}

// The body of the request being handled, read from the connection on demand.
class ConnectionBody final : public BodySource {
  public:
    // `body_memory` is what the server's bodies in flight share (`limits.body_memory`).
    ConnectionBody(tcp::socket& socket, Deadline& deadline, beast::flat_buffer& buffer, HeaderParser& header,
                   const ServerLimits& limits, MemoryBudget& body_memory, Clock::time_point request_start)
        : socket_(socket),
          deadline_(deadline),
          buffer_(buffer),
          header_(header),
          limits_(limits),
          reservation_(&body_memory),
          request_start_(request_start) {}

    core::Async<std::expected<std::string, BodyReadFailure>> read_all(std::size_t limit) override {
        if (consumed_) co_return std::string();
        consumed_ = true;
        if (header_.is_done()) co_return std::string();
        // The handler runs beside the connection: it takes the socket for the read, unless the
        // drain has already answered on it.
        int free = kFree;
        if (!state_.compare_exchange_strong(free, kReading))
            co_return std::unexpected(BodyReadFailure{false, "the server is shutting down"});
        SocketRelease release{state_};
        // A declared length over the limit is refused before any byte of it is read, and so is
        // one the body memory has no room for: for now while other bodies hold it, for good when
        // it is larger than the whole budget.
        const auto length = header_.content_length();
        if (length && *length > limit) co_return std::unexpected(BodyReadFailure{true, "length limit exceeded", 413});
        if (length) {
            const auto room = reserve(static_cast<std::size_t>(*length));
            if (!room) co_return std::unexpected(room.error());
        }
        // A client that waits for permission to send the body gets it now.
        auto expect = header_.get().find(bhttp::field::expect);
        const bool wants_continue = expect != header_.get().end() && iequals(expect->value(), "100-continue");
        if (wants_continue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            deadline_.expires_after(limits_.body_timeout);
            auto [cec, cn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
            if (cec) co_return std::unexpected(BodyReadFailure{false, cec.message()});
        }
        bhttp::request_parser<bhttp::string_body> parser(std::move(header_));
        parser.body_limit(limit);
        while (!parser.is_done()) {
            // Each read gets the whole progress timeout, within the body's own deadline: from the
            // request's first byte a grace period plus its length at the minimum rate (for a
            // chunked body, what has arrived so far), so that a trickle cannot hold on forever.
            const auto now = Clock::now();
            const auto due = request_start_ + limits_.request_timeout +
                             transfer_time(length ? static_cast<std::size_t>(*length) : parser.get().body().size());
            if (now >= due) co_return refuse(408, kBodyTimedOut);
            deadline_.expires_at(std::min(now + limits_.body_timeout, due));
            auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, kNoThrow);
            if (deadline_.expired()) co_return refuse(408, kBodyTimedOut);
            if (ec == bhttp::error::body_limit)
                co_return std::unexpected(BodyReadFailure{true, "length limit exceeded", 413});
            if (ec) co_return std::unexpected(BodyReadFailure{false, ec.message()});
            if (!length) {
                // A chunked body holds its buffer's capacity, at most the budget: only its size can
                // make it too large.
                const auto& grown = parser.get().body();
                const std::size_t budget = limits_.body_memory;
                const auto room = reserve(grown.size() > budget ? grown.size() : std::min(grown.capacity(), budget));
                if (!room) co_return std::unexpected(room.error());
            }
        }
        deadline_.expires_never();
        complete_.store(true, std::memory_order_release);
        bytes_ = parser.get().body().size();
        co_return std::move(parser.get().body());
    }

    // Takes the socket for the drain's answer; false while the handler is reading the body.
    bool claim_for_answer() {
        int free = kFree;
        return state_.compare_exchange_strong(free, kClaimed);
    }

    // Whether the connection is positioned at the next request.
    bool reusable() const { return header_done_ || complete_.load(std::memory_order_acquire); }
    void note_header_state() { header_done_ = header_.is_done(); }
    std::size_t bytes() const { return bytes_; }
    // 408 or 503 when the body was refused for its time or for the server's body memory: the
    // connection answers that itself.
    unsigned refused() const { return refused_; }
    // The handler is done with the body: its memory goes back to the budget.
    void release_memory() { reservation_.release(); }

  private:
    static constexpr int kFree = 0;
    static constexpr int kReading = 1;
    static constexpr int kClaimed = 2;
    struct SocketRelease {
        std::atomic<int>& socket;
        ~SocketRelease() { socket.store(kFree); }
    };

    std::chrono::milliseconds transfer_time(std::size_t bytes) const {
        return std::chrono::milliseconds(bytes / limits_.body_min_rate * 1000 +
                                         bytes % limits_.body_min_rate * 1000 / limits_.body_min_rate);
    }
    std::expected<void, BodyReadFailure> reserve(std::size_t bytes) {
        switch (reservation_.grow_to(bytes)) {
            case Reserved::ok: return {};
            case Reserved::busy: return refuse(503, kBodyMemoryFull);
            case Reserved::too_large: break;
        }
        return std::unexpected(BodyReadFailure{true, body_memory_exceeded(limits_.body_memory), 413});
    }
    std::unexpected<BodyReadFailure> refuse(unsigned status, std::string_view reason) {
        refused_ = status;
        return std::unexpected(BodyReadFailure{false, std::string(reason), status});
    }

    tcp::socket& socket_;
    Deadline& deadline_;
    beast::flat_buffer& buffer_;
    HeaderParser& header_;
    const ServerLimits& limits_;
    MemoryReservation reservation_;
    Clock::time_point request_start_;
    std::atomic<int> state_{kFree};
    bool consumed_ = false;
    // Set by the handler's read, seen by the client watch.
    std::atomic<bool> complete_{false};
    bool header_done_ = false;
    unsigned refused_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace corvane::http::conn
