// Streamed chat completions end to end (HTTP, route, driver, SSE) against the same generations
// submitted straight to the model's driver, in the same process and run: time to first token
// and aggregate tokens per second at concurrency 1, 4 and 16.
//
//   serving_http_bench MODEL_DIR [max_tokens] [requests_per_client]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../common/bench_requests.hpp"
#include "../common/exit_on_error.hpp"
#include "server/api/options.hpp"
#include "server/api/tokenizer.hpp"
#include "server/routes/router.hpp"
#include "server/serve.hpp"

namespace {

using namespace corvane;
using bench::Clock;
using bench::seconds_since;

// Holds one request's time to first token in seconds, and its count of token pieces (driver path)
// or content chunks (HTTP path).
struct Sample {
    double ttft = 0;
    std::uint64_t tokens = 0;
};

// Holds the wall time of one concurrency level across all clients, together with every client's
// samples merged.
struct Level {
    double wall = 0;
    std::vector<Sample> samples;
};

// Every failure ends the whole benchmark with exit status 1 after printing the message.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The text varies with client and request index, so requests within a level differ. The driver and
// HTTP paths send identical text for the same indices.
std::string prompt_text(int client, int request) {
    return "Client " + std::to_string(client) + " request " + std::to_string(request) + ": tell me a long story";
}

// Builds the same model name, max_tokens and single user message that http_request writes into its
// JSON body.
api::ChatCompletionRequest chat_request(int client, int request, std::uint64_t max_tokens) {
    api::ChatCompletionRequest r;
    r.model = "bench";
    r.max_tokens = max_tokens;
    api::ChatMessage m;
    m.role = "user";
    m.content = api::ChatMessageContent(prompt_text(client, request));
    r.messages.push_back(std::move(m));
    return r;
}

// For each request, this builds the generation request through the model's tokenizer and chat
// template, submits it directly to the driver, and counts TokenPiece events. Any other non-error
// event ends that request. A GenerationError or a closed stream aborts the program.
core::Async<void> driver_client(std::shared_ptr<server::LoadedModel> model, int client, int requests,
                                std::uint64_t max_tokens, std::vector<Sample>& out) {
    api::ModelTokenizerApi tokenizer(*model->tokenizer);
    for (int i = 0; i < requests; ++i) {
        auto built = api::build_chat_generation_request(chat_request(client, i, max_tokens), tokenizer,
                                                        model->chat_template.get(), false);
        if (!built) die(built.error());
        // The start time is taken before submission, so ttft includes any queueing in the driver.
        auto start = Clock::now();
        auto submit = model->driver.submit_generate(std::nullopt, built->request);
        auto events = co_await std::move(submit);
        // An empty result from awaiting the submission means the driver did not accept the
        // request.
        if (!events) die("submission refused");
        Sample sample;
        for (;;) {
            auto event = co_await events->receive();
            if (!event) die("event stream ended early");
            if (std::holds_alternative<core::TokenPiece>(*event)) {
                if (sample.tokens++ == 0) sample.ttft = seconds_since(start);
            } else if (auto* failed = std::get_if<core::GenerationError>(&*event)) {
                die(failed->message);
            } else {
                break;
            }
        }
        out.push_back(sample);
    }
}

// One streamed chat request over a fresh connection; the first content chunk marks the first token.
Sample http_request(std::uint16_t port, int client, int request, std::uint64_t max_tokens) {
    // The body is built by plain concatenation. prompt_text contains no quotes or backslashes, so
    // no JSON escaping is needed.
    std::string body = "{\"model\":\"bench\",\"stream\":true,\"max_tokens\":" + std::to_string(max_tokens) +
                       ",\"messages\":[{\"role\":\"user\",\"content\":\"" + prompt_text(client, request) + "\"}]}";
    // Connection: close makes the server end the connection after the response, so the read loop
    // can treat EOF as the end of the stream.
    std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Timing starts before connect, so the HTTP ttft includes connection setup.
    auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    std::string request_bytes = head + body;
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. A short send
    // counts as failure.
    if (::send(fd, request_bytes.data(), request_bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_bytes.size()))
        die("send failed");
    Sample sample;
    std::string received;
    std::size_t scanned = 0;
    char buffer[16384];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
        // Count content chunks as they arrive (an event never straddles two reads' boundary
        // for the marker, which is searched from a little before the new bytes).
        std::size_t from = scanned > 16 ? scanned - 16 : 0;
        // The search resumes 16 bytes before the previously scanned end, so the 11-byte marker is
        // still found when it is split across two reads. Matches that start before `scanned` were
        // counted already and are skipped.
        for (auto at = received.find("{\"content\":", from); at != std::string::npos;
             at = received.find("{\"content\":", at + 1)) {
            if (at < scanned) continue;
            if (sample.tokens++ == 0) sample.ttft = seconds_since(start);
        }
        // The next read's search is anchored to everything received so far.
        scanned = received.size();
    }
    ::close(fd);
    // The [DONE] check after EOF confirms the stream finished. Only the first 300 bytes go into
    // the error message.
    if (received.find("data: [DONE]") == std::string::npos) die("stream without [DONE]: " + received.substr(0, 300));
    return sample;
}

