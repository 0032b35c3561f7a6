#include "base/json_reader.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace corvane::jsonread {

namespace {

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

Fault Reader::data_error(std::string message) const {
    return Fault{Error::Kind::data, ReadError{std::move(message)}, path_.to_string()};
}

Fault Reader::syntax(ReadError error) const { return Fault{Error::Kind::syntax, std::move(error), path_.to_string()}; }

Fault Reader::invalid_type_here(std::string_view expected) {
    if (cursor_.skip_whitespace() < 0) return syntax(cursor_.error_at_peek(json_syntax::kEofValue));
    auto error = cursor_.invalid_type_here(expected);
    bool data = error.message.starts_with("invalid type");
    return Fault{data ? Error::Kind::data : Error::Kind::syntax, std::move(error), path_.to_string()};
}

Error Reader::finish(Fault fault) {
    std::string detail = fault.path.empty() ? std::string() : fault.path + ": ";
    detail += fault.error.to_string();
    return Error{fault.kind, std::move(detail)};
}

Read<void> Reader::end() {
    if (auto st = cursor_.end_of_text(); !st) return std::unexpected(syntax(std::move(st.error())));
    return {};
}

Read<void> Reader::open(char bracket, std::string_view expected) {
    if (cursor_.skip_whitespace() != bracket) return std::unexpected(invalid_type_here(expected));
    if (auto st = cursor_.enter(); !st) return std::unexpected(syntax(std::move(st.error())));
    cursor_.eat();
    return {};
}

Read<void> Reader::close(std::optional<Fault> inner, bool object) {
    auto end = object ? cursor_.end_object() : cursor_.end_array();
    if (inner) {
        // Errors raised without a position take the one after the closing step.
        if (!inner->error.has_position()) inner->error = cursor_.fix(std::move(inner->error));
        return std::unexpected(std::move(*inner));
    }
    if (!end) return std::unexpected(syntax(std::move(end.error())));
    return {};
}

Read<std::optional<std::string_view>> Reader::next_key(bool& first) {
    auto more = cursor_.has_next_key(first);
    if (!more) return std::unexpected(syntax(std::move(more.error())));
    if (!*more) return std::optional<std::string_view>{};
    auto key = cursor_.read_key();
    if (!key) return std::unexpected(syntax(std::move(key.error())));
    return std::optional<std::string_view>(*key);
}

std::optional<std::size_t> Reader::field_index(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == key) return i;
    return std::nullopt;
}

Read<std::string> Reader::string() {
    if (cursor_.skip_whitespace() != '"') return std::unexpected(invalid_type_here("a string"));
    cursor_.eat();
    auto s = cursor_.parse_string();
    if (!s) return std::unexpected(syntax(std::move(s.error())));
    return std::string(*s);
}

Read<bool> Reader::boolean() {
    int c = cursor_.skip_whitespace();
    if (c != 't' && c != 'f') return std::unexpected(invalid_type_here("a boolean"));
    cursor_.eat();
    if (auto st = cursor_.parse_ident(c == 't' ? "rue" : "alse"); !st)
        return std::unexpected(syntax(std::move(st.error())));
    return c == 't';
}

Read<std::uint64_t> Reader::u64() {
    int c = cursor_.skip_whitespace();
    if (!is_number_start(c)) return std::unexpected(invalid_type_here("u64"));
    if (c == '-') cursor_.eat();
    auto n = cursor_.parse_number(c != '-');
    if (!n) return std::unexpected(syntax(std::move(n.error())));
    switch (n->form) {
        case JsonNumber::Form::Unsigned: return n->u;
        case JsonNumber::Form::Signed: {
            auto fault = data_error(read_text::invalid_value(read_text::describe_signed(n->i), "u64"));
            fault.error = cursor_.fix(std::move(fault.error));
            return std::unexpected(std::move(fault));
        }
        case JsonNumber::Form::Float: break;
    }
    auto fault = data_error(read_text::invalid_type(read_text::describe_float(n->f), "u64"));
    fault.error = cursor_.fix(std::move(fault.error));
    return std::unexpected(std::move(fault));
}

