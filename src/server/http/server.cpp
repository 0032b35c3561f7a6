#include "server/http/server.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/logging.hpp"
#include "server/http/runtime_impl.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace corvane::http {
namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// The body of the request being handled, read from the connection on demand.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeaderParser& header)
        : stream_(stream), buffer_(buffer), header_(header) {}

    Async<std::expected<std::string, BodyReadFailure>> read_all(std::size_t limit) override {
        if (consumed_) co_return std::string();
        consumed_ = true;
        if (header_.is_done()) co_return std::string();
        // A declared length over the limit is refused before any byte of it is read.
        if (auto length = header_.content_length(); length && *length > limit)
            co_return std::unexpected(BodyReadFailure{true, "length limit exceeded"});
        // A client that waits for permission to send the body gets it now.
        auto expect = header_.get().find(bhttp::field::expect);
        const bool wants_continue = expect != header_.get().end() && iequals(expect->value(), "100-continue");
        if (wants_continue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
            if (cec) co_return std::unexpected(BodyReadFailure{false, cec.message()});
        }
        bhttp::request_parser<bhttp::string_body> parser(std::move(header_));
        parser.body_limit(limit);
        auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, kNoThrow);
        if (ec == bhttp::error::body_limit) {
            co_return std::unexpected(BodyReadFailure{true, "length limit exceeded"});
        }
        if (ec) {
            co_return std::unexpected(BodyReadFailure{false, ec.message()});
        }
        complete_ = true;
        co_return std::move(parser.get().body());
    }

    // Whether the connection is positioned at the next request.
    bool reusable() const { return header_done_ || complete_; }
    void note_header_state() { header_done_ = header_.is_done(); }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    HeaderParser& header_;
    bool consumed_ = false;
    bool complete_ = false;
    bool header_done_ = false;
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

Async<bool> write_plain(beast::tcp_stream& stream, Response& response, unsigned version, bool keep_alive,
                        bool head) {
    if (head) {
        bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
        fill_headers(res, response);
        res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr(res);
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kNoThrow);
        co_return !ec;
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
    fill_headers(res, response);
    res.body() = std::move(response.body);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(stream, res, kNoThrow);
    co_return !ec;
}

// Sends the stream's items as chunks until its senders are gone; false when the client is.
Async<bool> write_stream(beast::tcp_stream& stream, Response& response, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), version};
    fill_headers(res, response);
    res.chunked(true);
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    auto [header_ec, header_n] = co_await bhttp::async_write_header(stream, sr, kNoThrow);
    if (header_ec) co_return false;
    auto& body = *response.stream;
    std::string batch;
    for (;;) {
        auto item = co_await body.receive();
        if (!item) break;
        batch = std::move(*item);
        // Whatever else is already queued goes out in the same chunk.
        while (auto more = body.try_receive()) batch.append(*more);
        if (batch.empty()) continue;
        auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(batch)), kNoThrow);
        if (ec) co_return false;
    }
    auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kNoThrow);
    co_return !ec;
}

Async<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        HeaderParser header;
        header.header_limit(kHeaderLimit);
        header.body_limit(boost::none);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, header, kNoThrow);
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
                // A request that does not parse gets a bare 400 before the connection closes.
                Response bad = Response::empty(400);
                co_await write_plain(stream, bad, 11, false, false);
            }
            break;
        }
        const auto& h = header.get();
        Request request;
        request.method = std::string(h.method_string());
        request.target = std::string(h.target());
        request.path = path_of(request.target);
        request.headers.reserve(16);
        for (const auto& field : h) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        const unsigned version = h.version();
        bool keep_alive = h.keep_alive();
        const bool head = request.method == "HEAD";

        ConnectionBody body(stream, buffer, header);
        body.note_header_state();
        request.body = &body;
        Response response = co_await router->handle(request);
        request.body = nullptr;
        // A body the handler left unread leaves the connection mid-request: close it.
        if (!body.reusable()) keep_alive = false;

        bool ok = false;
        if (response.stream && !head)
            ok = co_await write_stream(stream, response, version, keep_alive);
        else
            ok = co_await write_plain(stream, response, version, keep_alive, head);
        if (!ok || !keep_alive) break;
    }
    // Close gracefully: what the client still sends (an unread body) is read and dropped
    // for a short while, so that the answer is not lost to a reset.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < kDrainLimit;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
        if (ec) break;
        drained += n;
    }
    stream.socket().close(ignored);
}

Async<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            logging::logger("corvane_server")->warn("accept failed error={}", ec.message());
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, run_connection(std::move(socket), router), asio::detached);
    }
}

}  // namespace

struct HttpServer::Impl {
    Runtime* runtime = nullptr;
    std::shared_ptr<tcp::acceptor> acceptor;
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

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Runtime& runtime, const std::string& addr) {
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

    auto acceptor = std::make_shared<tcp::acceptor>(runtime.impl().io);
    if (acceptor->open(endpoint.protocol(), ec); ec) return fail("{}", ec.message());
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) return fail("{}", ec.message());
    if (acceptor->listen(1024, ec); ec) return fail("{}", ec.message());

    auto impl = std::make_unique<Impl>();
    impl->runtime = &runtime;
    impl->acceptor = std::move(acceptor);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->acceptor->local_endpoint().port(); }

void HttpServer::serve(std::shared_ptr<const Router> router) {
    asio::co_spawn(impl_->runtime->impl().io, accept_loop(impl_->acceptor, std::move(router)), asio::detached);
}

}  // namespace corvane::http
