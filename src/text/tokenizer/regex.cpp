/*
 * Wraps Oniguruma so that a pattern is compiled once into a shared handle and then searched many
 * times. compile initialises the library on first use, builds the regex with Ruby syntax over
 * UTF-8, and turns a failure code into a readable message; literal escapes plain text and compiles
 * the result. find searches through a region owned by the calling thread, so threads searching one
 * compiled pattern at the same time never write to the same match storage. replace_all is built on
 * the header's for_each_match, which calls find again and again.
 */
#include "text/tokenizer/regex.hpp"

#include <mutex>

#include <oniguruma.h>

namespace corvane::text {

struct Regex::Compiled {
    OnigRegex regex = nullptr;
    ~Compiled() {
        if (regex != nullptr) onig_free(regex);
    }
};

namespace {
// call_once makes onig_initialize run only once per process, even when several threads compile
// their first pattern at the same moment.
void initialise_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionDeleter {
    void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

// Each thread keeps one region, reuses it for every find, and frees it together with its contents
// when the thread ends; each search overwrites it.
OnigRegion* thread_region() {
    thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    return region.get();
}

const OnigUChar* bytes(std::string_view s) { return reinterpret_cast<const OnigUChar*>(s.data()); }
}  // namespace

Expected<Regex> Regex::compile(std::string_view pattern) {
    initialise_oniguruma();
    auto compiled = std::make_shared<Compiled>();
    OnigErrorInfo info;
    int rc = onig_new(&compiled->regex, bytes(pattern), bytes(pattern) + pattern.size(), ONIG_OPTION_NONE,
                      ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        // The message is written into a buffer sized by the library's maximum message length and
        // then appended after the pattern text.
        onig_error_code_to_str(message, rc, &info);
        return std::unexpected("invalid pattern " + std::string(pattern) + ": " +
                               reinterpret_cast<const char*>(message));
    }
    Regex r;
    r.compiled_ = std::move(compiled);
    return r;
}

Expected<Regex> Regex::literal(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        // The characters in this set are escaped. Tab and newline become the escapes \t and \n
        // instead of a backslash followed by the raw character. Space and # are escaped too.
        // Example: "a.b" becomes "a\.b".
        if (std::string_view("\\^$.|?*+()[]{}-/#& \t\n").find(c) != std::string_view::npos) {
            if (c == '\t') {
                escaped += "\\t";
                continue;
            }
            if (c == '\n') {
                escaped += "\\n";
                continue;
            }
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return compile(escaped);
}

bool Regex::find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end) const {
    OnigRegion* region = thread_region();
    const OnigUChar* base = bytes(text);
    // The search starts at from, but the string still starts at base, so anchors see the text
    // before from and the offsets returned count from the start of text.
    int rc = onig_search(compiled_->regex, base, base + text.size(), base + from, base + text.size(), region,
                         ONIG_OPTION_NONE);
    // Any negative code, no match included, is reported as false.
    if (rc < 0) return false;
    start = static_cast<std::size_t>(region->beg[0]);
    end = static_cast<std::size_t>(region->end[0]);
    return true;
}

std::string Regex::replace_all(std::string_view text, std::string_view content) const {
    std::string out;
    std::size_t last = 0;
    // For each match, the unmatched gap since the previous match is copied first and then content
    // is added. Example: pattern "b" on "abcb" with content "X" gives "aXcX".
    for_each_match(text, [&](std::size_t s, std::size_t e) {
        out.append(text.substr(last, s - last));
        out.append(content);
        last = e;
    });
    out.append(text.substr(last));
    return out;
}

}  // namespace corvane::text
