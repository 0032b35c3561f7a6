// Methods of str, dict and list values with Python's semantics.
#include <algorithm>
#include <array>

#include "text/template/budget.hpp"
#include "text/template/args.hpp"
#include "text/template/operations.hpp"
#include "text/template/unicode.hpp"

namespace corvane::text::jinja {
namespace {

// has_method answers from this list for strings, and string_method has a branch for each of the 34
// names; a name added here without a branch there reaches the Unknown error at the end of
// string_method.
constexpr std::array<std::string_view, 34> kStringMethods = {
    "upper",     "lower",      "title",   "capitalize", "casefold", "strip",   "lstrip",  "rstrip",  "split",
    "rsplit",    "splitlines", "replace", "find",       "rfind",    "index",   "rindex",  "count",   "startswith",
    "endswith",  "join",       "format",  "isupper",    "islower",  "isspace", "isalpha", "isalnum", "isdigit",
    "isnumeric", "isdecimal",  "isascii", "center",     "ljust",    "rjust",   "zfill",
};
// call_method handles get and copy first and builds a view for any other dict name, taking values
// for whatever is neither items nor keys.
constexpr std::array<std::string_view, 5> kDictMethods = {"get", "items", "keys", "values", "copy"};
// Offered only on sequences whose indexable() holds, as has_method checks; call_method treats any
// list name other than copy as count or index, returning the count unless the name is index.
constexpr std::array<std::string_view, 3> kListMethods = {"count", "index", "copy"};

// A linear scan, enough for these short fixed tables.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns a copy of the text, or a Type error naming `what` and the actual type, with "nothing"
// when the argument was not passed at all.
Expected<std::string> string_arg(const std::optional<Value>& v, std::string_view what) {
    if (!v || !v->is_string())
        return error(ErrorKind::Type, fmt::format("{} must be str, not {}", what, v ? v->type_name() : "nothing"));
    return v->str();
}

// Python's optional int arguments: None and absent give the fallback.
Expected<std::int64_t> int_arg(const std::optional<Value>& v, std::int64_t fallback) {
    if (!v || v->is_none()) return fallback;
    // Bools pass as integers, as in Python, while floats and strings are a Type error.
    if (!v->is_int() && !v->is_bool())
        return error(ErrorKind::Type, fmt::format("'{}' object cannot be interpreted as an integer", v->type_name()));
    return v->int_value();
}

// Moves each part into its own str Value, so the parts are consumed.
Value string_list(std::vector<std::string> parts) {
    std::vector<Value> items;
    items.reserve(parts.size());
    for (auto& p : parts) items.emplace_back(std::move(p));
    return Value::list(std::move(items));
}

// Python's str.split and rsplit, where a negative maxsplit means no limit. With no separator or
// None, runs of whitespace separate words, empty words never appear, and only the leftover part
// keeps its surrounding whitespace.
Expected<Value> split(const std::string& s, const std::optional<Value>& sep_v, std::int64_t maxsplit, bool from_right) {
    std::vector<std::string> parts;
    if (!sep_v || sep_v->is_none()) {
        // Byte ranges of each word; unicode::next decodes one code point at pos and advances pos
        // past it, so multi-byte spaces are skipped whole.
        std::vector<std::pair<std::size_t, std::size_t>> words;
        for (std::size_t pos = 0; pos < s.size();) {
            std::size_t start = pos;
            // A whitespace code point was consumed; the next word can start only after it.
            if (unicode::is_space(unicode::next(s, pos))) continue;
            std::size_t end = pos;
            while (end < s.size()) {
                std::size_t p = end;
                if (unicode::is_space(unicode::next(s, p))) break;
                end = p;
            }
            words.emplace_back(start, end);
            pos = end;
        }
        // With no limit, or at least as many allowed cuts as words, every word is kept, so an
        // empty or all-space text gives an empty list.
        if (maxsplit < 0 || static_cast<std::size_t>(maxsplit) >= words.size()) {
            for (auto [a, b] : words) parts.push_back(s.substr(a, b - a));
        } else if (!from_right) {
            for (std::int64_t i = 0; i < maxsplit; ++i)
                parts.push_back(s.substr(words[i].first, words[i].second - words[i].first));
            parts.push_back(s.substr(words[maxsplit].first));
        } else {
            std::size_t keep = words.size() - static_cast<std::size_t>(maxsplit);
            parts.push_back(s.substr(0, words[keep - 1].second));
            for (std::size_t i = keep; i < words.size(); ++i)
                parts.push_back(s.substr(words[i].first, words[i].second - words[i].first));
        }
        return string_list(std::move(parts));
    }
    std::string sep = CORVANE_TRY(string_arg(sep_v, "separator"));
    // An empty separator is rejected as in Python; with it the find loop below would never advance
    // past start.
    if (sep.empty()) return error(ErrorKind::InvalidOperation, "empty separator");
    if (!from_right) {
        std::size_t start = 0;
        // Each pass cuts at the next match after the previous one, so matches never overlap; the
        // text after the last cut, possibly empty, is appended after the loop: "a,,b" gives "a",
        // "" and "b".
        for (std::int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
            std::size_t hit = s.find(sep, start);
            if (hit == std::string::npos) break;
            parts.push_back(s.substr(start, hit - start));
            start = hit + sep.size();
        }
        parts.push_back(s.substr(start));
    } else {
        std::size_t end = s.size();
        for (std::int64_t n = 0; maxsplit < 0 || n < maxsplit; ++n) {
            // Stops before end - sep.size() would wrap below zero, when the remaining head is
            // shorter than the separator.
            if (end < sep.size()) break;
            // Searching from end - sep.size() keeps the whole match before end, so parts come out
            // right to left and are reversed afterwards: "a,b,c" with maxsplit 1 collects "c" then
            // "a,b", reversed to "a,b" and "c".
            std::size_t hit = s.rfind(sep, end - sep.size());
            if (hit == std::string::npos) break;
            parts.push_back(s.substr(hit + sep.size(), end - hit - sep.size()));
            end = hit;
        }
        parts.push_back(s.substr(0, end));
        std::reverse(parts.begin(), parts.end());
    }
    return string_list(std::move(parts));
}

// Non-overlapping matches, as Python counts them: "aaaa" holds "aa" twice. An empty sub matches at
// every character boundary, so its count is the character length plus one, 4 for "abc".
std::int64_t count_sub(std::string_view s, std::string_view sub) {
    if (sub.empty()) return static_cast<std::int64_t>(unicode::length(s)) + 1;
    std::int64_t n = 0;
    for (std::size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
    return n;
}

// Replaces at most count matches left to right, all of them when count is negative.
std::string replace(std::string_view s, std::string_view old, std::string_view repl, std::int64_t count) {
    std::string out;
    // An empty old inserts repl before every character and once at the end, stepping by whole code
    // points: "ab" with "-" gives "-a-b-", and with count 2 gives "-a-b".
    if (old.empty()) {
        std::int64_t n = 0;
        std::size_t pos = 0;
        while (pos <= s.size()) {
            if (count < 0 || n < count) {
                out += repl;
                ++n;
            }
            // The end check sits after the insertion so the slot past the last character is filled
            // too.
            if (pos == s.size()) break;
            std::size_t start = pos;
            unicode::next(s, pos);
            out += s.substr(start, pos - start);
        }
        return out;
    }
    std::size_t start = 0;
    // Searching resumes after each replaced match, so inserted text is never searched again.
    for (std::int64_t n = 0; count < 0 || n < count; ++n) {
        std::size_t hit = s.find(old, start);
        if (hit == std::string_view::npos) break;
        out += s.substr(start, hit - start);
        out += repl;
        start = hit + old.size();
    }
    out += s.substr(start);
    return out;
}

// Character offset of a byte offset.
std::int64_t char_index(std::string_view s, std::size_t byte) {
    // Counts the code points in the bytes before `byte`; find_method uses it to turn a byte hit
    // into the character position Python reports.
    return static_cast<std::int64_t>(unicode::length(s.substr(0, byte)));
}

// The shape of Python's str.isX tests: false for an empty text, otherwise true only when every
// code point satisfies pred.
template <typename Pred>
bool all_chars(std::string_view s, Pred pred) {
    if (s.empty()) return false;
    for (std::size_t pos = 0; pos < s.size();)
        if (!pred(unicode::next(s, pos))) return false;
    return true;
}

// Python's str.isupper / str.islower: some cased character, and no cased character of the other case.
bool case_check(std::string_view s, bool upper) {
    bool cased = false;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t cp = unicode::next(s, pos);
        // A character of the opposite case fails at once; characters with neither case are
        // allowed, so "ABC1" is upper while "1" alone is neither.
        if (upper ? unicode::is_lower(cp) : unicode::is_upper(cp)) return false;
        if (unicode::is_lower(cp) || unicode::is_upper(cp)) cased = true;
    }
    return cased;
}

// center, ljust and rjust: width counts characters and the default fill is one space; a text
// already at least width long comes back unchanged.
Expected<Value> pad(const std::string& s, std::string_view how, ArgReader& a) {
    std::int64_t width = CORVANE_TRY(int_arg(a.get(0, "width"), 0));
    std::string fill = " ";
    if (auto f = a.get(1, "fillchar")) fill = CORVANE_TRY(string_arg(f, "fillchar"));
    CORVANE_TRY(a.done());
    auto len = static_cast<std::int64_t>(unicode::length(s));
    if (width <= len) return Value(s);
    std::int64_t total = width - len;
    // center follows Python's rounding, putting the extra fill on the left only when both the
    // total fill and the width are odd. "ab" centered in 5 has total 3 and left 1 + (3 & 5 & 1) =
    // 2, giving "  ab "; "abc" in 6 gets left 1, giving " abc  ".
    std::int64_t left = how == "ljust" ? 0 : how == "rjust" ? total : total / 2 + (total & width & 1);
    std::string out;
    for (std::int64_t i = 0; i < left; ++i) out += fill;
    out += s;
    for (std::int64_t i = 0; i < total - left; ++i) out += fill;
    return Value(std::move(out));
}

// str.format with automatic or explicit field numbering, keyword fields and !s/!r conversions.
Expected<Value> format(const std::string& s, CallArgs& args) {
    std::string out;
    std::size_t auto_index = 0;
    // Scans byte by byte; braces are ASCII, so multi-byte characters are copied through unchanged.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A closing brace outside a field must be doubled; "}}" writes one brace.
        if (c == '}') {
            if (i + 1 < s.size() && s[i + 1] == '}')
                ++i;
            else
                return error(ErrorKind::InvalidOperation, "Single '}' encountered in format string");
            out.push_back('}');
            continue;
        }
        if (c != '{') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '{') {
            out.push_back('{');
            ++i;
            continue;
        }
        // The field ends at the first closing brace, so fields cannot hold nested braces; the spec
        // after ':' is split off before '!' is looked for in what remains.
        std::size_t close = s.find('}', i);
        if (close == std::string::npos)
            return error(ErrorKind::InvalidOperation, "Single '{' encountered in format string");
        std::string field = s.substr(i + 1, close - i - 1);
        i = close;
        std::string spec;
        // Any conversion letter other than 'r' gives str output.
        char conversion = 's';
        if (auto colon = field.find(':'); colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field.resize(colon);
        }
        if (auto bang = field.find('!'); bang != std::string::npos) {
            conversion = bang + 1 < field.size() ? field[bang + 1] : 's';
            field.resize(bang);
        }
        const Value* arg = nullptr;
        // An empty field takes the next automatic index and a field of digits names a position;
        // anything else is looked up among the keywords, where the last pair with that name wins.
        if (field.empty() || std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            std::size_t idx = field.empty() ? auto_index++ : std::stoul(field);
            if (idx >= args.positional.size())
                return error(ErrorKind::InvalidOperation,
                             fmt::format("Replacement index {} out of range for positional args tuple", idx));
            arg = &args.positional[idx];
        } else {
            for (const auto& [k, v] : args.keyword)
                if (k == field) arg = &v;
            if (!arg) return error(ErrorKind::InvalidOperation, fmt::format("KeyError: '{}'", field));
        }
        // With a spec the value goes to fmt as "{:" + spec + "}", typed as text, float or int, and
        // the conversion letter plays no part: "{:>5}" on "ab" gives "   ab". Specs fmt rejects
        // come back as InvalidOperation instead of throwing.
        if (!spec.empty()) {
            if (!arg->is_number() && !arg->is_string())
                return error(ErrorKind::InvalidOperation, "unsupported format specification");
            std::string fmt_spec = "{:" + spec + "}";
            try {
                if (arg->is_string())
                    out += fmt::format(fmt::runtime(fmt_spec), arg->str());
                else if (arg->is_float())
                    out += fmt::format(fmt::runtime(fmt_spec), arg->as_float());
                else
                    out += fmt::format(fmt::runtime(fmt_spec), arg->int_value());
            } catch (const fmt::format_error& e) {
                return error(ErrorKind::InvalidOperation, e.what());
            }
            continue;
        }
        // Without a spec, !r writes the value's repr and anything else its str form.
        if (conversion == 'r')
            arg->append_repr(out);
        else
            arg->append_str(out);
    }
    return Value(std::move(out));
}

