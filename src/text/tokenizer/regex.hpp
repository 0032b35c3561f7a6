#pragma once
// Oniguruma patterns (Ruby syntax, UTF-8), compiled once and searched from any thread.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "text/tokenizer/error.hpp"

namespace corvane::text {

class Regex {
  public:
    static Expected<Regex> compile(std::string_view pattern);
    // A pattern matching the literal text.
    static Expected<Regex> literal(std::string_view text);

    // Finds the first match at or after `from`; false when there is none.
    bool find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) const;

    // Calls f(start, end) for every non-overlapping match, left to right.
    template <typename F>
    void for_each_match(std::string_view text, F&& f) const {
        std::size_t pos = 0, start = 0, end = 0;
        while (pos <= text.size() && find(text, pos, start, end)) {
            f(start, end);
            if (end == start) {
                if (end >= text.size()) break;
                pos = end + 1;
                while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
            } else {
                pos = end;
            }
        }
    }

    // Replaces every match with `content`.
    std::string replace_all(std::string_view text, std::string_view content) const;

  private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace corvane::text
