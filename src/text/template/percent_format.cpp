// Python's printf-style string formatting: "%s and %5.2f" % (a, b).
#include <cstdio>

#include <fmt/format.h>

#include "text/template/operations.hpp"
#include "text/template/unicode.hpp"

namespace corvane::text::jinja {
namespace {

// A parsed conversion. Flags keep the characters from "-+ #0" in the order they were written. A
// width or precision of -1 means none was given, and the type defaults to 's'.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    char type = 's';
};

// Pads with spaces up to the width, counting code points rather than bytes. The '-' flag puts the
// padding after the text. For example, "é" at width 3 has length 1, so two spaces are added in
// front. The '0' flag has no effect on this path.
std::string pad_text(std::string text, const Spec& spec) {
    auto len = static_cast<int>(unicode::length(text));
    // A width of -1, or one not larger than the text, leaves the text unchanged.
    if (spec.width <= len) return text;
    std::string fill(static_cast<std::size_t>(spec.width - len), ' ');
    return spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
}

// The string and character conversions are done by hand. The integer and float conversions rebuild
// a C format from the spec and go through snprintf into a 512-byte buffer. For example, flags "0",
// width 5 and precision 2 give the prefix "%05.2", and type 'f' is appended.
Expected<std::string> convert(const Spec& spec, const Value& v) {
    std::string cflags = spec.flags;
    std::string prefix = "%" + cflags + (spec.width >= 0 ? std::to_string(spec.width) : "") +
                         (spec.precision >= 0 ? "." + std::to_string(spec.precision) : "");
    char buf[512];
    switch (spec.type) {
        case 's':
        case 'r':
        case 'a': {
            // 's' uses to_str, while both 'r' and 'a' use repr.
            std::string text = spec.type == 's' ? v.to_str() : v.repr();
            // Precision cuts the text by code points, so a multibyte character is never split. For
            // example, "%.2s" applied to "héllo" gives "hé".
            if (spec.precision >= 0) {
                auto cps = unicode::decode(text);
                if (cps.size() > static_cast<std::size_t>(spec.precision))
                    cps.resize(static_cast<std::size_t>(spec.precision));
                text = unicode::encode(cps);
            }
            return pad_text(std::move(text), spec);
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            // 'x', 'X' and 'o' reject floats. 'd', 'i' and 'u' accept them and truncate toward
            // zero through the cast, so 3.9 becomes 3 and -3.9 becomes -3.
            bool integral_only = spec.type == 'x' || spec.type == 'X' || spec.type == 'o';
            if (!v.is_number() || (integral_only && v.is_float()))
                return error(ErrorKind::Type,
                             fmt::format("%{} format: {} is required, not {}", spec.type,
                                         integral_only ? "an integer" : "a real number", v.type_name()));
            long long n = v.is_float() ? static_cast<long long>(v.as_float()) : v.int_value();
            // 'i' and 'u' are both printed as signed decimal through %lld.
            char t = spec.type == 'i' || spec.type == 'u' ? 'd' : spec.type;
            // On this path the sign is written by hand and the text is padded with pad_text, so
            // the '0' flag and precision do not apply. For example, -15 gives "-0o17".
            if (t == 'o' && cflags.find('#') != std::string::npos) {
                // Python writes 0o17 where C writes 017.
                std::string body = fmt::format("{:o}", n < 0 ? -n : n);
                std::string text = (n < 0 ? "-0o" : "0o") + body;
                return pad_text(std::move(text), spec);
            }
            // The "ll" modifier matches the long long argument. For example, "%-4x" with 255
            // becomes "%-4llx" and gives "ff  ".
            std::snprintf(buf, sizeof buf, (prefix + "ll" + t).c_str(), n);
            return std::string(buf);
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (!v.is_number())
                return error(ErrorKind::Type, fmt::format("must be real number, not {}", v.type_name()));
            // Ints are accepted here as well, and the value from v.number() is passed to the C
            // conversion.
            std::snprintf(buf, sizeof buf, (prefix + spec.type).c_str(), v.number());
            return std::string(buf);
        }
        case 'c': {
            std::string text;
            // An int is appended as a single code point; a string must be exactly one code point
            // long.
            if (v.is_int())
                unicode::append(text, static_cast<char32_t>(v.as_int()));
            else if (v.is_string() && unicode::length(v.str()) == 1)
                text = v.str();
            else
                return error(ErrorKind::Type, "%c requires an int or a unicode character");
            return pad_text(std::move(text), spec);
        }
        default: return error(ErrorKind::InvalidOperation, fmt::format("unsupported format character '{}'", spec.type));
    }
}

}  // namespace

