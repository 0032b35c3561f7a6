// Image URL fetching with libcurl. The address rule runs in the open-socket callback, on the address
// actually connected to, for the first hop and every redirect.
#include "media/url_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <curl/curl.h>

#include "base/checked.hpp"
#include "base/try.hpp"

namespace corvane::media {
namespace {

// Shown in the parse failure messages as a model of a complete URL; it is never fetched.
constexpr std::string_view kExampleUrl = "https://example.com/images/photo.png";

// Lets UrlHandle release a parsed URL with curl_url_cleanup on every return path of parse_url and
// fetch_image_url.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Frees the easy handle in the same way, whichever way fetch_image_url returns.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Copies one component of a parsed URL and frees libcurl's buffer. Any libcurl error, including an
// absent part such as an omitted port, becomes nullopt rather than a failure, so each caller
// decides what a missing part means.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Parses an absolute URL into a libcurl handle and requires a non-empty host. The scheme is not
// checked here; the protocol options in configure_transfer allow only http and https.
Result<UrlHandle> parse_url(std::string_view url) {
    UrlHandle handle(curl_url());
    if (!handle) return fail("out of memory");
    // curl_url_set needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string text(url);
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
    if (rc == CURLUE_NO_HOST) {
        return fail(
            "What: image URL parsing failed. Why: the supplied HTTP(S) URL has no host. How: provide a complete "
            "URL such as {}.",
            kExampleUrl);
    }
    if (rc != CURLUE_OK) {
        return std::unexpected(
            Error(curl_url_strerror(rc))
                .context(fmt::format("What: image URL parsing failed. Why: the supplied HTTP(S) value "
                                     "is not a valid absolute URL. How: provide a complete URL such as "
                                     "{} without credentials in the URL.",
                                     kExampleUrl)));
    }
    // A successful parse is not taken as proof of a host. An absent or empty host part fails with
    // the same message as CURLUE_NO_HOST.
    auto host = url_part(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) {
        return fail(
            "What: image URL parsing failed. Why: the supplied HTTP(S) URL has no host. How: provide a complete "
            "URL such as {}.",
            kExampleUrl);
    }
    return handle;
}

std::string origin_of(CURLU* url) {
    const std::string scheme = url_part(url, CURLUPART_SCHEME).value_or("");
    std::string out = scheme + "://" + url_part(url, CURLUPART_HOST).value_or("");
    if (auto port = url_part(url, CURLUPART_PORT)) {
        const bool default_port = (scheme == "http" && *port == "80") || (scheme == "https" && *port == "443");
        if (!default_port) out += ":" + *port;
    }
    return out;
}

// libcurl's global initialization must run before any easy handle is used and must not run
// concurrently. call_once makes simultaneous first fetches run it exactly once.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the state shared by one transfer's three callbacks, which receive it as their user
// pointer. Callbacks record here why they aborted, because libcurl itself reports only a generic
// error code. transfer_outcome reads these fields afterwards.
struct Transfer {
    // Borrowed from the caller; the callbacks read the address rule and max_bytes through it.
    const FetchPolicy* policy = nullptr;
    // on_header uses it to query the current response's status code and Content-Length.
    CURL* easy = nullptr;
    std::vector<std::uint8_t> body;
    // Counts the bytes appended so far; on_body compares the next total with max_bytes before each
    // append.
    std::uint64_t total = 0;
    // Set by open_socket when it rejects an address. transfer_outcome reports it only when the
    // transfer failed.
    bool refused_address = false;
    std::optional<long> refused_status;
    std::optional<std::uint64_t> declared_too_large;
    std::optional<std::uint64_t> declared_allocation_failed;
    std::optional<std::uint64_t> streamed_too_large;
    std::optional<std::uint64_t> grow_failed;
    bool overflowed = false;
    // Set once a 2xx header block has passed on_header, so a later libcurl error is reported as a
    // broken body rather than an unreachable host.
    bool body_started = false;
};

// IPv4 ranges of the IANA special-purpose registry that are not globally reachable, with multicast
// (224.0.0.0/4) and the deprecated 6to4 relay anycast. 192.0.0.0/24 is refused whole, its two
// anycast service addresses included: no image is served from them.
struct V4Range {
    // Holds the network as a host-order 32-bit integer.
    std::uint32_t net;
    // Holds the prefix length. Every entry uses 4 to 24, so the shifts in v4_public stay between 8
    // and 28 bits.
    int bits;
};
// Each entry is matched on its own, so overlapping or unordered entries are harmless.
constexpr V4Range kV4Refused[] = {
    {0x00000000u, 8},   // "this network", 0.0.0.0 included
    {0x0A000000u, 8},   // private
    {0x64400000u, 10},  // shared address space (carrier-grade NAT)
    {0x7F000000u, 8},   // loopback
    {0xA9FE0000u, 16},  // link-local
    {0xAC100000u, 12},  // private
    {0xC0000000u, 24},  // IETF protocol assignments (DS-Lite, NAT64 discovery ...)
    {0xC0000200u, 24},  // documentation (TEST-NET-1)
    {0xC0586300u, 24},  // deprecated 6to4 relay anycast
    {0xC0A80000u, 16},  // private
    {0xC6120000u, 15},  // benchmarking
    {0xC6336400u, 24},  // documentation (TEST-NET-2)
    {0xCB007100u, 24},  // documentation (TEST-NET-3)
    {0xE0000000u, 4},   // multicast
    {0xF0000000u, 4},   // reserved, 255.255.255.255 included
};

// Takes a host-order address and returns false when its top bits equal those of any refused range.
// With bits 8, both values are shifted right by 24, so only the first bytes are compared. With
// bits 4, only the top four bits are compared.
bool v4_public(std::uint32_t a) {
    return std::ranges::none_of(kV4Refused,
                                [a](const V4Range& r) { return (a >> (32 - r.bits)) == (r.net >> (32 - r.bits)); });
}

// Reads four bytes in network order into the host-order value that v4_public compares.
std::uint32_t v4_at(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// An IPv6 address is judged by the IPv4 address it carries where it carries one (mapped,
// compatible, NAT64, 6to4, Teredo): a connection to it reaches that IPv4 host. Otherwise only global
// unicast space (2000::/3) outside the registry's non-global ranges passes.
bool v6_public(const std::uint8_t* b) {
    // Reports whether b starts with the given bytes. The longest list has twelve bytes, which fits
    // within the sixteen address bytes.
    const auto prefix = [b](std::initializer_list<std::uint8_t> bytes) {
        return std::equal(bytes.begin(), bytes.end(), b);
    };
    static constexpr std::array<std::uint8_t, 10> kZero10{};
    // ::1 carries the value 1, whose top byte is 0, so the "this network" range refuses it, and ::
    // is refused the same way.
    if (std::equal(kZero10.begin(), kZero10.end(), b) &&
        ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
        return v4_public(v4_at(b + 12));  // IPv4-mapped, or IPv4-compatible (:: and ::1 included)
    if (prefix({0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}))
        return v4_public(v4_at(b + 12));                       // NAT64 well-known prefix 64:ff9b::/96
    if (prefix({0x20, 0x02})) return v4_public(v4_at(b + 2));  // 6to4: 2002:AABB:CCDD::/48
    if (prefix({0x20, 0x01, 0x00, 0x00})) {
        // Teredo: the server's address, then the client's with every bit inverted.
        const std::uint32_t server = v4_at(b + 4);
        // Inverting the bits restores the client's IPv4 address, so a hidden private or loopback
        // client makes the whole address fail.
        const std::uint32_t client = ~v4_at(b + 12);
        return v4_public(server) && v4_public(client);
    }
    if ((b[0] & 0xE0) != 0x20) return false;  // outside global unicast: ::/3 rest, ULA, link-local, multicast ...
    // b[2] < 0x02 covers 2001:0000 through 2001:01ff. Teredo, 2001:0000::/32, has already returned
    // above.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;         // 2001::/23 IETF protocol assignments
    if (prefix({0x20, 0x01, 0x0D, 0xB8})) return false;                    // documentation 2001:db8::/32
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return false;  // documentation 3fff::/20
    return true;
}

// libcurl calls this before each connect, for the first host and every redirect, with the resolved
// address it is about to use. Returning CURL_SOCKET_BAD fails that connection attempt. A test hook
// in the policy replaces the rule, and allow_private_addresses skips it. Sockets for any purpose
// other than the main connection are refused.
curl_socket_t open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const sockaddr* sa = &address->addr;
    const auto len = static_cast<socklen_t>(address->addrlen);
    const bool allowed = t->policy->address_allowed           ? t->policy->address_allowed(sa, len)
                         : t->policy->allow_private_addresses ? true
                                                              : is_public_address(sa, len);
    if (!allowed) {
        t->refused_address = true;
        return CURL_SOCKET_BAD;
    }
    // Creates the socket with exactly the family, type and protocol that libcurl asked for, and
    // hands it back to libcurl.
    return ::socket(address->family, address->socktype, address->protocol);
}

// libcurl calls this for each header line of every response, including redirect and interim ones.
// It acts only on the blank line that ends a block, when the status and Content-Length are known.
// Returning anything other than n aborts the transfer, so a refused status or size stops the
// transfer before any body byte is stored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > 2 || (data[0] != '\r' && data[0] != '\n')) return n;  // only the end of a header block matters
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) return n;  // followed, or reported after the transfer
    // Reached for 1xx and for 400 and above. A 404 is recorded and aborts the transfer, while a
    // 100 block is skipped because the final response follows it.
    if (status < 200 || status > 299) {
        if (status < 200) return n;  // an interim response
        t->refused_status = status;
        return 0;
    }
    // The value stays -1 when the length is unknown, for example with chunked responses. A
    // declared 0 also skips these checks, leaving the limit to on_body.
    curl_off_t declared = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0) {
        const auto length = static_cast<std::uint64_t>(declared);
        if (length > t->policy->max_bytes) {
            t->declared_too_large = length;
            return 0;
        }
        // Reserving the declared size once avoids reallocation while the server sends no more than
        // it declared. bad_alloc is recorded here because it must not unwind through libcurl's C
        // frames.
        try {
            t->body.reserve(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            t->declared_allocation_failed = length;
            return 0;
        }
    }
    t->body_started = true;
    return n;
}

// Before each append, checks that the running total still fits in 64 bits and stays within
// max_bytes, so the body never grows past the cap. For example, with a 20,971,520 limit, a total
// of 20,971,000 and a 1,000-byte piece, next is 20,972,000 and nothing is appended. Each failure
// records its cause and returns CURL_WRITEFUNC_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const auto sum = checked_add(t->total, n);
    if (!sum) {
        t->overflowed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    const std::uint64_t next = *sum;
    if (next > t->policy->max_bytes) {
        t->streamed_too_large = next;
        return CURL_WRITEFUNC_ERROR;
    }
    // Caught here for the same reason as in on_header: it must not cross libcurl.
    try {
        t->body.insert(t->body.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        t->grow_failed = next;
        return CURL_WRITEFUNC_ERROR;
    }
    // Advances only after the append succeeds, so a failed append leaves it at the bytes actually
    // stored.
    t->total = next;
    return n;
}

// The transfer's options: HTTP(S) only, also across redirects; no proxy, netrc or credentials passed
// on to another host; and the callbacks that check each connected address and bound the body.
bool configure_transfer(CURL* c, const std::string& url, const FetchPolicy& policy, Transfer& t) {
    // Every option is attempted and any failure is remembered. A false result makes
    // fetch_image_url fail with its start message before any connection is made.
    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, policy.max_redirects));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout.count())));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
    set(curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L));
    set(curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-image-fetch"));
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket));
    set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
    return ok;
}

