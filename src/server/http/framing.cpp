#include "server/http/framing.hpp"

#include <cstdint>

#include "server/http/message.hpp"

namespace corvane::http {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

FramingVerdict check_transfer_encoding(const std::vector<std::string_view>& values, bool has_content_length,
                                       unsigned version) {
    if (values.empty()) return {};
    if (has_content_length) return {400, "Transfer-Encoding with Content-Length"};
    if (version < 11) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
    std::vector<std::string_view> codings;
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
    if (codings.empty() || !iequals(codings.back(), "chunked"))
        return {400, "the final transfer coding is not chunked"};
    if (codings.size() > 1) return {501, "unsupported transfer coding"};
    return {};
}

bool bearer_key_matches(std::optional<std::string_view> authorization, std::string_view key) {
    if (!authorization || key.empty()) return false;
    std::string_view value = trim_ows(*authorization);
    constexpr std::string_view kScheme = "bearer";
    if (value.size() <= kScheme.size() || !iequals(value.substr(0, kScheme.size()), kScheme) ||
        !is_ows(value[kScheme.size()]))
        return false;
    std::string_view given = trim_ows(value.substr(kScheme.size()));
    // Every byte of what was sent is compared against the key (cycled), so the time taken
    // tells nothing about where the first difference is or how long the key is.
    volatile std::uint8_t diff = given.size() == key.size() ? 0 : 1;
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < given.size(); ++i) acc |= static_cast<std::uint8_t>(given[i] ^ key[i % key.size()]);
    diff = diff | acc;
    return diff == 0 && !given.empty();
}

}  // namespace corvane::http
