/*
 * Connection wraps one loopback TCP socket with blocking send and receive. request writes a
 * Connection: close request, reads until the server closes or goes quiet, and passes the bytes to
 * parse_response. parse_response splits out the status, headers and body, and undoes chunked
 * transfer encoding through dechunk.
 */
#pragma once
// A blocking HTTP/1.1 client over loopback for the server tests: raw requests in,
// status, headers and (de-chunked) body out. Every socket has a receive timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::http::testing {

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;

    // Returns the first header whose name matches ignoring ASCII case, so "content-type" finds
    // "Content-Type"; an absent header gives nullopt.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < k.size(); ++i)
                same = same && std::tolower(static_cast<unsigned char>(k[i])) ==
                                   std::tolower(static_cast<unsigned char>(name[i]));
            if (same) return v;
        }
        return std::nullopt;
    }
};

class Connection {
  public:
    // The receive timeout is set before connect, so every read gives up after 10 s without data. A
    // positive receive_buffer shrinks the kernel buffer so that a client that does not read stalls
    // the server sooner. A failed connect is only recorded in connected_.
    explicit Connection(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { close(); }
    // Not copyable, because the destructor closes the descriptor.
    Connection(const Connection&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a closed peer
    // return an error instead of raising SIGPIPE.
    bool send_all(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Up to `max` bytes; empty at end of stream or timeout.
    std::string read_some(std::size_t max = 65536) {
        std::string buf(max, '\0');
        auto n = ::recv(fd_, buf.data(), buf.size(), 0);
        // recv returns 0 only at the peer's orderly close; a timeout or error gives -1 and leaves
        // peer_closed_ false.
        peer_closed_ = n == 0;
        if (n <= 0) return {};
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    // Whether the last read met the peer's end of stream (rather than the 10 s receive timeout).
    bool peer_closed() const { return peer_closed_; }

    // Stops at the first empty read, so 10 s of silence ends it just as a close does.
    std::string read_to_end() {
        std::string out;
        for (;;) {
            auto part = read_some();
            if (part.empty()) break;
            out += part;
        }
        return out;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool peer_closed_ = false;
};

// Each chunk is a hex size line, CRLF, that many bytes, then CRLF: "3\r\nabc\r\n0\r\n\r\n" gives
// "abc". The zero-size chunk ends the loop, and any trailers are ignored.
inline std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) break;
        auto size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) break;
        out += body.substr(pos, size);
        // The +2 skips the CRLF that follows the chunk data.
        pos += size + 2;
    }
    return out;
}

inline RawResponse parse_response(const std::string& raw) {
    RawResponse r;
    r.raw = raw;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    auto head = raw.substr(0, head_end);
    auto first_eol = head.find("\r\n");
    auto status_line = head.substr(0, first_eol);
    // In "HTTP/1.1 200 OK" the three status digits start at offset 9, just after the version and
    // its space.
    r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    std::size_t pos = first_eol == std::string::npos ? head.size() : first_eol + 2;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        auto line = head.substr(pos, eol - pos);
        auto colon = line.find(':');
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = eol + 2;
    }
    r.body = raw.substr(head_end + 4);
    auto te = r.header("transfer-encoding");
    // Only a value of exactly "chunked" is de-chunked; any other body is kept as received.
    if (te && *te == "chunked") r.body = dechunk(r.body);
    return r;
}

// One request on a fresh connection; the server closes it after the answer.
inline RawResponse request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& body = {}, const std::string& content_type = "application/json",
                           const std::string& extra_headers = {}) {
    Connection c(port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
    // A POST always gets a Content-Length, even 0, so the server can find the end of an empty
    // body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += extra_headers + "\r\n" + body;
    c.send_all(req);
    return parse_response(c.read_to_end());
}

}  // namespace corvane::http::testing