// str.join over any iterable of strings; the text is bounded as it grows.
Expected<Value> join_method(const std::string& s, ArgReader& a) {
    auto items = a.get(0, "iterable");
    // Extra arguments are reported before a missing iterable is.
    CORVANE_TRY(a.done());
    if (!items) return error(ErrorKind::MissingArgument, "join() takes exactly one argument (0 given)");
    // iterate accepts lists, dicts (their keys), strings (their characters) and undefined, which
    // gives no items.
    ListRef list = CORVANE_TRY(iterate(*items));
    std::string out;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        if (i) out += s;
        // The budget is checked before each item is added, so an oversized result fails while
        // growing; check_size then checks the finished text.
        CORVANE_TRY(check_length(out.size()));
        if (!list->items[i].is_string())
            return error(ErrorKind::Type, fmt::format("sequence item {}: expected str instance, {} found", i,
                                                      list->items[i].type_name()));
        out += list->items[i].str();
    }
    CORVANE_TRY(check_size(out.size()));
    return Value(std::move(out));
}

// str.startswith and endswith: a string or a tuple of strings, from character `start`.
Expected<Value> affix_method(const std::string& s, std::string_view name, ArgReader& a) {
    auto prefix = a.get(0, "prefix");
    std::int64_t start = CORVANE_TRY(int_arg(a.get(1, "start"), 0));
    CORVANE_TRY(a.done());
    std::vector<std::string> candidates;
    // Only a tuple gives several candidates; a list goes to string_arg and is rejected as not str.
    if (prefix && prefix->is_list() && prefix->list().is_tuple()) {
        for (const auto& p : prefix->list().items) candidates.push_back(CORVANE_TRY(string_arg(p, name)));
    } else {
        candidates.push_back(CORVANE_TRY(string_arg(prefix, name)));
    }
    std::string_view view(s);
    // start skips that many code points, capped at the text's end; a zero or negative start leaves
    // the whole text in view.
    if (start > 0) {
        std::size_t pos = 0;
        for (std::int64_t k = 0; k < start && pos < view.size(); ++k) unicode::next(view, pos);
        view.remove_prefix(pos);
    }
    for (const auto& c : candidates)
        if (name == "startswith" ? view.starts_with(c) : view.ends_with(c)) return Value(true);
    return Value(false);
}

