#include "base/json_string.hpp"

namespace corvane {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the pending run of unescaped bytes, flushed before each escape and at the end:
    // "a\"b" appends "a", then \", then "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            default:
                // Skips the flush, so the byte joins the current run.
                if (c >= 0x20) continue;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (escape) {
            out.append(escape);
        } else {
            char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(buf, 6);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

}  // namespace corvane