// Starts one thread per client, each writing to its own sample vector, so no locking is needed.
// Wall time runs from before the first thread starts until the last one is joined.
Level run_level(int concurrency, const std::function<void(int, std::vector<Sample>&)>& client) {
    std::vector<std::vector<Sample>> per_client(concurrency);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < concurrency; ++c) threads.emplace_back([&, c] { client(c, per_client[c]); });
    for (auto& t : threads) t.join();
    Level level;
    level.wall = seconds_since(start);
    for (auto& samples : per_client) level.samples.insert(level.samples.end(), samples.begin(), samples.end());
    return level;
}

// Takes the samples by copy so it can sort them. It returns the upper-median ttft in milliseconds,
// or 0 when there are no samples.
double median_ttft_ms(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ttft < b.ttft; });
    return samples.empty() ? 0 : samples[samples.size() / 2].ttft * 1000;
}

std::uint64_t total_tokens(const Level& level) {
    std::uint64_t tokens = 0;
    for (const auto& s : level.samples) tokens += s.tokens;
    return tokens;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: serving_http_bench MODEL_DIR [max_tokens] [requests_per_client]\n");
        return 2;
    }
    const std::uint64_t max_tokens = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
    const int requests = argc > 3 ? std::atoi(argv[3]) : 2;

    http::Runtime runtime;
    core::ServerConfig config;
    config.node_id = "bench";
    // The server's output limit is raised to at least 4096 so it never caps the requested
    // max_tokens.
    config.max_output_tokens = std::max<std::uint64_t>(max_tokens, 4096);
    std::vector<server::ModelSpec> specs{{"bench", argv[1], true}};
    auto state =
        bench::value_or_exit(server::build_app_state(specs, config, server::model_registry_factory(), runtime));
    auto model = state.registry->get_loaded("bench");
    // Binding port 0 lets the system choose a free loopback port, which is read back after start.
    auto listener = bench::value_or_exit(http::HttpServer::bind(runtime, "127.0.0.1:0"));
    listener->serve(server::build_app_router(state));
    runtime.start();
    const auto port = listener->port();

    auto driver = [&](int c, std::vector<Sample>& out) {
        // block_on runs the client coroutine to completion on the calling client thread.
        runtime.block_on(driver_client(model, c, requests, max_tokens, out));
    };
    auto over_http = [&](int c, std::vector<Sample>& out) {
        for (int i = 0; i < requests; ++i) out.push_back(http_request(port, c, i, max_tokens));
    };
    // One single-client driver run warms the model up and is discarded.
    run_level(1, driver);  // warm-up

    std::printf("streamed chat, %llu tokens, %d requests per client\n", static_cast<unsigned long long>(max_tokens),
                requests);
    std::printf("%-12s %14s %14s %14s %14s %10s\n", "concurrency", "driver ttft", "http ttft", "driver tok/s",
                "http tok/s", "http/driver");
    for (int concurrency : {1, 4, 16}) {
        auto alone = run_level(concurrency, driver);
        // The HTTP level runs after the driver level finishes, so the two never compete for the
        // model.
        auto served = run_level(concurrency, over_http);
        // Both runs generate the same greedy continuations of the same prompts: the driver's exact
        // token count stands for both (the HTTP side sees content chunks, roughly one per token).
        double a = static_cast<double>(total_tokens(alone)) / alone.wall;
        // The HTTP rate divides the driver's exact token count by the HTTP wall time.
        double s = static_cast<double>(total_tokens(alone)) / served.wall;
        // As a sanity check, HTTP chunks plus one per request must reach at least half of the
        // driver's token count.
        if (total_tokens(served) + served.samples.size() < total_tokens(alone) / 2) die("streams lost their content");
        std::printf("%-12d %11.1f ms %11.1f ms %14.1f %14.1f %9.3f\n", concurrency, median_ttft_ms(alone.samples),
                    median_ttft_ms(served.samples), a, s, s / a);
    }
    std::fflush(stdout);
    // _Exit skips destructors and atexit handlers, which is why stdout is flushed explicitly
    // first.
    std::_Exit(0);  // the server has no shutdown path
}
