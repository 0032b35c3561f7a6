// How a YAML scalar's text becomes a typed value. Plain (unquoted) scalars are resolved by YAML 1.2's
// core schema: null (~, null, empty), booleans (true / false in three casings), integers (decimal,
// 0x hex, 0o octal, and 0b binary as well), floats (decimal, .inf, .nan); a quoted scalar is always
// a string. A tag (!!int, !!bool …) demands its type and makes a mismatch an error rather than a
// string.
#include "metadata/yaml_scalars.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "base/read_error.hpp"

namespace corvane::metadata::yaml_scalar {

namespace {

using u128 = unsigned __int128;

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// Digits of one radix only (no sign, not empty), without overflow.
template <typename U>
std::optional<U> from_radix(std::string_view digits, unsigned radix) {
    if (digits.empty()) return std::nullopt;
    U value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'Z') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= radix) return std::nullopt;
        if (value > (std::numeric_limits<U>::max() - d) / radix) return std::nullopt;
        value = value * radix + d;
    }
    return value;
}

// Leading zero(s) followed by digits only is a string, not a number.
// 0755 is octal to YAML 1.1 and decimal to 1.2: rather than guess which the author meant, such text
// stays a string, and a numeric field holding it fails with the text shown.
bool digits_but_not_number(std::string_view s) {
    if (starts_with_sign(s)) s.remove_prefix(1);
    if (s.size() <= 1 || s[0] != '0') return false;
    for (char c : s.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

struct Prefix {
    std::string_view text;
    unsigned radix;
};
constexpr Prefix kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

// The text after one optional leading "+"; none when another sign follows that "+".
std::optional<std::string_view> unpositive(std::string_view scalar) {
    if (scalar.empty() || scalar[0] != '+') return scalar;
    scalar.remove_prefix(1);
    if (starts_with_sign(scalar)) return std::nullopt;
    return scalar;
}

// A 0x / 0o / 0b number (no sign after the prefix); `prefixed` tells whether a prefix was there.
template <typename U>
std::optional<U> prefixed_magnitude(std::string_view unsigned_text, bool& prefixed) {
    prefixed = false;
    for (const auto& p : kPrefixes) {
        if (!unsigned_text.starts_with(p.text)) continue;
        prefixed = true;
        auto rest = unsigned_text.substr(2);
        if (starts_with_sign(rest)) return std::nullopt;
        return from_radix<U>(rest, p.radix);
    }
    return std::nullopt;
}

template <typename U>
std::optional<U> unsigned_int(std::string_view scalar) {
    auto text = unpositive(scalar);
    if (!text) return std::nullopt;
    bool prefixed = false;
    if (auto v = prefixed_magnitude<U>(*text, prefixed); v || prefixed) return v;
    if (starts_with_sign(*text) || digits_but_not_number(scalar)) return std::nullopt;
    return from_radix<U>(*text, 10);
}

// A signed value from "-" and a magnitude, or from a magnitude alone.
template <typename S, typename U>
std::optional<S> signed_of(bool negative, std::optional<U> magnitude) {
    if (!magnitude) return std::nullopt;
    constexpr U limit = static_cast<U>(std::numeric_limits<S>::max());
    if (!negative) {
        if (*magnitude > limit) return std::nullopt;
        return static_cast<S>(*magnitude);
    }
    if (*magnitude > limit + 1) return std::nullopt;
    return static_cast<S>(U(0) - *magnitude);
}

// Decimal text with an optional sign, as a signed value.
template <typename S, typename U>
std::optional<S> signed_decimal(std::string_view s) {
    bool negative = false;
    if (starts_with_sign(s)) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    return signed_of<S, U>(negative, from_radix<U>(s, 10));
}

// "-0x..", "-0o..", "-0b.." as negative values.
template <typename S, typename U>
std::optional<S> negative_prefixed(std::string_view scalar) {
    if (scalar.empty() || scalar[0] != '-') return std::nullopt;
    bool prefixed = false;
    return signed_of<S, U>(true, prefixed_magnitude<U>(scalar.substr(1), prefixed));
}

template <typename S, typename U>
std::optional<S> signed_int(std::string_view scalar) {
    auto text = unpositive(scalar);
    if (!text) return std::nullopt;
    bool prefixed = false;
    if (auto v = prefixed_magnitude<U>(*text, prefixed); v || prefixed) return signed_of<S, U>(false, v);
    if (auto v = negative_prefixed<S, U>(scalar)) return v;
    if (digits_but_not_number(scalar)) return std::nullopt;
    return signed_decimal<S, U>(*text);
}

// The negative reading tried after the unsigned one when resolving an untyped scalar.
template <typename S, typename U>
std::optional<S> negative_int(std::string_view scalar) {
    if (auto v = negative_prefixed<S, U>(scalar)) return v;
    if (digits_but_not_number(scalar)) return std::nullopt;
    return signed_decimal<S, U>(scalar);
}

std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

// A decimal float: digits with an optional fraction and exponent, at least one digit before or
// after the point, one optional leading "-".
bool decimal_float_syntax(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

double c_strtod(const std::string& s) {
    // strtod follows the process locale's decimal point; the C locale pins it to ".".
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

bool is_null_word(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> parse_bool(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return unsigned_int<std::uint64_t>(text); }

std::optional<std::int64_t> parse_signed(std::string_view text) {
    return signed_int<std::int64_t, std::uint64_t>(text);
}

std::optional<double> parse_float(std::string_view scalar) {
    auto text = unpositive(scalar);
    if (!text) return std::nullopt;
    std::string_view body = *text;
    if (body == ".inf" || body == ".Inf" || body == ".INF") return std::numeric_limits<double>::infinity();
    if (scalar == "-.inf" || scalar == "-.Inf" || scalar == "-.INF") return -std::numeric_limits<double>::infinity();
    if (scalar == ".nan" || scalar == ".NaN" || scalar == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    if (!decimal_float_syntax(body)) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        value = c_strtod(std::string(body));  // underflow reads as zero (or a subnormal); overflow as infinity
    } else if (ec != std::errc{} || end != body.data() + body.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

Resolved untagged(const std::string& v) {
    Resolved r;
    if (v.empty() || is_null_word(v)) {
        r.kind = Resolved::Kind::Null;
    } else if (auto b = parse_bool(v)) {
        r.kind = Resolved::Kind::Bool;
        r.b = *b;
    } else if (auto u = unsigned_int<std::uint64_t>(v)) {
        r.kind = Resolved::Kind::Unsigned;
        r.u = *u;
    } else if (auto i = negative_int<std::int64_t, std::uint64_t>(v)) {
        r.kind = Resolved::Kind::Signed;
        r.i = *i;
        // Integers beyond 64 bits are still recognised as integers (not strings), so that a field
        // reports them as out of range with their value.
    } else if (auto bu = unsigned_int<u128>(v)) {
        r.kind = Resolved::Kind::BigUnsigned;
        r.text = u128_text(*bu);
    } else if (auto bi = negative_int<__int128, u128>(v)) {
        r.kind = Resolved::Kind::BigSigned;
        r.text = *bi < 0 ? "-" + u128_text(u128(0) - static_cast<u128>(*bi)) : u128_text(static_cast<u128>(*bi));
    } else if (auto f = digits_but_not_number(v) ? std::nullopt : parse_float(v)) {
        r.kind = Resolved::Kind::Float;
        r.f = *f;
    } else {
        r.kind = Resolved::Kind::String;
        r.text = v;
    }
    return r;
}

Resolved invalid(const std::string& v, std::string_view expected) {
    Resolved r;
    r.kind = Resolved::Kind::Invalid;
    r.text = read_text::invalid_value(read_text::describe_string(v), expected);
    return r;
}

}  // namespace

Resolved resolve(const YamlEvent& e) {
    const std::string& v = e.text;
    if (e.has_tag) {
        if (e.tag == yaml_tag::kBool) {
            auto b = parse_bool(v);
            if (!b) return invalid(v, "a boolean");
            Resolved r;
            r.kind = Resolved::Kind::Bool;
            r.b = *b;
            return r;
        }
        if (e.tag == yaml_tag::kInt) {
            auto r = untagged(v);
            bool integer = r.kind == Resolved::Kind::Unsigned || r.kind == Resolved::Kind::Signed ||
                           r.kind == Resolved::Kind::BigUnsigned || r.kind == Resolved::Kind::BigSigned;
            return integer ? r : invalid(v, "an integer");
        }
        if (e.tag == yaml_tag::kFloat) {
            auto f = parse_float(v);
            if (!f) return invalid(v, "a float");
            Resolved r;
            r.kind = Resolved::Kind::Float;
            r.f = *f;
            return r;
        }
        if (e.tag == yaml_tag::kNull) {
            if (!is_null_word(v)) return invalid(v, "null");
            return Resolved{Resolved::Kind::Null};
        }
        // A local tag (!name) names an enum variant elsewhere; the scalar under it resolves as untagged.
        if (e.has_local_tag() && e.style == YamlScalarStyle::Plain) return untagged(v);
    } else if (e.style == YamlScalarStyle::Plain) {
        return untagged(v);
    }
    Resolved r;
    r.text = v;
    return r;
}

std::string describe(const Resolved& r) {
    switch (r.kind) {
        case Resolved::Kind::Null: return "unit value";
        case Resolved::Kind::Bool: return read_text::describe_bool(r.b);
        case Resolved::Kind::Unsigned: return read_text::describe_unsigned(r.u);
        case Resolved::Kind::Signed: return read_text::describe_signed(r.i);
        case Resolved::Kind::BigUnsigned: return "integer `" + r.text + "` as u128";
        case Resolved::Kind::BigSigned: return "integer `" + r.text + "` as i128";
        case Resolved::Kind::Float: return read_text::describe_float(r.f);
        case Resolved::Kind::String:
        case Resolved::Kind::Invalid: break;
    }
    return read_text::describe_string(r.text);
}

std::string invalid_type(const YamlEvent& found, std::string_view expected) {
    switch (found.kind) {
        case YamlEventKind::Scalar: {
            auto r = resolve(found);
            if (r.kind == Resolved::Kind::Invalid) return r.text;
            return read_text::invalid_type(describe(r), expected);
        }
        case YamlEventKind::SequenceStart: return read_text::invalid_type("sequence", expected);
        case YamlEventKind::MappingStart: return read_text::invalid_type("map", expected);
        default: return read_text::invalid_type("unit value", expected);
    }
}

}  // namespace corvane::metadata::yaml_scalar
