#include "server/http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/logging.hpp"
#include "server/http/connection.hpp"
#include "server/http/framing.hpp"
#include "server/http/response_head.hpp"
#include "server/http/responses.hpp"
#include "server/http/runtime_impl.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/sse.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace corvane::http {
namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What a closing connection reads and drops, for at most kCloseWait, so that its answer is not
// lost to a reset; a refused one reads less, within the refusal's deadline.
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;
constexpr std::size_t kRefusalDrainLimit = 1024 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(2);
// Bodies this large leave enough freed memory behind to be worth handing back to the system.
constexpr std::size_t kLargeBody = 256 * 1024;
constexpr std::size_t kUntimedWrite = 8 * 1024;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kAcceptLogInterval = std::chrono::seconds(10);
constexpr auto kTrimInterval = std::chrono::seconds(1);

auto server_log() { return logging::logger("corvane_server"); }

}  // namespace

// What the listener, the connections and the drain share.
struct HttpServer::Shared {
    explicit Shared(const ServerLimits& limits) : limits(limits), body_memory(limits.body_memory) {}

    ServerLimits limits;
    std::size_t max_connections = 0;
    Runtime* runtime = nullptr;
    std::atomic<bool> draining{false};
    std::atomic<bool> finishing{false};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> in_flight{0};
    std::atomic<bool> large_request_seen{false};
    // What the request bodies in flight hold (or are about to), at most `limits.body_memory`.
    MemoryBudget body_memory;

    // Run once by finish_drain: what ends each request still running.
    std::mutex mutex;
    std::uint64_t next_ender = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> enders;

    std::uint64_t add_ender(std::function<void()> end) {
        std::unique_lock lock(mutex);
        if (finishing.load()) {
            lock.unlock();
            end();
            return 0;
        }
        auto id = ++next_ender;
        enders.emplace(id, std::move(end));
        return id;
    }
    void remove_ender(std::uint64_t id) {
        std::lock_guard lock(mutex);
        enders.erase(id);
    }
    void end_all() {
        std::unordered_map<std::uint64_t, std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            finishing = true;
            taken.swap(enders);
        }
        for (auto& [id, end] : taken) end();
    }
};

namespace {

using Shared = HttpServer::Shared;
using conn::ConnectionBody;
using conn::Deadline;
using conn::HeaderParser;
using conn::kBodyMemoryFull;
using conn::kBodyTimedOut;
using conn::kNoThrow;

// Watches a connection, while a request that has started work for its client is handled and
// answered, for the client going away. Once the body has been read, the socket turning readable
// with nothing to read (the end of the stream) or failing means the client closed or reset the
// connection: the request's ClientGone fires, and the work it started stops. Bytes of a next
// request (pipelining) mean the client is still there, and the watch ends. One per connection; it
// starts only when something subscribes to the request's signal, so a request that starts no work
// (/health, /metrics) pays no watch. It runs on the connection's strand, whichever thread
// subscribes: its state, the socket's wait and its timer are the connection's, and `end` comes
// before the connection reads the socket again or closes it.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
  public:
    explicit ClientWatch(tcp::socket& socket) : socket_(socket), timer_(socket.get_executor()) {}

    // A request's turn on the connection begins: its signal starts the watch when first subscribed to.
    void begin(const ConnectionBody& body, const std::shared_ptr<core::ClientGone>& gone) {
        const auto turn = ++turn_;
        body_ = &body;
        gone_ = gone;
        gone->watch_on_first_subscription([weak = weak_from_this(), turn] {
            if (auto self = weak.lock())
                asio::dispatch(self->timer_.get_executor(), [self, turn] { self->start(turn); });
        });
    }
    // The request's turn ends: nothing of it is watched any more.
    void end() {
        ++turn_;
        body_ = nullptr;
        gone_.reset();
        if (waiting_) cancel_.emit(asio::cancellation_type::terminal);
        if (polling_) timer_.cancel();
        waiting_ = polling_ = false;
    }