// A tuple supplies one argument per item. Any other value, including a plain list or a dict, is
// the single argument. The format is scanned once: literal characters are copied, "%%" becomes
// '%', and each spec is read in order as an optional "(key)", then flags, width or '*', '.' with
// precision or '*', and length letters, which are skipped. The conversion character comes last.
Expected<Value> percent_format(const std::string& format, const Value& args) {
    bool tuple = args.is_list() && args.list().is_tuple();
    std::vector<Value> single;
    if (!tuple) single.push_back(args);
    const std::vector<Value>& values = tuple ? args.list().items : single;
    // Index of the next positional value to consume.
    std::size_t next = 0;
    bool used_mapping = false;
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        // A '%' at the very end of the format is an error.
        if (++i >= format.size()) return error(ErrorKind::InvalidOperation, "incomplete format");
        if (format[i] == '%') {
            out.push_back('%');
            continue;
        }
        const Value* mapped = nullptr;
        // The key runs up to the first ')', so nested parentheses are not supported. A keyed value
        // comes from the dict, not from the positional list.
        if (format[i] == '(') {
            std::size_t close = format.find(')', i);
            if (close == std::string::npos) return error(ErrorKind::InvalidOperation, "incomplete format key");
            if (!args.is_dict()) return error(ErrorKind::Type, "format requires a mapping");
            mapped = args.dict().find(std::string_view(format).substr(i + 1, close - i - 1));
            if (!mapped)
                return error(ErrorKind::InvalidOperation,
                             fmt::format("KeyError: '{}'", format.substr(i + 1, close - i - 1)));
            used_mapping = true;
            // Moves past ')' so that flag parsing starts on the next character.
            i = close + 1;
        }
        // Consumes the next positional value. A '*' width or precision also consumes one, before
        // the value itself. For example, "%*d" % (5, 42) takes width 5 and then value 42, giving "
        // 42".
        auto take = [&]() -> Expected<Value> {
            if (next >= values.size()) return error(ErrorKind::Type, "not enough arguments for format string");
            return values[next++];
        };
        Spec spec;
        while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
            spec.flags.push_back(format[i++]);
        if (i < format.size() && format[i] == '*') {
            spec.width = static_cast<int>(CORVANE_TRY(take()).int_value());
            ++i;
        } else {
            // std::max turns the initial -1 into 0 before the first digit. For example, "12" gives
            // 0*10+1 = 1, then 1*10+2 = 12.
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                spec.width = std::max(spec.width, 0) * 10 + (format[i++] - '0');
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A '.' with no digits means precision 0, so "%.s" prints nothing.
            spec.precision = 0;
            if (i < format.size() && format[i] == '*') {
                spec.precision = static_cast<int>(CORVANE_TRY(take()).int_value());
                ++i;
            } else {
                while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                    spec.precision = spec.precision * 10 + (format[i++] - '0');
            }
        }
        while (i < format.size() && (format[i] == 'l' || format[i] == 'h' || format[i] == 'L')) ++i;
        // The format ended before a conversion character was reached.
        if (i >= format.size()) return error(ErrorKind::InvalidOperation, "incomplete format");
        spec.type = format[i];
        Value v = mapped ? *mapped : CORVANE_TRY(take());
        out += CORVANE_TRY(convert(spec, v));
    }
    // A single argument that supports subscripting (list, dict, undefined) may go unused.
    bool subscriptable =
        !tuple && ((args.is_list() && args.list().indexable()) || args.is_dict() || args.is_undefined());
    // Leftover positional values are an error unless a key was used or the single argument is
    // subscriptable. For example, "%s" % (1, 2) fails and "hi" % 5 fails, but "hi" % {'a': 1}
    // returns "hi".
    if (!used_mapping && next < values.size() && !subscriptable)
        return error(ErrorKind::Type, "not all arguments converted during string formatting");
    return Value(std::move(out));
}

}  // namespace corvane::text::jinja