// What the callbacks recorded, in order of precedence: a refused address or status, then the size
// limits and allocation failures, then libcurl's own result.
Result<void> transfer_outcome(const Transfer& t, CURLcode rc, const std::string& origin, const FetchPolicy& policy) {
    // Builds the message for failures that happen before any 2xx body began, with libcurl's
    // description of the error as the cause.
    const auto unreachable = [&](std::string cause) {
        return std::unexpected(Error(std::move(cause))
                                   .context(fmt::format("What: image URL fetch failed for {}. Why: the remote host "
                                                        "could not be reached within the timeout or "
                                                        "redirect limit. How: verify the URL is reachable over "
                                                        "HTTP(S), uses at most 3 redirects, and responds "
                                                        "within 10 seconds.",
                                                        origin)));
    };
    // The flag alone is not taken as the outcome: this message is used only when the transfer also
    // failed.
    if (rc != CURLE_OK && t.refused_address) {
        return fail(
            "What: image URL fetch failed for {}. Why: the URL or one of its redirects resolves to an address "
            "that is not allowed for image fetches (not globally reachable: loopback, private, shared, link-local, "
            "unique-local, documentation, benchmarking, reserved, multicast or unspecified, or an IPv6 form of one). "
            "How: host the image at a public HTTP(S) address or embed it as a base64 data URI.",
            origin);
    }
    // These recorded causes take precedence over libcurl's code, which for a callback abort says
    // only that a callback failed.
    if (t.refused_status) {
        return fail(
            "What: image URL fetch failed for {}. Why: the remote host returned HTTP status {} instead of a "
            "successful response. How: provide a URL that returns the image directly with a 2xx status.",
            origin, *t.refused_status);
    }
    if (t.declared_too_large) {
        return fail(
            "What: image URL response exceeds the input limit for {}. Why: Content-Length is {} bytes, above the "
            "{}-byte limit. How: resize or recompress the remote image, or provide a smaller image URL.",
            origin, *t.declared_too_large, policy.max_bytes);
    }
    if (t.declared_allocation_failed) {
        return fail(
            "What: image URL response allocation failed for {}. Why: memory could not be reserved for the "
            "declared {}-byte body. How: provide a smaller image.",
            origin, *t.declared_allocation_failed);
    }
    if (t.overflowed) {
        return fail(
            "What: image URL response length overflowed. Why: accumulated body length does not fit usize. How: "
            "provide an image no larger than the documented byte limit.");
    }
    if (t.streamed_too_large) {
        return fail(
            "What: image URL response exceeds the input limit for {}. Why: the streamed body reached at least {} "
            "bytes, above the {}-byte limit. How: resize or recompress the remote image, or provide a smaller "
            "image URL.",
            origin, *t.streamed_too_large, policy.max_bytes);
    }
    if (t.grow_failed) {
        return fail(
            "What: image URL response allocation failed for {}. Why: memory could not be extended for a "
            "validated body of {} bytes. How: provide a smaller image.",
            origin, *t.grow_failed);
    }
    // With no recorded cause, libcurl's code decides. A failure after a 2xx header is reported as
    // a broken body, while a timeout still gets the unreachable message.
    if (rc != CURLE_OK) {
        if (t.body_started && rc != CURLE_OPERATION_TIMEDOUT) {
            return std::unexpected(Error(curl_easy_strerror(rc))
                                       .context(fmt::format("What: image URL response could not be read from {}. Why: "
                                                            "the HTTP body ended with a transport or decoding error. "
                                                            "How: verify the remote server returns a complete image "
                                                            "response.",
                                                            origin)));
        }
        return unreachable(curl_easy_strerror(rc));
    }
    return {};
}

}  // namespace