  private:
    // While the handler has not read the body, its bytes would look like a live client: check again later.
    static constexpr auto kBodyPoll = std::chrono::milliseconds(20);

    void start(std::uint64_t turn) {
        if (turn == turn_) look(turn);
    }

    // In the request's turn: fires the signal when the client has gone; else arms the next look
    // unless the client is plainly there.
    void look(std::uint64_t turn) {
        if (!body_->reusable()) {
            polling_ = true;
            timer_.expires_after(kBodyPoll);
            timer_.async_wait([self = shared_from_this(), turn](const beast::error_code& ec) {
                if (!ec) self->polled(turn);
            });
            return;
        }
        char byte = 0;
        const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return gone();
        if (n > 0) return;
        waiting_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           asio::bind_cancellation_slot(cancel_.slot(),
                                                        [self = shared_from_this(), turn](const beast::error_code& ec) {
                                                            self->readable(turn, ec);
                                                        }));
    }
    void polled(std::uint64_t turn) {
        if (turn != turn_) return;
        polling_ = false;
        look(turn);
    }
    void readable(std::uint64_t turn, const beast::error_code& ec) {
        if (turn != turn_) return;
        waiting_ = false;
        if (ec) return gone();
        look(turn);
    }
    void gone() {
        if (auto gone = gone_) gone->fire();
    }

    tcp::socket& socket_;
    asio::steady_timer timer_;
    asio::cancellation_signal cancel_;
    std::uint64_t turn_ = 0;
    const ConnectionBody* body_ = nullptr;
    std::shared_ptr<core::ClientGone> gone_;
    bool waiting_ = false;
    bool polling_ = false;
};

// Ends the watch of a request's turn on the connection, however the turn ends.
struct WatchTurn {
    ClientWatch& watch;
    ~WatchTurn() { watch.end(); }
};

// The answer the drain gives a request whose handler is still running: written straight to the
// socket, which nothing else touches at that moment (the connection waits for the handler and
// the handler is not reading the body).
void answer_shutting_down(int fd) {
    static const std::string kAnswer = [] {
        std::string body = R"({"error":{"message":"server is shutting down","type":"server_error"}})";
        return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nconnection: close\r\n"
               "content-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

// What the drain's end reaches in one connection: the request whose handler runs, or the stream
// it writes. Registered once per connection, so requests take no server-wide lock.
class ConnectionEnd {
  public:
    void end() {
        std::function<void()> interrupt;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            if (fd_ >= 0 && body_) {
                if (body_->claim_for_answer()) {
                    answer_shutting_down(fd_);
                    answered_ = true;
                } else {
                    // The handler is reading the body: end that read, the connection answers.
                    ::shutdown(fd_, SHUT_RD);
                    body_cut_ = true;
                }
            }
            interrupt = interrupt_stream_;
        }
        if (interrupt) interrupt();
    }
    void enter_handler(int fd, ConnectionBody* body) {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        body_ = body;
    }
    enum class Left { normally, answered, body_cut };
    // Whether the drain answered while the handler ran (the connection then writes nothing) or
    // cut the body it was reading (the connection answers for the drain).
    Left leave_handler() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
        body_ = nullptr;
        if (answered_) return Left::answered;
        return body_cut_ ? Left::body_cut : Left::normally;
    }
    // Whether the end has already come, for the caller to interrupt at once.
    bool stream(std::function<void()> interrupt) {
        std::lock_guard lock(mutex_);
        interrupt_stream_ = std::move(interrupt);
        return ended_;
    }

  private:
    std::mutex mutex_;
    int fd_ = -1;
    ConnectionBody* body_ = nullptr;
    std::function<void()> interrupt_stream_;
    bool ended_ = false;
    bool answered_ = false;
    bool body_cut_ = false;
};

std::string path_of(std::string_view target) {
    auto q = target.find('?');
    auto path = target.substr(0, q);
    if (path.empty()) return "/";
    return std::string(path);
}