// str.find, rfind, index, rindex and count over s[start:end]; positions count characters.
Expected<Value> find_method(const std::string& s, std::string_view name, ArgReader& a) {
    std::string sub = CORVANE_TRY(string_arg(a.get(0, "sub"), "must be str"));
    auto start_v = a.get(1, "start");
    auto end_v = a.get(2, "end");
    CORVANE_TRY(a.done());
    // s[start:end] as Python slices it, searched in place.
    Value window =
        CORVANE_TRY(slice(Value(s), start_v.value_or(Value::none()), end_v.value_or(Value::none()), Value::none()));
    std::int64_t offset = 0;
    // slice has already rejected a non-integer start, so int_value here only sees an int or bool;
    // offset is that start in characters, negative counting from the end, clamped into the text.
    if (start_v && !start_v->is_none()) {
        auto len = static_cast<std::int64_t>(unicode::length(s));
        offset = std::clamp<std::int64_t>(start_v->int_value() < 0 ? start_v->int_value() + len : start_v->int_value(),
                                          0, len);
    }
    const std::string& w = window.str();
    if (name == "count") return Value(count_sub(w, sub));
    // Names starting with 'r' search from the right. The byte hit is turned into characters and
    // shifted by offset: "héllo".find("l", 1) searches "éllo", hits byte 2, which is character 1,
    // and returns 2.
    std::size_t hit = name[0] == 'r' ? w.rfind(sub) : w.find(sub);
    if (hit == std::string::npos) {
        // index and rindex raise where find and rfind return -1.
        if (name == "index" || name == "rindex") return error(ErrorKind::InvalidOperation, "substring not found");
        return Value(std::int64_t{-1});
    }
    return Value(offset + char_index(w, hit));
}

