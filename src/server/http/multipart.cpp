/*
 * Parses multipart/form-data request bodies. multipart_boundary checks a Content-Type value and
 * extracts its boundary parameter. parse_multipart then splits the body on that boundary into
 * MultipartField values holding each part's name, file name, content type and raw content. Header
 * parameters are read by header_params, which both steps use. Each MultipartLimits bound is
 * checked as the body is walked, and the first problem is returned as an error string.
 */
#include "server/http/multipart.hpp"

#include <fmt/format.h>

namespace corvane::http {
namespace {

// ASCII-only lowercasing; bytes outside A–Z, including non-ASCII ones, are left as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Trims spaces and tabs only, not CR, LF or other whitespace.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// `key=value` parameters after the first ';' of a header value; quoted values may hold '\' escapes.
// A malformed quoted string ends the list.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    // Text before the first ';' is the header's main value and is skipped; with no ';' the list is
    // empty.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        // A parameter without '=' ends the list.
        const std::size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) break;
        // Keys are trimmed and lowercased; values keep their case.
        std::string key = lower(trim(value.substr(i, eq - i)));
        i = eq + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string v;
        // Quoted value: a '\' takes the next byte literally, so name="a\"b" yields a"b. Anything
        // between the closing quote and the next ';' is skipped.
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                const char c = value[i++];
                if (c == '\\' && i < value.size()) {
                    v.push_back(value[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    v.push_back(c);
                }
            }
            if (!closed) break;
            i = value.find(';', i);
        } else {
            // An unquoted value runs to the next ';' or the end and is trimmed, so "filename=
            // x.txt ;" gives x.txt. At the end, i becomes npos, which stops the loop.
            const std::size_t end = value.find(';', i);
            v = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end;
        }
        out.emplace_back(std::move(key), std::move(v));
    }
    return out;
}

// Accepts 1 to 70 printable ASCII bytes with no double quote and no trailing space; inner spaces
// are allowed.
bool valid_boundary(std::string_view b) {
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    for (char c : b) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '"') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
    if (!content_type) return std::nullopt;
    // Compares the media type before any ';' case-insensitively, so "Multipart/Form-Data;
    // boundary=x" qualifies.
    const std::string_view essence = trim(content_type->substr(0, content_type->find(';')));
    if (lower(essence) != "multipart/form-data") return std::nullopt;
    // The first boundary parameter decides: if it is invalid the result is nullopt, even if a
    // later one would pass. No boundary parameter also gives nullopt.
    for (auto& [key, value] : header_params(*content_type))
        if (key == "boundary") return valid_boundary(value) ? std::optional(value) : std::nullopt;
    return std::nullopt;
}

std::expected<std::vector<MultipartField>, std::string> parse_multipart(std::string_view body,
                                                                        std::string_view boundary,
                                                                        const MultipartLimits& limits) {
    // Each delimiter after the first must start a line, so the search key carries the CRLF that
    // ends the previous part's content. That CRLF belongs to the delimiter, not to the content.
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = "\r\n" + delimiter;
    // The first delimiter opens the body, or follows a preamble line.
    std::size_t at;
    if (body.starts_with(delimiter)) {
        at = delimiter.size();
    } else {
        // Anything before the first delimiter is a preamble and is discarded.
        const std::size_t found = body.find(next_delimiter);
        if (found == std::string_view::npos) return std::unexpected("no opening boundary");
        at = found + next_delimiter.size();
    }
    std::vector<MultipartField> fields;
    for (;;) {
        // After a delimiter: "--" closes the body; otherwise optional padding and a line break.
        if (body.substr(at).starts_with("--")) return fields;
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
        // Any epilogue after a closing "--" has already been ignored; a delimiter followed by
        // anything other than padding and CRLF is rejected here.
        if (!body.substr(at).starts_with("\r\n")) return std::unexpected("malformed boundary line");
        at += 2;
        // Checked as each further part begins. With max_parts 2, the third part's opening fails,
        // while a body of exactly two parts succeeds; max_parts 0 rejects the first part.
        if (fields.size() == limits.max_parts)
            return std::unexpected(fmt::format("more than {} parts", limits.max_parts));

        const std::size_t headers_end = body.find("\r\n\r\n", at);
        // A CRLF straight after the delimiter line means a part with no headers, which is then
        // rejected below for lacking Content-Disposition.
        const bool no_headers = body.substr(at).starts_with("\r\n");
        if (!no_headers && headers_end == std::string_view::npos) return std::unexpected("unterminated part headers");
        const std::size_t block_end = no_headers ? at : headers_end;
        // The limit counts the header lines without the blank line that ends them.
        if (block_end - at > limits.max_header_bytes)
            return std::unexpected(fmt::format("part headers exceed {} bytes", limits.max_header_bytes));

        MultipartField field;
        bool disposition = false;
        std::size_t lines = 0;
        for (std::size_t line_start = at; line_start < block_end;) {
            std::size_t line_end = body.find("\r\n", line_start);
            // Clamps each line to the header block so no line runs on into the content.
            if (line_end == std::string_view::npos || line_end > block_end) line_end = block_end;
            const std::string_view line = body.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (++lines > limits.max_headers)
                return std::unexpected(fmt::format("more than {} headers in a part", limits.max_headers));
            const std::size_t colon = line.find(':');
            // Each header line needs a name before a colon; a line without ':' or starting with
            // one fails the whole body.
            if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed part header");
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                // The disposition type must be form-data, case-insensitively. Its name and
                // filename parameters fill the field, and a later duplicate overwrites an earlier
                // one.
                if (lower(trim(value.substr(0, value.find(';')))) != "form-data")
                    return std::unexpected("part disposition is not form-data");
                disposition = true;
                for (auto& [key, v] : header_params(value)) {
                    if (key == "name")
                        field.name = v;
                    else if (key == "filename")
                        field.file_name = v;
                }
            } else if (name == "content-type") {
                // Kept verbatim after trimming, parameters included. Headers other than these two
                // are ignored.
                field.content_type = std::string(value);
            }
        }
        if (!disposition) return std::unexpected("part without Content-Disposition");

        // Content starts after the blank line: 2 bytes past a header-less delimiter line,
        // otherwise 4 bytes past the end of the last header line.
        const std::size_t content_start = block_end + (no_headers ? 2 : 4);
        // Content is copied as raw bytes up to the next CRLF plus delimiter, so it may hold bare
        // CRLFs or boundary text not preceded by CRLF.
        const std::size_t content_end = body.find(next_delimiter, content_start);
        if (content_end == std::string_view::npos) return std::unexpected("missing closing boundary");
        field.content = std::string(body.substr(content_start, content_end - content_start));
        fields.push_back(std::move(field));
        // Resumes just after the delimiter, where the loop checks for "--" or for the line break
        // that opens the next part.
        at = content_end + next_delimiter.size();
    }
}

}  // namespace corvane::http