void fill_headers(bhttp::fields& fields, const Response& response) {
    for (const auto& h : response.headers) fields.insert(h.name, h.value);
}

// `head` is the connection's buffer for the answer's head, reused from answer to answer.
core::Async<bool> write_plain(tcp::socket& socket, Deadline& deadline, std::string& head, const Response& response,
                              unsigned version, bool keep_alive, bool head_only, std::chrono::milliseconds timeout) {
    const std::size_t length = response.body_size();
    // A small answer fits the socket's send buffer and goes out at once: only a larger one can
    // be held up by a client that does not read, and needs the deadline.
    if (length > kUntimedWrite)
        deadline.expires_after(timeout);
    else
        deadline.expires_never();
    write_response_head(head, response, version, keep_alive, length);
    // One gather write: the head, the body and the shared text after it, none copied into another.
    std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::const_buffer(), asio::const_buffer()};
    if (!head_only) {
        buffers[1] = asio::buffer(response.body);
        if (response.shared_tail) buffers[2] = asio::buffer(*response.shared_tail);
    }
    auto [ec, n] = co_await asio::async_write(socket, buffers, kNoThrow);
    co_return !ec;
}

bool is_event_stream(const Response& response) {
    auto type = response.header("content-type");
    return type && type->starts_with("text/event-stream");
}

// Sends the stream's items as chunks until its senders are gone; false when the client is.
// When the drain ends the stream early, the client still gets an error event and "[DONE]".
core::Async<bool> write_stream(tcp::socket& socket, Deadline& deadline, Response& response, unsigned version,
                               bool keep_alive, const Shared& shared) {
    const auto timeout = shared.limits.body_timeout;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
    fill_headers(res, response);
    res.chunked(true);
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    deadline.expires_after(timeout);
    auto [header_ec, header_n] = co_await bhttp::async_write_header(socket, sr, kNoThrow);
    if (header_ec) co_return false;
    auto& body = *response.stream;
    const std::string done = core::sse_done_event();
    std::string batch;
    bool done_sent = false;
    for (bool ended = false; !ended;) {
        // Waiting for the next item is not the client's time.
        deadline.expires_never();
        auto item = co_await body.receive();
        if (item) {
            batch = std::move(*item);
        } else if (shared.finishing.load()) {
            // Cut short: whatever is queued goes out, then the end the client waits for.
            batch.clear();
            ended = true;
        } else {
            break;
        }
        // Whatever else is already queued goes out in the same chunk.
        while (auto more = body.try_receive()) batch.append(*more);
        if (!batch.empty()) done_sent = batch.ends_with(done);
        if (ended && !done_sent && is_event_stream(response)) {
            batch += core::sse_error_event("server is shutting down");
            batch += done;
        }
        if (batch.empty()) continue;
        deadline.expires_after(timeout);
        auto [ec, n] = co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(batch)), kNoThrow);
        if (ec) co_return false;
    }
    deadline.expires_after(timeout);
    auto [ec, n] = co_await asio::async_write(socket, bhttp::make_chunk_last(), kNoThrow);
    co_return !ec;
}

// Counts a value up for the lifetime of the guard.
class Counted {
  public:
    explicit Counted(std::atomic<std::size_t>& counter) : counter_(counter) { counter_.fetch_add(1); }
    // Takes over a count already made.
    Counted(std::atomic<std::size_t>& counter, std::adopt_lock_t) : counter_(counter) {}
    ~Counted() { counter_.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

  private:
    std::atomic<std::size_t>& counter_;
};

// Closes gracefully: what the client still sends (an unread body) is read and dropped until
// `due` (at most `limit` bytes), so that the answer is not lost to a reset.
core::Async<void> close_connection(tcp::socket& socket, Deadline& deadline, std::size_t limit, Clock::time_point due) {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    deadline.expires_at(due);
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < limit;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
        if (ec) break;
        drained += n;
    }
    deadline.stop();
    socket.close(ignored);
}

