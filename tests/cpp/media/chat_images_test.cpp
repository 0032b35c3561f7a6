#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "media/base64.hpp"
#include "media/chat_images.hpp"
#include "test_support.hpp"

namespace corvane::media {
namespace {

std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
    const std::vector<std::uint8_t> pixels(std::size_t{w} * h * 3, value);
    std::vector<std::uint8_t> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
            v->insert(v->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        },
        &out, static_cast<int>(w), static_cast<int>(h), 3, pixels.data(), static_cast<int>(w * 3));
    return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// A loopback HTTP server answering each path with a fixed raw response, optionally after a delay.
class TestServer {
  public:
    struct Reply {
        std::string raw;
        std::chrono::milliseconds delay{0};
    };

    explicit TestServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~TestServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t sp = request.find(' ');
            std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            path = path.substr(0, path.find('?'));
            auto it = replies_.find(path);
            const Reply reply =
                it == replies_.end() ? Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"} : it->second;
            const auto until = std::chrono::steady_clock::now() + reply.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::send(c, reply.raw.data(), reply.raw.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    std::map<std::string, Reply> replies_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

std::string ok_response(const std::vector<std::uint8_t>& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body.begin(), body.end());
}

std::string redirect(const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

FetchPolicy loopback_allowed() {
    FetchPolicy p;
    p.allow_private_addresses = true;
    return p;
}

std::string resolve_error(const std::string& url, const FetchPolicy& policy = {}) {
    auto r = resolve_image_url(url, policy);
    return r ? std::string() : r.error().to_string();
}

TEST(ChatImages, DataUris) {
    const auto bytes = png(2, 2, 200);
    auto ok = resolve_image_url("data:image/png;base64," + base64(bytes), {});
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, bytes);

    EXPECT_EQ(resolve_error("data:image/png,AAAA"),
              "What: image data URI parsing failed. Why: the URI is missing the required ';base64,' marker after its "
              "image media type. How: send data:image/<type>;base64,<standard-base64-payload>.");
    EXPECT_TRUE(resolve_error("data:image/png;base64,AA*A")
                    .starts_with("What: image data URI decoding failed. Why: the payload after ';base64,' is not valid "
                                 "standard base64."));
    for (const char* bad : {"QQ=", "QR==", "QQ ==", "Q==="}) {
        EXPECT_FALSE(decode_base64(bad)) << bad;
    }
    EXPECT_EQ(*decode_base64("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));

    // 27,962,028 payload characters pass the length check; one more fails it. All 'A' decodes to
    // 20,971,521 bytes, one above the decoded limit; ending in "AAA=" gives exactly 20,971,520.
    const std::string at_limit(kMaxDataUriPayload, 'A');
    EXPECT_EQ(
        resolve_error("data:image/png;base64," + at_limit),
        "What: decoded image data exceeds the input limit. Why: the data URI decoded to 20971521 bytes, above the "
        "20971520-byte limit. How: resize or recompress the image before encoding it.");
    EXPECT_EQ(resolve_error("data:image/png;base64," + at_limit + "AAAA"),
              "What: image data URI exceeds the input limit. Why: its base64 payload is 27962032 bytes, above the "
              "maximum encoded length of 27962028 bytes for a 20971520-byte image. How: resize or recompress the image "
              "so its decoded bytes are at most 20971520.");
    EXPECT_EQ(resolve_error("data:image/png;base64," + at_limit.substr(0, kMaxDataUriPayload - 4) + "AAA="), "");
}

TEST(ChatImages, UnsupportedSchemes) {
    const auto message = [](const std::string& scheme) {
        return "What: image URL scheme is unsupported. Why: the request used scheme '" + scheme +
               "', but image_url accepts only data:image/...;base64, http, or https inputs. How: embed the image as a "
               "base64 data URI or host it at an HTTP(S) URL.";
    };
    const std::vector<std::pair<std::string, std::string>> cases{
        {"data:text/plain;base64,QUI=", "data"},
        {"DATA:image/png;base64,QUI=", "DATA"},
        {"HTTPS://example.com/a.png", "HTTPS"},
        {"ftp://example.com/a.png", "ftp"},
        {"no colon at all", "<missing or invalid>"},
        {std::string(33, 'a') + ":x", "<missing or invalid>"},
        {std::string(32, 'a') + ":x", std::string(32, 'a')},
    };
    for (const auto& [url, scheme] : cases) EXPECT_EQ(resolve_error(url), message(scheme)) << url;
}

TEST(ChatImages, Origins) {
    EXPECT_EQ(*image_url_origin("https://user:secret@img.example.com:8443/a/b.png?x=1"),
              "https://img.example.com:8443");
    EXPECT_EQ(*image_url_origin("https://img.example.com:443/a.png"), "https://img.example.com");
    EXPECT_EQ(*image_url_origin("http://[::1]:8080/a.png"), "http://[::1]:8080");
    for (const char* bad : {"http://", "https://:443/a.png", "http://exa mple.com/"}) {
        auto r = image_url_origin(bad);
        ASSERT_FALSE(r) << bad << " -> " << *r;
        EXPECT_TRUE(r.error().message().starts_with("What: image URL parsing failed. Why: the supplied HTTP(S) "))
            << bad;
    }
}

// Checked by the filter only: nothing here is connected to.
TEST(ChatImages, AddressRule) {
    auto allowed = [](const char* text) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        if (inet_pton(AF_INET, text, &v4.sin_addr) == 1)
            return is_public_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
        return is_public_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    };
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        // IPv4: each non-global range of the special-purpose registry, at both ends where it matters.
        {"0.0.0.0", false},
        {"0.255.255.255", false},
        {"10.1.2.3", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.63.255.255", true},
        {"100.128.0.0", true},
        {"127.0.0.1", false},
        {"127.255.255.254", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.0.0.1", false},
        {"192.0.0.9", false},
        {"192.0.0.170", false},
        {"192.0.1.1", true},
        {"192.0.2.2", false},
        {"192.88.99.1", false},
        {"192.168.1.1", false},
        {"198.17.255.255", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.51.100.7", false},
        {"203.0.113.9", false},
        {"203.0.114.1", true},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"8.8.8.8", true},
        {"93.184.216.34", true},
        {"192.31.196.1", true},
        {"192.175.48.1", true},
        {"223.255.255.255", true},
        // IPv6 ranges of the registry and outside global unicast.
        {"::", false},
        {"::1", false},
        {"100::1", false},
        {"64:ff9b:1::808:808", false},
        {"2001:2::1", false},
        {"2001:10::1", false},
        {"2001:1ff::1", false},
        {"2001:db8::1", false},
        {"3fff::1", false},
        {"3fff:fff::1", false},
        {"5f00::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"fe80::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"2001:4860:4860::8888", true},
        {"2001:200::1", true},
        {"2620:4f:8000::1", true},
        {"2a00:1450::1", true},
        // IPv6 forms that carry an IPv4 address, judged by it.
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:198.18.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"::8.8.8.8", true},
        {"64:ff9b::7f00:1", false},
        {"64:ff9b::c000:202", false},
        {"64:ff9b::808:808", true},
        {"64:ff9b:0:0:1::808", false},
        {"2002:7f00:1::", false},
        {"2002:c0a8:101::1", false},
        {"2002:c000:201::", false},
        {"2002:808:808::1", true},
        // Teredo: server 8.8.8.8 or 127.0.0.1, client (inverted) 127.0.0.1 = 80ff:fffe or 8.8.8.8 = f7f7:f7f7.
        {"2001:0:808:808::80ff:fffe", false},
        {"2001:0:7f00:1::f7f7:f7f7", false},
        {"2001:0:808:808::f7f7:f7f7", true},
    };
    for (const Case& c : cases) EXPECT_EQ(allowed(c.address), c.allowed) << c.address;
}

TEST(ChatImages, FetchesFromLoopbackWhenAllowed) {
    const auto bytes = png(3, 3, 10);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    chunked += fmt::format("{:x}\r\n", bytes.size()) + std::string(bytes.begin(), bytes.end()) + "\r\n0\r\n\r\n";
    TestServer server({{"/a.png", {ok_response(bytes)}}, {"/chunked.png", {chunked}}, {"/hop", {redirect("/a.png")}}});
    for (const char* path : {"/a.png", "/chunked.png", "/hop"}) {
        auto r = fetch_image_url(server.url(path), loopback_allowed());
        ASSERT_TRUE(r) << path << ": " << r.error().to_string();
        EXPECT_EQ(*r, bytes);
    }
}

TEST(ChatImages, LoopbackRefusedWithoutTheFlag) {
    TestServer server({{"/a.png", {ok_response(png(1, 1, 0))}}});
    const std::string origin = server.url("");
    EXPECT_EQ(resolve_error(server.url("/a.png")),
              "What: image URL fetch failed for " + origin +
                  ". Why: the URL or one of its redirects resolves to an address that is not allowed for image fetches "
                  "(not globally reachable: loopback, private, shared, link-local, unique-local, documentation, "
                  "benchmarking, reserved, multicast or unspecified, or an IPv6 form of one). How: host the image at "
                  "a public HTTP(S) address or embed it as a base64 data URI.");
    EXPECT_EQ(server.connections(), 0);
}

TEST(ChatImages, RedirectToRefusedAddressIsCheckedOnEveryHop) {
    TestServer server({{"/hop", {redirect("http://127.0.0.2:9/secret")}}});
    FetchPolicy policy;
    policy.address_allowed = [](const sockaddr* a, socklen_t) {
        return a->sa_family == AF_INET &&
               reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    };
    const std::string error = resolve_error(server.url("/hop"), policy);
    EXPECT_TRUE(error.find("resolves to an address that is not allowed") != std::string::npos) << error;
    EXPECT_EQ(server.connections(), 1);
}

TEST(ChatImages, FetchFailures) {
    std::string huge_chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 21; ++i) huge_chunked += fmt::format("{:x}\r\n", block.size()) + block + "\r\n";
    huge_chunked += "1\r\nx\r\n0\r\n\r\n";
    TestServer server({
        {"/declared", {"HTTP/1.1 200 OK\r\nContent-Length: 20971521\r\nConnection: close\r\n\r\n"}},
        {"/streamed", {huge_chunked}},
        {"/r1", {redirect("/r2")}},
        {"/r2", {redirect("/r3")}},
        {"/r3", {redirect("/r4")}},
        {"/r4", {redirect("/r5")}},
        {"/r5", {ok_response(png(1, 1, 0))}},
        {"/slow", {ok_response(png(1, 1, 0)), std::chrono::milliseconds(3000)}},
        {"/short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc"}},
    });
    const std::string origin = server.url("");
    FetchPolicy policy = loopback_allowed();
    // Long enough for 21 MB on a loaded machine; only the slow reply gets the short one.
    policy.timeout = std::chrono::seconds(10);
    FetchPolicy impatient = policy;
    impatient.timeout = std::chrono::milliseconds(300);
    struct Case {
        std::string path;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"/missing", "What: image URL fetch failed for " + origin +
                         ". Why: the remote host returned HTTP status 404 instead of a successful response."},
        {"/declared", "What: image URL response exceeds the input limit for " + origin +
                          ". Why: Content-Length is 20971521 bytes, above the 20971520-byte limit."},
        {"/streamed", "What: image URL response exceeds the input limit for " + origin +
                          ". Why: the streamed body reached at least"},
        {"/r1", "What: image URL fetch failed for " + origin +
                    ". Why: the remote host could not be reached within the timeout or redirect limit."},
        {"/short", "What: image URL response could not be read from " + origin + "."},
        {"/slow", "What: image URL fetch failed for " + origin +
                      ". Why: the remote host could not be reached within the timeout or redirect limit."},
        // the slow reply holds the single-threaded server: keep it last
    };
    // Three redirects are followed.
    auto three = fetch_image_url(server.url("/r2"), policy);
    EXPECT_TRUE(three) << three.error().to_string();
    for (const Case& c : cases) {
        const std::string error =
            resolve_error(server.url(c.path + "?token=secret"), c.path == "/slow" ? impatient : policy);
        EXPECT_TRUE(error.starts_with(c.message_start)) << c.path << ": " << error;
        EXPECT_EQ(error.find("secret"), std::string::npos);
    }
}

