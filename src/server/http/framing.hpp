#pragma once
// Request framing rules the transport enforces before a route runs: the Transfer-Encoding
// codings it understands, folded header lines, the bearer key check of a protected server and
// the Host and Origin rules of a server without a key.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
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

// Where a request's head (request line and header fields) ends in `bytes`: the offset just past
// its blank line, or 0 while it is incomplete. Empty lines before the request line are part of
// no head; skip them first with `leading_empty_lines`. A bare LF ends a line too, so that a head
// written that way is found and then refused by the parser instead of waited for.
std::size_t head_end(std::string_view bytes);
std::size_t leading_empty_lines(std::string_view bytes);

// Whether a head continues a line on the next one (a line that starts with a space or a tab,
// obsolete line folding). Such a request is refused: read unfolded, the continued value would
// be taken for something else (a folded "chunked" Transfer-Encoding, say).
bool has_obs_fold(std::string_view head);

// Which Host values a server without a key answers to, so that a browser page cannot reach it
// under a name of its own (DNS rebinding): the listening address, "localhost" and the names
// the operator adds. A server listening on every address answers to any address literal (no
// name server can rebind one).
struct HostRule {
    std::string listen_host;           // the bound address, without brackets
    std::vector<std::string> allowed;  // further names, any case; "*" admits every Host
};

// How a request fares under the rules of a server without a key.
struct GuardVerdict {
    unsigned status = 0;  // 0: admitted; else 400 (malformed or missing Host) or 403
    std::string_view reason;
};

// `hosts`: every Host field value of the request; `origin`: its Origin field. A request that
// changes state (any method but GET, HEAD and OPTIONS) and carries an Origin is admitted only
// from the server's own origin: http or https with the request's own Host.
GuardVerdict check_browser_guard(const HostRule& rule, std::string_view method, unsigned version,
                                 std::span<const std::string_view> hosts, std::optional<std::string_view> origin);

}  // namespace corvane::http