// Reads until the buffer holds a whole request head, within `due`; the head's size, or 0 when
// the client went quiet, left, or sent more than a head may hold (`oversized`).
core::Async<std::size_t> read_head(tcp::socket& socket, Deadline& deadline, beast::flat_buffer& buffer,
                                   Clock::time_point due, bool& oversized) {
    std::size_t searched = 0;
    for (;;) {
        auto bytes = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (auto skip = leading_empty_lines(bytes); skip > 0) {
            buffer.consume(skip);
            searched = 0;
            continue;
        }
        // A line end may straddle the previous read.
        if (auto end = head_end(bytes.substr(searched > 2 ? searched - 2 : 0)); end > 0)
            co_return end + (searched > 2 ? searched - 2 : 0);
        searched = bytes.size();
        if (bytes.size() >= kHeaderLimit) {
            oversized = true;
            co_return 0;
        }
        deadline.expires_at(due);
        auto [ec, n] = co_await socket.async_read_some(
            buffer.prepare(std::min<std::size_t>(4096, kHeaderLimit - bytes.size())), kNoThrow);
        if (ec) co_return 0;
        buffer.commit(n);
    }
}

// The phases of a request on a connection, in the order run_connection goes through them. Only
// the waits are coroutines, and the usual request (its head whole in the first read, a plain
// answer) awaits no coroutine of its own beyond the handler and the write.

// The size of a whole request head at the front of the buffer, or 0 (then read_head reads on).
std::size_t buffered_head(const beast::flat_buffer& buffer) {
    const auto bytes = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    return leading_empty_lines(bytes) == 0 ? head_end(bytes) : 0;
}

// Parses the head at the front of the buffer into `header`, consuming it; false when it does
// not parse. A folded line would be read as part of the field before it, so it does not parse.
bool parse_head(HeaderParser& header, beast::flat_buffer& buffer, std::size_t head_size) {
    header.header_limit(kHeaderLimit);
    header.body_limit(boost::none);
    const auto head = std::string_view(static_cast<const char*>(buffer.data().data()), head_size);
    if (has_obs_fold(head)) return false;
    beast::error_code ec;
    buffer.consume(header.put(asio::buffer(head.data(), head.size()), ec));
    return !ec && header.is_header_done();
}

// A head that cannot be read gets a bare 400 before the connection closes.
core::Async<void> refuse_head(tcp::socket& socket, Deadline& deadline, std::string& head, const ServerLimits& limits) {
    Response bad = Response::empty(400);
    co_await write_plain(socket, deadline, head, bad, 11, false, false, limits.body_timeout);
}

// The refusal of body framing the transport does not understand, which would leave the rest of
// the bytes to be read as another request; nothing when the framing is understood.
std::optional<Response> framing_refusal(const HeaderParser::value_type& h) {
    std::vector<std::string_view> codings;
    for (auto it = h.find(bhttp::field::transfer_encoding);
         it != h.end() && it->name() == bhttp::field::transfer_encoding; ++it)
        codings.push_back(it->value());
    if (codings.empty()) return std::nullopt;
    auto verdict = check_transfer_encoding(codings, h.find(bhttp::field::content_length) != h.end(), h.version());
    if (verdict.status == 0) return std::nullopt;
    return Response::text(verdict.status, std::string(verdict.reason));
}

// The request the router sees, from its parsed head (the body and the client signal come later).
Request make_request(const HeaderParser::value_type& h, bool draining) {
    Request request;
    request.method = std::string(h.method_string());
    request.target = std::string(h.target());
    request.path = path_of(request.target);
    request.version = h.version();
    request.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    for (const auto& field : h)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    request.draining = draining;
    return request;
}