class PrepareChatImages : public ::testing::Test {
  protected:
    void SetUp() override {
        metadata::PipelineVisionConfig vision;
        vision.image_placeholder_token_id = 9;
        vision.tokens_per_tile = 2;
        vision.image_token_id = 5;
        const std::vector<std::int64_t> shape{-1, 3, 2, 2};
        auto p = ImageProcessor::create(
            {{"pixels", "pixel_values", "pixels", shape, ort::TensorElementType::Float32},
             {"size", "image_sizes", "original_size", {-1, 2}, ort::TensorElementType::Int64}},
            shape,
            test::program("[{op: resize, size: 2}]",
                          "[{name: pixels, content: pixels, dtype: fp32}, {name: size, content: original_size, dtype: "
                          "int64}, {name: extra, content: transformed_size, dtype: int64}]"),
            vision);
        ASSERT_TRUE(p) << p.error().to_string();
        processor = std::move(*p);
    }

    std::expected<ChatImageInputs, ChatImageError> run(const std::vector<std::string>& urls,
                                                       std::optional<std::uint64_t> context = std::nullopt,
                                                       std::uint64_t max_tokens = 16) {
        MemoryReservation memory(budget.get());
        return prepare_chat_images(context, urls, processor, &prompt, count, max_tokens, loopback_allowed(), memory);
    }

