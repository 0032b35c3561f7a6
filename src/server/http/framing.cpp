/*
 * Checks the parts of an HTTP/1.x request head that decide framing and admission before a route
 * runs: where the head ends, folded lines, Transfer-Encoding, a bearer key, and the Host and
 * Origin guard of a server without a key. The guard parses each Host and Origin authority into a
 * lower-cased host and an optional port. It admits the Host by name, or by comparing inet_pton
 * bytes with the listening address. Then, for methods that change state, it requires any Origin to
 * name the same host and effective port. Every function is stateless, and each verdict's reason is
 * a string literal.
 */
#include "server/http/framing.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "server/http/message.hpp"

namespace corvane::http {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs from both ends; other bytes such as CR stay.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// Moves only ASCII A–Z down by 32 to a–z; every other byte, non-ASCII included, passes unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The host and port of a Host value or of an origin's authority, the host lower-cased.
struct Authority {
    // Lower-cased, without the brackets of an IPv6 literal and with one trailing dot dropped.
    std::string host;
    // Absent when no port was given, including a bare trailing colon such as "host:".
    std::optional<unsigned> port;
};

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A leading '[' marks an IPv6 literal whose inside may hold only hex digits, ':' and '.'; a name
// may hold only is_host_char bytes. For example, "[::1]:8080" gives host "::1" and port 8080,
// while "Example.COM." gives "example.com" with no port.
std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        for (char c : host)
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return std::nullopt;
    } else {
        // Without brackets the first colon ends the host. An unbracketed IPv6 address therefore
        // ends with either an empty host or a non-digit in the port, and is refused.
        auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        for (char c : host)
            if (!is_host_char(c)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (!rest.empty()) {
        // At most a colon and five digits, which keeps the number far below unsigned overflow
        // before the 65535 check.
        if (rest.front() != ':' || rest.size() > 6) return std::nullopt;
        rest.remove_prefix(1);
        unsigned port = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        if (!rest.empty()) out.port = port;
    }
    out.host.reserve(host.size());
    for (char c : host) out.host.push_back(lower_ascii(c));
    // "localhost." names the same host as "localhost".
    if (out.host.size() > 1 && out.host.back() == '.') out.host.pop_back();
    return out;
}

// An IPv4 or IPv6 address literal as its bytes (4 or 16 of them); nothing for a name.
struct AddressBytes {
    int family = 0;
    // Zero-initialised, so an IPv4 address leaves bytes 4–15 at zero and comparing whole arrays
    // works for both families.
    std::array<unsigned char, 16> bytes{};
};

std::optional<AddressBytes> address_literal(const std::string& host) {
    AddressBytes out;
    // IPv4 is tried first; inet_pton returns 1 only for a well-formed literal of that family.
    if (::inet_pton(AF_INET, host.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return out;
    }
    if (::inet_pton(AF_INET6, host.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return out;
    }
    return std::nullopt;
}

bool unspecified(const AddressBytes& address) {
    const std::size_t size = address.family == AF_INET ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i)
        if (address.bytes[i] != 0) return false;
    return true;
}

bool host_allowed(const HostRule& rule, const std::string& host) {
    if (host == "localhost") return true;
    for (const auto& name : rule.allowed) {
        if (name == "*") return true;
        std::string_view wanted = name;
        if (wanted.size() > 1 && wanted.back() == '.') wanted.remove_suffix(1);
        if (iequals(wanted, host)) return true;
    }
    auto literal = address_literal(host);
    if (!literal) return false;
    auto listening = address_literal(rule.listen_host);
    if (!listening) return false;
    if (unspecified(*listening)) return true;
    return literal->family == listening->family && literal->bytes == listening->bytes;
}

// Equal text, or two literals with the same bytes: "::1" and "0:0:0:0:0:0:0:1" match.
bool same_host(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto x = address_literal(a);
    auto y = address_literal(b);
    return x && y && x->family == y->family && x->bytes == y->bytes;
}

// Whether `origin` ("scheme://host[:port]") is the origin of a request sent with `host`.
bool same_origin(std::string_view origin, const Authority& host) {
    // Only http and https origins can match; "null" or any other scheme yields false.
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = origin.substr(0, sep);
    unsigned default_port = 0;
    if (iequals(scheme, "http"))
        default_port = 80;
    else if (iequals(scheme, "https"))
        default_port = 443;
    else
        return false;
    auto authority = parse_authority(origin.substr(sep + 3));
    if (!authority) return false;
    return same_host(authority->host, host.host) &&
           authority->port.value_or(default_port) == host.port.value_or(default_port);
}

// Compared case-sensitively: any method other than exactly these three, including lower-case
// "get", counts as changing state.
bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

// Counts the bytes of CRLF or LF lines at the very start and stops at any other byte, so a lone CR
// is not skipped.
std::size_t leading_empty_lines(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        if (bytes.substr(i).starts_with("\r\n"))
            i += 2;
        else if (bytes.substr(i).starts_with("\n"))
            i += 1;
        else
            return i;
    }
}

std::size_t head_end(std::string_view bytes) {
    // A blank line is an LF followed by LF or by CR LF. For a head ending "a\r\n\r\n", the first
    // LF of that pair is followed by CR LF, so the result is its offset plus 3, the whole length.
    for (auto lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    }
    // A found head always ends at offset 2 or more, so 0 can only mean that more bytes are needed.
    return 0;
}

bool has_obs_fold(std::string_view head) {
    // Looks only at the byte right after each LF, so the first line of the head is never taken as
    // a fold.
    for (auto lf = head.find('\n'); lf != std::string_view::npos; lf = head.find('\n', lf + 1))
        if (lf + 1 < head.size() && (head[lf + 1] == ' ' || head[lf + 1] == '\t')) return true;
    return false;
}

GuardVerdict check_browser_guard(const HostRule& rule, std::string_view method, unsigned version,
                                 std::span<const std::string_view> hosts, std::optional<std::string_view> origin) {
    if (hosts.size() > 1) return {400, "more than one Host header"};
    std::optional<Authority> host;
    if (hosts.empty()) {
        // version is 11 for HTTP/1.1 and 10 for HTTP/1.0, so only an HTTP/1.0 request may omit
        // Host.
        if (version >= 11) return {400, "missing Host header"};
    } else {
        host = parse_authority(trim_ows(hosts.front()));
        if (!host) return {400, "invalid Host header"};
        if (!host_allowed(rule, host->host))
            return {403,
                    "the Host header names neither this server's address nor localhost nor a host of "
                    "--allowed-hosts"};
    }
    // With no Host (an HTTP/1.0 request), a state-changing request that carries any Origin is
    // refused, since there is no host to compare it with.
    if (origin && changes_state(method) && !(host && same_origin(trim_ows(*origin), *host)))
        return {403, "cross-origin request refused: the Origin is not this server's own"};
    return {};
}

FramingVerdict check_transfer_encoding(const std::vector<std::string_view>& values, bool has_content_length,
                                       unsigned version) {
    if (values.empty()) return {};
    if (has_content_length) return {400, "Transfer-Encoding with Content-Length"};
    if (version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    std::vector<std::string_view> codings;
    // Flattens all fields and their comma-separated items into one list, skipping empty items.
    for (auto value : values) {
        for (;;) {
            auto comma = value.find(',');
            auto coding = trim_ows(value.substr(0, comma));
            // Parameters (";q=…") belong to the coding they follow.
            if (auto semi = coding.find(';'); semi != std::string_view::npos) coding = trim_ows(coding.substr(0, semi));
            if (!coding.empty()) codings.push_back(coding);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    // "gzip, chunked" passes this test but gets 501 below; "chunked, gzip" and an empty value get
    // 400; "chunked, chunked" gets 501.
    if (codings.empty() || !iequals(codings.back(), "chunked"))
        return {400, "the final transfer coding is not chunked"};
    if (codings.size() > 1) return {501, "unsupported transfer coding"};
    return {};
}

bool bearer_key_matches(std::optional<std::string_view> authorization, std::string_view key) {
    if (!authorization || key.empty()) return false;
    std::string_view value = trim_ows(*authorization);
    constexpr std::string_view kScheme = "bearer";
    // The scheme matches in any case and must be followed by a space or tab, so "Bearerabc" is
    // refused. The token is then trimmed, so "bearer   k" yields "k".
    if (value.size() <= kScheme.size() || !iequals(value.substr(0, kScheme.size()), kScheme) ||
        !is_ows(value[kScheme.size()]))
        return false;
    std::string_view given = trim_ows(value.substr(kScheme.size()));
    // Every byte of what was sent is compared against the key (cycled), so the time taken
    // tells nothing about where the first difference is or how long the key is.
    volatile std::uint8_t diff = given.size() == key.size() ? 0 : 1;
    std::uint8_t acc = 0;
    // The modulo relies on key being non-empty, which is checked at the start; a length mismatch
    // alone has already set diff.
    for (std::size_t i = 0; i < given.size(); ++i) acc |= static_cast<std::uint8_t>(given[i] ^ key[i % key.size()]);
    diff = diff | acc;
    return diff == 0 && !given.empty();
}

}  // namespace corvane::http
