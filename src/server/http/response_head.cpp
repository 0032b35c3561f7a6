#include "server/http/response_head.hpp"

#include <boost/beast/http/status.hpp>

#include "base/json_writer.hpp"

namespace corvane::http {

void write_response_head(std::string& out, const Response& response, unsigned version, bool keep_alive,
                         std::size_t content_length) {
    out.clear();
    // Three status digits and one digit each side of the version's dot, as the parser read them.
    const unsigned code = response.status;
    const char line[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10 % 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + code / 100 % 10),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10),
                         ' '};
    out.append(line, sizeof line);
    out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code))).append("\r\n");
    for (const auto& h : response.headers) {
        if (iequals(h.name, "content-length") || iequals(h.name, "connection")) continue;
        out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    out.append("Content-Length: ");
    json::write_u64(out, content_length);
    out.append("\r\n");
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it unless told otherwise.
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

}  // namespace corvane::http