// Logs what a request handler threw (called from the catch that caught it).
void log_handler_failure() {
    try {
        throw;
    } catch (const std::exception& e) {
        server_log()->error("request handler failed error={}", e.what());
    } catch (...) {
        server_log()->error("request handler failed error=unknown exception");
    }
}

// The answer that goes out once the handler is done, and whether the connection stays open for
// another request. A body the drain cut or that was refused for its time or for the server's
// body memory is answered here; a body the handler left unread leaves the connection
// mid-request; a connection whose answer goes out during the drain is not kept.
Response settle_answer(std::optional<Response>& answered, ConnectionEnd::Left left, const ConnectionBody& body,
                       Shared& shared, bool& keep_alive) {
    if (body.bytes() >= kLargeBody) shared.large_request_seen = true;
    if (!body.reusable() || shared.draining.load()) keep_alive = false;
    if (left == ConnectionEnd::Left::body_cut) {
        keep_alive = false;
        return api_error_response(503, "server is shutting down");
    }
    if (body.refused() == 408) {
        keep_alive = false;
        return api_error_response(408, kBodyTimedOut);
    }
    if (body.refused() == 503) {
        keep_alive = false;
        return api_error_response(503, kBodyMemoryFull, 1);
    }
    return answered ? std::move(*answered) : api_error_response(500, "internal server error");
}

// Writes a streamed answer, which the drain's end and the client's going both interrupt; false
// when the client is gone. A stream the drain cut short does not keep the connection.
core::Async<bool> write_streamed_answer(tcp::socket& socket, Deadline& deadline, Response& response, unsigned version,
                                        bool& keep_alive, Shared& shared, ConnectionEnd& end,
                                        core::ClientGone& client) {
    auto interrupt = response.stream->interrupter();
    if (end.stream(interrupt)) interrupt();
    client.on_gone(interrupt);
    const bool ok = co_await write_stream(socket, deadline, response, version, keep_alive, shared);
    end.stream(nullptr);
    if (shared.finishing.load()) keep_alive = false;
    co_return ok;
}

// `shared->connections` counts the connection from its accept on; it counts down when this ends.
core::Async<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<Shared> shared) {
    Counted connection(shared->connections, std::adopt_lock);
    const auto& limits = shared->limits;
    auto end = std::make_shared<ConnectionEnd>();
    const auto ender = shared->add_ender([end] { end->end(); });
    auto deadline = std::make_shared<Deadline>(socket);
    // However the coroutine ends, the timer lets go of the socket.
    struct StopDeadline {
        Deadline& deadline;
        ~StopDeadline() { deadline.stop(); }
    } stop_deadline{*deadline};
    auto watch = std::make_shared<ClientWatch>(socket);
    beast::flat_buffer buffer;
    std::string answer_head;  // each plain answer's head, written here
    for (;;) {
        // Idle until the first byte of the next request.
        if (buffer.size() == 0) {
            deadline->expires_after(limits.idle_timeout);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kNoThrow);
            if (ec) break;
            buffer.commit(n);
        }
        const auto request_start = Clock::now();
        // The head must be whole within the header timeout of its first byte (it usually is at once).
        bool oversized = false;
        std::size_t head_size = buffered_head(buffer);
        if (head_size == 0)
            head_size = co_await read_head(socket, *deadline, buffer, request_start + limits.header_timeout, oversized);
        if (head_size == 0) {
            if (oversized) co_await refuse_head(socket, *deadline, answer_head, limits);
            break;
        }
        HeaderParser header;
        if (!parse_head(header, buffer, head_size)) {
            co_await refuse_head(socket, *deadline, answer_head, limits);
            break;
        }
        Counted request_in_flight(shared->in_flight);
        if (auto refused = framing_refusal(header.get())) {
            co_await write_plain(socket, *deadline, answer_head, *refused, header.get().version(), false, false,
                                 limits.body_timeout);
            break;
        }
        Request request = make_request(header.get(), shared->draining.load());
        const unsigned version = request.version;
        bool keep_alive = header.get().keep_alive() && !request.draining;
        const bool head_only = request.method == "HEAD";

        // The handler's turn: the connection's body, its client watch and the drain's reach.
        ConnectionBody body(socket, *deadline, buffer, header, shared->limits, shared->body_memory, request_start);
        body.note_header_state();
        request.body = &body;
        request.client = std::make_shared<core::ClientGone>();
        watch->begin(body, request.client);
        WatchTurn watch_turn{*watch};
        end->enter_handler(socket.native_handle(), &body);
        // What the handler waits for is not the client's time; its body reads set their own deadlines.
        deadline->expires_never();
        std::optional<Response> answered;
        try {
            auto handled = co_await router->handle(request);
            answered.emplace(std::move(handled));
        } catch (...) {
            log_handler_failure();
        }
        const auto left = end->leave_handler();
        body.release_memory();
        // The drain has answered this request already: nothing more goes out.
        if (left == ConnectionEnd::Left::answered) break;
        Response response = settle_answer(answered, left, body, *shared, keep_alive);
        request.body = nullptr;

        bool ok = false;
        if (response.stream && !head_only)
            ok = co_await write_streamed_answer(socket, *deadline, response, version, keep_alive, *shared, *end,
                                                *request.client);
        else
            ok = co_await write_plain(socket, *deadline, answer_head, response, version, keep_alive, head_only,
                                      limits.body_timeout);
        // A connection whose answer ends during the drain is not kept for another request.
        if (!ok || !keep_alive || shared->draining.load()) break;
    }
    shared->remove_ender(ender);
    co_await close_connection(socket, *deadline, kDrainLimit, Clock::now() + kCloseWait);
}

