// Servers for bench/http_bench.sh:
//   http_bench_server hello PORT [BYTES]  a minimal Beast hello-world (the baseline); with BYTES, its
//                                   answer has a body of that size (a baseline for /metrics' larger answer)
//   http_bench_server corvane PORT  the corvane router (/health, /metrics) plus POST /bench/stream,
//                                   a chat stream fed by a scripted engine at one token per millisecond
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/http/app.hpp"
#include "server/http/server.hpp"
#include "server/api/stream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace corvane::http;
using namespace corvane::core;
using namespace corvane::api;

namespace {

// as_tuple hands the error code back in a tuple instead of throwing, so each loop checks ec
// itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Serves requests on one connection until a read or write fails or the client stops asking for
// keep-alive, answering each with the shared body.
asio::awaitable<void> hello_connection(asio::ip::tcp::socket socket, std::shared_ptr<const std::string> body) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::string_body> req;
        // The buffer lives across requests, so bytes read past the end of one request are kept for
        // the next.
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kNoThrow);
        if (ec) break;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, "application/json");
        res.body() = *body;
        res.prepare_payload();
        res.keep_alive(req.keep_alive());
        auto [wec, wn] = co_await bhttp::async_write(stream, res, kNoThrow);
        if (wec || !req.keep_alive()) break;
    }
}

// An accept error is skipped and accepting goes on; each connection runs as its own coroutine on
// its socket's executor.
asio::awaitable<void> hello_accept(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const std::string> body) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
        if (ec) continue;
        // Disables Nagle's algorithm, so small responses go out without being held back.
        socket.set_option(asio::ip::tcp::no_delay(true));
        auto ex = socket.get_executor();
        asio::co_spawn(ex, hello_connection(std::move(socket), body), asio::detached);
    }
}

int run_hello(unsigned short port, std::size_t body_bytes) {
    // Without BYTES the answer is a short JSON object; otherwise it is BYTES 'x' characters.
    auto body = std::make_shared<const std::string>(body_bytes == 0 ? std::string(R"({"status":"ok","model":"bench"})")
                                                                    : std::string(body_bytes, 'x'));
    // hardware_concurrency may report 0; max keeps at least one thread.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(io, hello_accept(std::move(acceptor), body), asio::detached);
    std::vector<std::thread> workers;
    // threads - 1 workers plus this thread all run the same io_context; the accept loop never
    // ends, so io.run does not return.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    return 0;
}

// One driver thread for every stream, one token per stream per millisecond; an offer that
// fails aborts that generation, as the engine's per-request path does.
class ScriptedEngine {
  public:
    // Members are built in declaration order, so mutex_ and active_ exist before thread_ starts
    // loop; the detached thread runs for the life of the process.
    ScriptedEngine() : thread_([this] { loop(); }) { thread_.detach(); }

    // Queued under the lock; the driver picks it up on its next tick.
    void start(EventSender sender, int tokens) {
        std::lock_guard lock(mutex_);
        active_.push_back({std::move(sender), tokens});
    }

  private:
    struct Generation {
        EventSender sender;
        int remaining;
    };

    void loop() {
        for (;;) {
            // Sleeping outside the lock lets start() add generations between ticks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex_);
            for (auto it = active_.begin(); it != active_.end();) {
                bool keep = true;
                if (it->remaining > 0) {
                    // remaining is decremented even when the send fails, but that entry is erased
                    // anyway.
                    keep = it->sender.try_send(TokenPiece{std::nullopt, "tok ", 1}) == TrySend::sent;
                    --it->remaining;
                } else {
                    // After the last token one GenerationOutput with a length finish goes out, its
                    // send result is ignored, and the generation is dropped.
                    it->sender.try_send(GenerationOutput{FinishReason::length(), "", {}, std::nullopt});
                    keep = false;
                }
                // erase returns the next iterator, so removal does not skip an entry.
                it = keep ? std::next(it) : active_.erase(it);
            }
        }
    }

    std::mutex mutex_;
    std::list<Generation> active_;
    std::thread thread_;
};

// Reports a single model id, "bench", and no resources.
class NoModels final : public ModelRegistry {
  public:
    std::optional<std::string> default_model_id() const override { return "bench"; }
    std::vector<std::string> model_ids() const override { return {"bench"}; }
    std::optional<ResourceSnapshot> default_resources() const override { return std::nullopt; }
};

int run_corvane(unsigned short port) {
    // Static, so the driver thread outlives this call and the capture-less route handler below can
    // still reach it.
    static ScriptedEngine engine;
    AppState state;
    state.registry = std::make_shared<NoModels>();
    state.sessions = std::make_shared<SessionRegistry>(256);
    // A copy of the built router, held through a shared_ptr so routes can be added and the server
    // can share it.
    auto router = std::make_shared<Router>(*build_router(state));
    // As `serve` without a key: the Host rule is part of every request's path.
    router->set_access({"", false, HostRule{"127.0.0.1", {}}});
    router->add("POST", "/bench/stream", [](Request&) -> Async<Response> {
        auto stream = Response::event_stream();
        // events.first goes to the scripted engine; events.second is read by the chat stream.
        auto events = event_channel(64);
        engine.start(std::move(events.first), 64);
        ChatStreamInputs in{std::move(stream.second),
                            std::move(events.second),
                            {"chatcmpl-0", 0, "bench"},
                            {"###"},
                            std::nullopt,
                            false,
                            false,
                            nullptr};
        // The coroutine takes its inputs by value, so they live in its frame after the handler
        // returns.
        auto task = [](ChatStreamInputs in) -> Async<void> {
            auto inner = stream_chat_completion(std::move(in));
            auto result = co_await std::move(inner);
            (void)result;
        }(std::move(in));
        // The stream task runs detached while the handler returns the event-stream response right
        // away; tokens reach it through the channel.
        co_await spawn_detached(task);
        co_return std::move(stream.first);
    });
    Runtime runtime;
    auto server = HttpServer::bind(runtime, "127.0.0.1:" + std::to_string(port));
    // A failed bind ends the server with status 1.
    if (!server) {
        std::fprintf(stderr, "bind failed: %s\n", server.error().to_string().c_str());
        return 1;
    }
    (*server)->serve(router);
    runtime.run_on_this_thread();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Accepts exactly two arguments, or three when the mode is hello.
    if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "hello")) {
        std::fprintf(stderr, "usage: %s hello PORT [BYTES] | corvane PORT\n", argv[0]);
        return 2;
    }
    // std::stoi throws on a non-numeric port; a value above 65535 is narrowed by the cast.
    auto port = static_cast<unsigned short>(std::stoi(argv[2]));
    // Any mode other than hello runs the corvane server.
    if (std::string(argv[1]) != "hello") return run_corvane(port);
    return run_hello(port, argc == 4 ? static_cast<std::size_t>(std::stoul(argv[3])) : 0);
}
