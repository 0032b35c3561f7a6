#pragma once
// Bounded fetches of image URLs from untrusted requests: http and https only, a whole-transfer
// timeout, a redirect limit, a body cap checked before every append, no proxy from the environment,
// no credentials, and (unless lifted) no connection to a non-public address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/error.hpp"

namespace corvane::media {

inline constexpr std::uint64_t kMaxImageBytes = 20'971'520;

struct FetchPolicy {
    std::chrono::milliseconds timeout{10'000};
    long max_redirects = 3;
    std::uint64_t max_bytes = kMaxImageBytes;
    // Addresses that are not globally reachable (the IANA special-purpose registries' non-global
    // ranges, multicast, and IPv6 forms that carry such an IPv4 address) are refused unless this is set.
    bool allow_private_addresses = false;
    // Replaces the address rule when set (tests).
    std::function<bool(const sockaddr*, socklen_t)> address_allowed;
};

// True for a globally reachable unicast address. IPv4-mapped and -compatible, NAT64 (64:ff9b::/96),
// 6to4 and Teredo addresses are judged by the IPv4 addresses they carry.
bool is_public_address(const sockaddr* address, socklen_t length);

// The text that names a URL in messages: scheme, "://", host, and ":port" for an explicit
// non-default port. Fails for a value that is not an absolute URL or has no host (the parse
// messages of the fetch path).
Result<std::string> image_url_origin(std::string_view url);

// Fetches an http or https URL. Every failure is the full client-facing message with its cause.
Result<std::vector<std::uint8_t>> fetch_image_url(std::string_view url, const FetchPolicy& policy);

}  // namespace corvane::media