// A connection over the cap: a short 503 and close, without reading the request. The answer and
// the drain after it share one deadline, under which the socket closes once, on its strand.
core::Async<void> refuse_connection(tcp::socket socket, std::chrono::milliseconds timeout) {
    static const std::string kBusy = [] {
        std::string body = R"({"error":{"message":"too many open connections","type":"server_error"}})";
        return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\nretry-after: 1\r\n"
               "connection: close\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    auto deadline = std::make_shared<Deadline>(socket);
    const auto due = Clock::now() + timeout;
    deadline->expires_at(due);
    // A write that fails leaves a socket whose drain ends at once.
    co_await asio::async_write(socket, asio::buffer(kBusy), kNoThrow);
    co_await close_connection(socket, *deadline, kRefusalDrainLimit, due);
}

asio::any_io_executor connection_strand(const Shared& shared) { return asio::make_strand(shared.runtime->impl().io); }

bool out_of_resources(const beast::error_code& ec) {
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        return true;
    return ec.category() == asio::error::get_system_category() && (ec.value() == ENFILE || ec.value() == EMFILE);
}

core::Async<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                              std::shared_ptr<Shared> shared) {
    asio::steady_timer backoff(acceptor->get_executor());
    std::optional<Clock::time_point> last_log;  // none yet: the first failure is always logged
    std::size_t suppressed = 0;
    for (;;) {
        // Each connection runs on a strand of its own: its coroutine, its deadline, its client
        // watch and the handlers it awaits never run at once, so its socket is touched from one
        // thread at a time and closed once.
        auto [ec, socket] = co_await acceptor->async_accept(connection_strand(*shared), kNoThrow);
        if (shared->draining.load()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // One line per interval, however often it fails; without descriptors (or memory)
            // every retry would fail at once, so wait before the next.
            auto now = Clock::now();
            if (!last_log || now - *last_log >= kAcceptLogInterval) {
                if (suppressed > 0)
                    server_log()->warn("accept failed error={} suppressed={}", ec.message(), suppressed);
                else
                    server_log()->warn("accept failed error={}", ec.message());
                last_log = now;
                suppressed = 0;
            } else {
                ++suppressed;
            }
            if (out_of_resources(ec)) {
                backoff.expires_after(kAcceptBackoff);
                co_await backoff.async_wait(kNoThrow);
            }
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (shared->connections.load() >= shared->max_connections) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, refuse_connection(std::move(socket), shared->limits.refusal_timeout), asio::detached);
            continue;
        }
        // Counted here, so that a burst of connections cannot pass the cap before any of them runs.
        shared->connections.fetch_add(1);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, run_connection(std::move(socket), router, shared), asio::detached);
    }
}