    ImageProcessor processor;
    std::unique_ptr<MemoryBudget> budget;
    std::vector<std::uint32_t> prompt{1, 9, 2, 9};
    std::uint64_t count = 4;
};

TEST_F(PrepareChatImages, DataUriAndFetchedImage) {
    TestServer server({{"/b.png", {ok_response(png(4, 6, 255))}}});
    auto r = run({"data:image/png;base64," + base64(png(2, 2, 0)), server.url("/b.png")});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->tensors.size(), 2u);
    const auto& pixels = std::get<ImageInputTensor>(r->tensors[0]);
    EXPECT_EQ(pixels.model_input_name, "pixel_values");
    EXPECT_EQ(pixels.shape, (std::vector<std::int64_t>{2, 3, 2, 2}));
    const auto& px = std::get<std::vector<float>>(pixels.data);
    EXPECT_EQ(px.front(), 0.0f);
    EXPECT_EQ(px.back(), 255.0f);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(std::get<ImageInputTensor>(r->tensors[1]).data),
              (std::vector<std::int64_t>{2, 2, 6, 4}));
    EXPECT_EQ(prompt, (std::vector<std::uint32_t>{1, 5, 5, 2, 5, 5}));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(r->summaries.size(), 2u);
}

TEST_F(PrepareChatImages, Refusals) {
    const std::string image = "data:image/png;base64," + base64(png(2, 2, 0));
    auto fit = run({image}, 4096, 4097);
    ASSERT_FALSE(fit);
    EXPECT_EQ(
        fit.error().message,
        "What: image request cannot fit within the model context. Why: max_tokens (4097) already exceeds the model "
        "context limit (4096) before prompt and image tokens are counted. How: reduce max_tokens below the model "
        "context limit.");
    auto zero = run({image, image}, 4096, 4096);
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().message.starts_with(
        "invalid image input: What: image placeholder expansion exceeds the allowed prompt length. Why: the final "
        "prefill length would be 6 tokens, above the pre-allocation limit of 0 tokens"));

    auto second = run({image, "data:image/png;base64,QUJD"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 400);
    EXPECT_TRUE(second.error().message.starts_with(
        "invalid image input: What: image preprocessing failed. Why: encoded image data did not satisfy the typed "
        "preprocessing program. How: inspect preprocessing.image transforms, output dtypes, and endpoint shapes.: "
        "failed to decode image 1: "))
        << second.error().message;
    EXPECT_EQ(prompt, (std::vector<std::uint32_t>{1, 9, 2, 9}));

    const std::vector<std::string> many(1025, "ftp://never.example/");
    auto limit = run(many);
    ASSERT_FALSE(limit);
    EXPECT_EQ(
        limit.error().message,
        "invalid image input: image batch contains more than the supported limit of 1024 images; split the request "
        "into smaller batches");

    std::uint64_t n = 0;
    MemoryReservation memory;
    auto text = prepare_chat_images(std::nullopt, std::vector<std::string>{image, image}, processor, nullptr, n, 16,
                                    loopback_allowed(), memory);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().status, 500);
}