// Checks the family, and that the length covers the whole structure, before casting, so a short
// sockaddr is never read past its given length. Every other family returns false.
bool is_public_address(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        // s_addr is in network order; ntohl gives the host-order form in which kV4Refused is
        // written.
        return v4_public(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
        return v6_public(in->sin6_addr.s6_addr);
    }
    return false;
}

// Runs the same parse as a fetch and fails with the same messages, without starting any transfer.
Result<std::string> image_url_origin(std::string_view url) {
    auto parsed = CORVANE_TRY(parse_url(url));
    return origin_of(parsed.get());
}

// Parses the URL, removes credentials, configures one easy handle and runs the transfer
// synchronously. The Transfer on this stack frame must outlive curl_easy_perform, because every
// callback points at it. The origin text is built only from scheme, host and port, so messages
// never echo a user or password.
Result<std::vector<std::uint8_t>> fetch_image_url(std::string_view url, const FetchPolicy& policy) {
    init_curl_once();
    auto parsed = CORVANE_TRY(parse_url(url));
    const std::string origin = origin_of(parsed.get());
    // Credentials in the URL are never sent.
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
    // The URL is rebuilt from the edited handle, so libcurl fetches it without the credentials. If
    // it cannot be read back, the start failure below is returned.
    auto full = url_part(parsed.get(), CURLUPART_URL);

    const std::string start_failure =
        "What: image URL fetching could not start. Why: the server could not initialize its bounded HTTP client. How: "
        "retry the request or contact the server operator if the failure persists.";
    EasyHandle easy(curl_easy_init());
    if (!easy || !full) return std::unexpected(Error("curl_easy_init failed").context(start_failure));
    Transfer t;
    t.policy = &policy;
    t.easy = easy.get();
    CURL* c = easy.get();
    if (!configure_transfer(c, *full, policy, t))
        return std::unexpected(Error("could not configure the transfer").context(start_failure));

    // Blocks until the transfer ends, the timeout expires or a callback aborts.
    const CURLcode rc = curl_easy_perform(c);
    CORVANE_TRY(transfer_outcome(t, rc, origin, policy));
    // A final 3xx response ends with CURLE_OK after passing on_header, for example one without a
    // Location header. This check keeps its body from being returned as an image.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        return fail(
            "What: image URL fetch failed for {}. Why: the remote host returned HTTP status {} instead of a "
            "successful response. How: provide a URL that returns the image directly with a 2xx status.",
            origin, status);
    }
    // Moves the body out so a large buffer is not copied.
    return std::move(t.body);
}

}  // namespace corvane::media