// str.replace, its result bounded before it is built.
Expected<Value> replace_method(const std::string& s, ArgReader& a) {
    std::string old = CORVANE_TRY(string_arg(a.get(0, "old"), "replace() argument 1"));
    std::string repl = CORVANE_TRY(string_arg(a.get(1, "new"), "replace() argument 2"));
    std::int64_t count = CORVANE_TRY(int_arg(a.get(2, "count"), -1));
    CORVANE_TRY(a.done());
    // Only a longer repl can grow the text, so shorter or equal ones skip the bound.
    if (repl.size() > old.size()) {
        // Each match grows the text: bound the result before building it.
        std::size_t matches = 0;
        if (old.empty()) {
            // An empty old matches at each character boundary; the byte count plus one bounds that
            // from above, since no character is shorter than a byte.
            matches = s.size() + 1;
        } else {
            for (auto at = s.find(old); at != std::string::npos; at = s.find(old, at + old.size())) ++matches;
        }
        if (count >= 0) matches = std::min(matches, static_cast<std::size_t>(count));
        // Projected size from the same non-overlapping matches replace makes: 10 bytes with 3
        // matches of "a" replaced by "abc" gives 10 + 3 * 2 = 16.
        CORVANE_TRY(check_size(s.size() + matches * (repl.size() - old.size())));
    }
    return Value(replace(s, old, repl, count));
}