TEST_F(PrepareChatImages, EndpointChecks) {
    const std::string image = "data:image/png;base64," + base64(png(2, 2, 0));
    processor.endpoints[1].output_name = "absent";
    auto missing = run({image, image});
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().message,
        "invalid image input: What: image processor endpoint 'image_sizes' was not produced. Why: "
        "preprocessing.image.outputs declared 'absent' (original_size, expected Int64 [-1, 2]), but its operation "
        "emitted no tensor. How: add or fix the 'original_size' output operation in typed metadata.");
    processor.endpoints[1].output_name = "size";
    processor.endpoints[0].expected_type = ort::TensorElementType::Float16;
    auto typed = run({image, image});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message,
              "invalid image input: What: image processor endpoint 'pixel_values' has an incompatible tensor. Why: "
              "expected dtype Float16 shape [-1, 3, 2, 2], got dtype Float32 shape [2, 3, 2, 2]. How: correct "
              "preprocessing.image.outputs 'pixels' and its typed transform operation.");
}

// Decoded pixels in flight share one budget: each image's decoded size (3 bytes a pixel, from its
// header) is reserved before it is decoded and held by the prepared inputs.
TEST_F(PrepareChatImages, DecodedImagesShareTheImageMemory) {
    const std::string small = "data:image/png;base64," + base64(png(2, 2, 0));  // 12 bytes decoded
    const std::string large = "data:image/png;base64," + base64(png(4, 6, 9));  // 72 bytes decoded
    budget = std::make_unique<MemoryBudget>(100);
    MemoryReservation other(budget.get());
    ASSERT_EQ(other.grow_to(30), Reserved::ok);
    // Another request holds 30: 84 more do not fit now, and the refusal keeps nothing.
    auto busy = run({small, large});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().status, 503);
    EXPECT_EQ(busy.error().message, kImageMemoryFull);
    EXPECT_EQ(budget->held(), 30u);
    EXPECT_EQ(prompt, (std::vector<std::uint32_t>{1, 9, 2, 9}));
    other.release();
    {
        auto fits = run({small, large});
        ASSERT_TRUE(fits) << fits.error().message;
        EXPECT_EQ(fits->memory.reserved(), 84u);
        EXPECT_EQ(budget->held(), 84u);
    }
    EXPECT_EQ(budget->held(), 0u);
    // Images that alone pass the budget never fit: 413, however idle the server (and whoever
    // holds room now).
    prompt = {1, 9, 2, 9};
    ASSERT_EQ(other.grow_to(90), Reserved::ok);
    auto never = run({large, large});
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().status, 413);
    EXPECT_EQ(never.error().message,
              "What: the request's images exceed the server's image memory. Why: they decode to at least 144 bytes of "
              "pixels, above the 100 bytes that the decoded images in flight may hold together. How: send fewer or "
              "smaller images.");
    other.release();
    // A fetched image is reserved as soon as it has arrived, before the next URL is fetched.
    TestServer server({{"/b.png", {ok_response(png(4, 6, 255))}}});
    MemoryReservation fetching(budget.get());
    auto fetched = fetch_chat_images(std::nullopt, std::vector<std::string>{server.url("/b.png"), small}, 16,
                                     loopback_allowed(), fetching);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetching.reserved(), 72u);
    // Bytes without a readable header count nothing; decoding refuses them.
    EXPECT_EQ(decoded_image_bytes(std::vector<std::uint8_t>{'A', 'B', 'C'}), 0u);
    EXPECT_EQ(decoded_image_bytes(png(4, 6, 1)), 72u);
}

}  // namespace
}  // namespace corvane::media
