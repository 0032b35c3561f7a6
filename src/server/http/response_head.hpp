#pragma once
// The head of an answer whose body length is known: written by the transport into a buffer the
// connection keeps, so that a small answer costs no field list and goes out in one gather write.
#include <cstddef>
#include <string>

#include "server/http/message.hpp"

namespace corvane::http {

// Replaces `out` with the head Beast's serializer writes for the same message: the status line
// at the request's `version` ("HTTP/1.1 200 OK"), the response's fields in order, then
// "Content-Length", then the Connection field `keep_alive` calls for (close on HTTP/1.1,
// keep-alive on HTTP/1.0), then the blank line. The transport owns the length and the
// connection: fields of those names that the response carries are left out.
void write_response_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                         std::size_t content_length);

}  // namespace corvane::http
