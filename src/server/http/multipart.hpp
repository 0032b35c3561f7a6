#pragma once
// multipart/form-data bodies: the boundary of a Content-Type, and the fields of a body already
// read under its route's limit, in order. Bounded in part count and header size.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

struct MultipartField {
    std::optional<std::string> name;       // absent for a nameless field
    std::optional<std::string> file_name;  // the Content-Disposition `filename`
    std::optional<std::string> content_type;
    std::string content;
};

struct MultipartLimits {
    std::size_t max_parts = 64;
    std::size_t max_header_bytes = 8192;  // one part's header block
    std::size_t max_headers = 16;         // header lines of one part
};

// The boundary of a "multipart/form-data" content type (case-insensitive type, quoted or plain
// `boundary` parameter of 1 to 70 characters); none for anything else.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

// The fields in body order; a malformed body or one over the limits fails with a short reason.
std::expected<std::vector<MultipartField>, std::string> parse_multipart(std::string_view body,
                                                                        std::string_view boundary,
                                                                        const MultipartLimits& limits = {});

}  // namespace corvane::http
