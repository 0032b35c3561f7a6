#pragma once
// Request framing rules the transport enforces before a route runs: the Transfer-Encoding
// codings it understands, and the bearer key check of a protected server.
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::http {

// How a request's Transfer-Encoding leaves its body framing.
struct FramingVerdict {
    unsigned status = 0;  // 0: acceptable; else 400 or 501, and the connection closes
    std::string_view reason;
};

// `values`: every Transfer-Encoding field value of the request, in order. Only a single final
// "chunked" coding is understood: a list whose last coding is not "chunked" (or that is empty)
// cannot be framed (400); other codings before it are not implemented (501). A request with
// both Transfer-Encoding and Content-Length, or an HTTP/1.0 request with Transfer-Encoding, is 400.
FramingVerdict check_transfer_encoding(const std::vector<std::string_view>& values, bool has_content_length,
                                       unsigned version);

// Whether an Authorization header carries `Bearer <key>`. The comparison takes time that
// depends only on the length of what the client sent.
bool bearer_key_matches(std::optional<std::string_view> authorization, std::string_view key);

}  // namespace corvane::http