// Dispatches a str method by name; every branch other than format reads its arguments through
// ArgReader and calls done() before working, so unexpected arguments are an error.
Expected<Value> string_method(const std::string& s, std::string_view name, CallArgs& args) {
    ArgReader a(args, name);
    // format takes the raw arguments, keyword fields included, without passing them through
    // ArgReader.
    if (name == "format") return format(s, args);
    if (name == "upper" || name == "lower" || name == "title" || name == "capitalize" || name == "casefold" ||
        name == "isupper" || name == "islower" || name == "isspace" || name == "isalpha" || name == "isalnum" ||
        name == "isdigit" || name == "isnumeric" || name == "isdecimal" || name == "isascii") {
        CORVANE_TRY(a.done());
        if (name == "upper") return Value(unicode::upper(s));
        // casefold is lowered like lower, and isdigit and isdecimal share one test below.
        if (name == "lower" || name == "casefold") return Value(unicode::lower(s));
        if (name == "title") return Value(unicode::title(s));
        if (name == "capitalize") return Value(unicode::capitalize(s));
        if (name == "isupper") return Value(case_check(s, true));
        if (name == "islower") return Value(case_check(s, false));
        if (name == "isspace") return Value(all_chars(s, unicode::is_space));
        if (name == "isalpha") return Value(all_chars(s, unicode::is_alpha));
        if (name == "isalnum") return Value(all_chars(s, unicode::is_alnum));
        if (name == "isdigit" || name == "isdecimal") return Value(all_chars(s, unicode::is_digit));
        if (name == "isnumeric") return Value(all_chars(s, unicode::is_numeric));
        // isascii is the only name of the group left at this point.
        return Value(unicode::is_ascii(s));
    }
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        auto chars = a.get(0, "chars");
        CORVANE_TRY(a.done());
        std::string set;
        if (chars && !chars->is_none()) set = CORVANE_TRY(string_arg(chars, "strip arg"));
        std::string_view view(set);
        // An absent or None chars strips whitespace; otherwise every character in chars is
        // stripped. set outlives view, which points into it for the call.
        bool whitespace = !chars || chars->is_none();
        // lstrip leaves the right end alone and rstrip the left end; strip trims both.
        return Value(unicode::strip(s, whitespace ? nullptr : &view, name != "rstrip", name != "lstrip"));
    }
    if (name == "split" || name == "rsplit") {
        auto sep = a.get(0, "sep");
        std::int64_t maxsplit = CORVANE_TRY(int_arg(a.get(1, "maxsplit"), -1));
        CORVANE_TRY(a.done());
        return split(s, sep, maxsplit, name == "rsplit");
    }
    if (name == "splitlines") {
        // keepends takes any value by its truthiness, false by default.
        bool keepends = a.get_or(0, "keepends", Value(false)).truthy();
        CORVANE_TRY(a.done());
        return string_list(split_lines(s, keepends));
    }
    if (name == "replace") return replace_method(s, a);
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count")
        return find_method(s, name, a);
    if (name == "startswith" || name == "endswith") return affix_method(s, name, a);
    if (name == "join") return join_method(s, a);
    if (name == "center" || name == "ljust" || name == "rjust") return pad(s, name, a);
    if (name == "zfill") {
        std::int64_t width = CORVANE_TRY(int_arg(a.get(0, "width"), 0));
        CORVANE_TRY(a.done());
        auto len = static_cast<std::int64_t>(unicode::length(s));
        if (width <= len) return Value(s);
        // A leading sign stays in front of the zeros, and the zero count is width minus the length
        // in characters: "-42" with width 5 gives "-0042".
        std::size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
        return Value(s.substr(0, sign) + std::string(static_cast<std::size_t>(width - len), '0') + s.substr(sign));
    }
    // Names outside kStringMethods end here.
    return error(ErrorKind::Unknown, fmt::format("'str' object has no method '{}'", name));
}

}  // namespace