// Hands memory freed by large requests back to the system, at most once per interval, on the
// blocking pool.
core::Async<void> trim_loop(std::weak_ptr<Shared> weak, Runtime* runtime) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kTrimInterval);
        auto [ec] = co_await timer.async_wait(kNoThrow);
        if (ec) co_return;
        auto shared = weak.lock();
        if (!shared || shared->finishing.load()) co_return;
        if (!shared->large_request_seen.exchange(false)) continue;
        auto task = runtime->blocking([] { return malloc_trim(0); });
        auto released = co_await std::move(task);
        server_log()->debug("returned freed memory to the system released={}", released);
    }
}

}  // namespace

std::size_t default_max_connections() {
    struct rlimit limit {};
    std::size_t cap = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::size_t>(cap, static_cast<std::size_t>(limit.rlim_cur) / 2);
    return std::max<std::size_t>(cap, 1);
}

struct HttpServer::Impl {
    Runtime* runtime = nullptr;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Shared> shared;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    // The acceptor belongs to the runtime's threads: close it there.
    if (impl_ && impl_->acceptor) {
        asio::post(impl_->acceptor->get_executor(), [acceptor = impl_->acceptor] {
            beast::error_code ignored;
            acceptor->close(ignored);
        });
    }
}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, const std::string& addr, ServerLimits limits) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address syntax");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("invalid socket address syntax");
    unsigned long port = 0;
    try {
        port = std::stoul(addr.substr(colon + 1));
    } catch (...) {
        return fail("invalid socket address syntax");
    }
    if (port > 65535) return fail("invalid socket address syntax");
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));

    // The accept loop and whatever closes the acceptor (the drain, the server's end) share a strand.
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(runtime.impl().io));
    if (acceptor->open(endpoint.protocol(), ec); ec) return fail("{}", ec.message());
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) return fail("{}", ec.message());
    if (acceptor->listen(1024, ec); ec) return fail("{}", ec.message());

    auto impl = std::make_unique<Impl>();
    impl->runtime = &runtime;
    impl->acceptor = std::move(acceptor);
    if (limits.body_min_rate == 0) limits.body_min_rate = 1;
    impl->shared = std::make_shared<Shared>(limits);
    impl->shared->max_connections = limits.max_connections ? limits.max_connections : default_max_connections();
    impl->shared->runtime = &runtime;
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->acceptor->local_endpoint().port(); }

std::size_t HttpServer::max_connections() const { return impl_->shared->max_connections; }

void HttpServer::serve(std::shared_ptr<const Router> router) {
    auto& io = impl_->runtime->impl().io;
    asio::co_spawn(impl_->acceptor->get_executor(), accept_loop(impl_->acceptor, std::move(router), impl_->shared),
                   asio::detached);
    asio::co_spawn(io, trim_loop(impl_->shared, impl_->runtime), asio::detached);
}

void HttpServer::begin_drain() {
    if (impl_->shared->draining.exchange(true)) return;
    asio::post(impl_->acceptor->get_executor(), [acceptor = impl_->acceptor] {
        beast::error_code ignored;
        acceptor->close(ignored);
    });
}

bool HttpServer::draining() const { return impl_->shared->draining.load(); }

std::size_t HttpServer::requests_in_flight() const { return impl_->shared->in_flight.load(); }

std::size_t HttpServer::open_connections() const { return impl_->shared->connections.load(); }

void HttpServer::finish_drain() {
    begin_drain();
    impl_->shared->end_all();
}

}  // namespace corvane::http