Read<float> Reader::f32() {
    int c = cursor_.skip_whitespace();
    if (!is_number_start(c)) return std::unexpected(invalid_type_here("f32"));
    if (c == '-') cursor_.eat();
    auto n = cursor_.parse_number(c != '-');
    if (!n) return std::unexpected(syntax(std::move(n.error())));
    switch (n->form) {
        case JsonNumber::Form::Unsigned: return static_cast<float>(n->u);
        case JsonNumber::Form::Signed: return static_cast<float>(n->i);
        case JsonNumber::Form::Float: return static_cast<float>(n->f);
    }
    return 0.0F;
}

Read<bool> Reader::null() {
    if (cursor_.skip_whitespace() != 'n') return false;
    cursor_.eat();
    if (auto st = cursor_.parse_ident("ull"); !st) return std::unexpected(syntax(std::move(st.error())));
    return true;
}

Read<std::size_t> Reader::unit_variant(std::span<const std::string_view> names) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(syntax(cursor_.error_at_peek(json_syntax::kEofValue)));
    if (c != '"') return std::unexpected(syntax(cursor_.error_at_peek(json_syntax::kExpectedValue)));
    cursor_.eat();
    auto s = cursor_.parse_string();
    if (!s) return std::unexpected(syntax(std::move(s.error())));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *s) return i;
    auto fault = data_error(read_text::unknown_variant(*s, names));
    fault.error = cursor_.fix(std::move(fault.error));
    return std::unexpected(std::move(fault));
}

Read<Value> Reader::any() { return any_inner(); }

bool Reader::repeated(std::string_view suffix) const {
    if (repeated_.empty()) return false;
    auto path = path_.to_string();
    path += suffix;
    return std::find(repeated_.begin(), repeated_.end(), path) != repeated_.end();
}

Read<Value> Reader::any_inner() {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(syntax(cursor_.error_at_peek(json_syntax::kEofValue)));
    auto ident = [&](std::string_view rest, Value v) -> Read<Value> {
        cursor_.eat();
        if (auto st = cursor_.parse_ident(rest); !st) return std::unexpected(syntax(std::move(st.error())));
        return v;
    };
    switch (c) {
        case 'n': return ident("ull", Value(nullptr));
        case 't': return ident("rue", Value(true));
        case 'f': return ident("alse", Value(false));
        case '"': {
            cursor_.eat();
            auto s = cursor_.parse_string();
            if (!s) return std::unexpected(syntax(std::move(s.error())));
            return Value(std::string(*s));
        }
        case '[': {
            return Value(CORVANE_TRY(list([](Reader& r) { return r.any_inner(); })));
        }
        case '{': {
            CORVANE_TRY(open('{', "map"));
            Value out = Value::object();
            auto st = members(
                [&](std::string_view key) -> Read<void> {
                    std::string k(key);
                    if (auto colon = cursor_.object_colon(); !colon)
                        return std::unexpected(syntax(std::move(colon.error())));
                    path_.push_key(k);
                    if (out.contains(k)) repeated_.push_back(path_.to_string());
                    auto v = any_inner();
                    path_.pop();
                    out[k] =
                        CORVANE_TRY(std::move(v));  // a repeated key keeps its first place and takes the last value
                    return {};
                },
                []() -> Read<void> { return {}; });
            CORVANE_TRY(std::move(st));
            return out;
        }
        default: break;
    }
    if (!is_number_start(c)) return std::unexpected(syntax(cursor_.error_at_peek(json_syntax::kExpectedValue)));
    if (c == '-') cursor_.eat();
    auto n = cursor_.parse_number(c != '-');
    if (!n) return std::unexpected(syntax(std::move(n.error())));
    switch (n->form) {
        case JsonNumber::Form::Unsigned: return Value(n->u);
        case JsonNumber::Form::Signed: return Value(n->i);
        case JsonNumber::Form::Float: return Value(n->f);
    }
    return Value();
}

}  // namespace corvane::jsonread