// Python's str.splitlines: breaks on \n, \r, \r\n as one break, vertical tab, form feed, the file,
// group and record separators, NEL and the Unicode line and paragraph separators. A text ending in
// a break gives no empty last line and an empty text gives no lines: "a\r\nb\n" gives "a" and "b",
// or "a\r\n" and "b\n" with keepends.
std::vector<std::string> split_lines(std::string_view s, bool keepends) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t at = pos;
        char32_t cp = unicode::next(s, pos);
        bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
                   cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!brk) continue;
        // \r\n counts as one break, so the \n is consumed with the \r and kept with it under
        // keepends.
        if (cp == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
        lines.emplace_back(s.substr(start, (keepends ? pos : at) - start));
        start = pos;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

// Lists must also pass indexable(), so the list methods are not offered on sequences that fail it.
bool has_method(const Value& self, std::string_view name) {
    if (self.is_string()) return one_of(kStringMethods, name);
    if (self.is_dict()) return one_of(kDictMethods, name);
    if (self.is_list()) return self.list().indexable() && one_of(kListMethods, name);
    return false;
}

// Runs a method on a value: strings go to string_method, dicts and lists are handled here, and any
// other type is an Unknown error.
Expected<Value> call_method(const Value& self, std::string_view name, CallArgs& args) {
    if (self.is_string()) return string_method(self.str(), name, args);
    ArgReader a(args, name);
    if (self.is_dict()) {
        const DictValue& d = self.dict();
        if (name == "get") {
            auto key = a.get(0, "key");
            // get returns the default, None unless given, when the key is absent; done() runs
            // before the missing-key check so extra arguments are reported first.
            Value fallback = a.get_or(1, "default", Value::none());
            CORVANE_TRY(a.done());
            if (!key) return error(ErrorKind::MissingArgument, "get expected at least 1 argument, got 0");
            const Value* v = d.find(*key);
            return v ? *v : fallback;
        }
        CORVANE_TRY(a.done());
        if (name == "copy") return self;
        std::vector<Value> items;
        items.reserve(d.entries.size());
        for (const auto& [k, v] : d.entries) {
            // items pairs are 2-tuples, the true flag marking tuple-ness as in the copy branch
            // below, and the result is tagged with the matching view kind.
            if (name == "items")
                items.push_back(Value::list({k, v}, true));
            else
                items.push_back(name == "keys" ? k : v);
        }
        return Value::sequence(std::move(items), name == "items"  ? SeqKind::ItemsView
                                                 : name == "keys" ? SeqKind::KeysView
                                                                  : SeqKind::ValuesView);
    }
    if (self.is_list()) {
        const auto& items = self.list().items;
        if (name == "copy") {
            CORVANE_TRY(a.done());
            // The copy keeps tuple-ness.
            return Value::list(items, self.list().is_tuple());
        }
        auto x = a.get(0, "value");
        CORVANE_TRY(a.done());
        if (!x)
            return error(ErrorKind::MissingArgument, fmt::format("{}() takes exactly one argument (0 given)", name));
        // count and index compare with values_equal; index returns the first match's position and
        // count tallies all of them.
        std::int64_t n = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!values_equal(items[i], *x)) continue;
            if (name == "index") return Value(static_cast<std::int64_t>(i));
            ++n;
        }
        if (name == "index") return error(ErrorKind::InvalidOperation, fmt::format("{} is not in list", x->repr()));
        return Value(n);
    }
    return error(ErrorKind::Unknown, fmt::format("'{}' object has no method '{}'", self.type_name(), name));
}

}  // namespace corvane::text::jinja
