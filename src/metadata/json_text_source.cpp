/*
 * Implements the per-kind reads of the JSON text source on top of JsonCursor. Each read skips
 * white space and looks at the first character to choose the JSON form, reporting end of input or
 * a wrong type at the peeked position. Numbers arrive as a JsonNumber tagged Unsigned, Signed or
 * Float, and each integer or float kind decides which forms it accepts and which values are out of
 * range. Records, lists and maps call enter before their contents and leave after them, and run
 * their closing step before any content error is positioned with fix. The entry points read one
 * value and then require the text to end.
 */
#include "metadata/json_text_source.hpp"

#include <limits>

#include "base/try.hpp"

namespace corvane::metadata {

// The opening quote is eaten here, so parse_string starts on the first character of the text. Any
// other first character is a type error that names `expected`.
ReadResult<std::string> JsonTextSource::read_string(std::string_view expected) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    if (c != '"') return std::unexpected(cursor_.invalid_type_here(expected));
    cursor_.eat();
    auto s = CORVANE_TRY(cursor_.parse_string());
    return std::string(s);
}

// A leading minus is eaten before parse_number, which gets false after a minus and true when the
// number starts with a digit. Anything else is a type error.
ReadResult<JsonNumber> JsonTextSource::read_number(std::string_view expected) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    if (c == '-') {
        cursor_.eat();
        return cursor_.parse_number(false);
    }
    if (c >= '0' && c <= '9') return cursor_.parse_number(true);
    return std::unexpected(cursor_.invalid_type_here(expected));
}

ReadResult<std::string> JsonTextSource::read(schema::Str) { return read_string(schema::Str::expected); }

ReadResult<bool> JsonTextSource::read(schema::Bool) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    // Only the first letter is checked here. parse_ident must then match the rest of the word, so
    // "tru" or "frue" fails there.
    if (c == 't' || c == 'f') {
        cursor_.eat();
        CORVANE_TRY(cursor_.parse_ident(c == 't' ? "rue" : "alse"));
        return c == 't';
    }
    return std::unexpected(cursor_.invalid_type_here(schema::Bool::expected));
}

ReadResult<std::uint64_t> JsonTextSource::read(schema::U64) {
    auto n = CORVANE_TRY(read_number(schema::U64::expected));
    // Unsigned passes through. Signed is reported as an invalid value and Float as an invalid
    // type, and both are positioned by fix.
    switch (n.form) {
        case JsonNumber::Form::Unsigned: return n.u;
        case JsonNumber::Form::Signed:
            return std::unexpected(
                cursor_.fix(ReadError{read_text::invalid_value(n.describe(), schema::U64::expected)}));
        case JsonNumber::Form::Float: break;
    }
    return std::unexpected(cursor_.fix(ReadError{read_text::invalid_type(n.describe(), schema::U64::expected)}));
}

ReadResult<std::int64_t> JsonTextSource::read(schema::I64) {
    auto n = CORVANE_TRY(read_number(schema::I64::expected));
    switch (n.form) {
        case JsonNumber::Form::Signed: return n.i;
        case JsonNumber::Form::Unsigned:
            // Unsigned values up to 9223372036854775807 convert. 9223372036854775808 and above are
            // an invalid value and never wrap.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(n.u);
            }
            return std::unexpected(
                cursor_.fix(ReadError{read_text::invalid_value(n.describe(), schema::I64::expected)}));
        case JsonNumber::Form::Float: break;
    }
    return std::unexpected(cursor_.fix(ReadError{read_text::invalid_type(n.describe(), schema::I64::expected)}));
}

ReadResult<std::int32_t> JsonTextSource::read(schema::I32) {
    auto n = CORVANE_TRY(read_number(schema::I32::expected));
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // For example, an unsigned 3000000000 exceeds 2147483647, breaks out and reaches the
    // invalid-value error at the end. A float such as 1.5 is an invalid type instead.
    switch (n.form) {
        case JsonNumber::Form::Signed:
            if (n.i >= lo) return static_cast<std::int32_t>(n.i);
            break;
        case JsonNumber::Form::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(n.u);
            break;
        case JsonNumber::Form::Float:
            return std::unexpected(
                cursor_.fix(ReadError{read_text::invalid_type(n.describe(), schema::I32::expected)}));
    }
    return std::unexpected(cursor_.fix(ReadError{read_text::invalid_value(n.describe(), schema::I32::expected)}));
}

// Integers are accepted where a float is expected; a value beyond float's range becomes infinity,
// as a narrowing conversion does.
ReadResult<float> JsonTextSource::read(schema::F32) {
    auto n = CORVANE_TRY(read_number(schema::F32::expected));
    switch (n.form) {
        // The integer passes through double first, so an unsigned value above 2^53 may round
        // before it is narrowed to float.
        case JsonNumber::Form::Unsigned: return static_cast<float>(static_cast<double>(n.u));
        case JsonNumber::Form::Signed: return static_cast<float>(static_cast<double>(n.i));
        case JsonNumber::Form::Float: break;
    }
    return static_cast<float>(n.f);
}

ReadResult<double> JsonTextSource::read(schema::F64) {
    auto n = CORVANE_TRY(read_number(schema::F64::expected));
    switch (n.form) {
        case JsonNumber::Form::Unsigned: return static_cast<double>(n.u);
        case JsonNumber::Form::Signed: return static_cast<double>(n.i);
        case JsonNumber::Form::Float: break;
    }
    return n.f;
}

ReadResult<JsonValue> JsonTextSource::read(schema::Free) { return cursor_.read_value(false); }

// The text is read as a plain string, so a non-string is reported as a string type error.
// from_text then decides which spellings are accepted.
ReadResult<ProposalType> JsonTextSource::read(schema::Proposal) {
    auto s = CORVANE_TRY(read_string(schema::Str::expected));
    return ProposalType::from_text(std::move(s));
}

ReadResult<RunOn> JsonTextSource::read(schema::RunOnText) {
    auto s = CORVANE_TRY(read_string(schema::Str::expected));
    return RunOn::from_text(std::move(s));
}

ReadResult<PipelineStrategyKind> JsonTextSource::read(schema::StrategyKindText) {
    auto s = CORVANE_TRY(read_string(schema::Str::expected));
    return PipelineStrategyKind::from_text(std::move(s));
}

ReadResult<std::string> JsonTextSource::read(schema::PresenceKey) {
    auto s = CORVANE_TRY(read_string(schema::Str::expected));
    // An empty key fails with the fixed message from read_failure. A non-string has already failed
    // in read_string.
    if (s.empty()) return read_failure(std::string(schema::kPresenceKeysMustNotBeEmpty));
    return s;
}

ReadResult<ImageSizeSpec> JsonTextSource::read(schema::ImageSize) {
    // The whole value is captured first, and image_size_from_content decides which shapes and
    // values are valid.
    auto content = CORVANE_TRY(cursor_.read_value(true));
    return image_size_from_content(content);
}

ReadResult<Representation> JsonTextSource::read(schema::Dim) {
    auto content = CORVANE_TRY(cursor_.read_value(true));
    return representation_from_content(content);
}

ReadResult<JsonValue> JsonTextSource::read(schema::FreeObject) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    // The '{' is checked here so that an array or scalar is a type error naming an object. The
    // object is then read as free-form JSON.
    if (c != '{') return std::unexpected(cursor_.invalid_type_here(schema::FreeObject::expected));
    return cursor_.read_value(false);
}

// A unit enumeration: its spelling as a string, or an object with that single key and null.
ReadResult<std::size_t> JsonTextSource::read_unit_variant(std::span<const std::string_view> spellings) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    // Shared by both forms: it eats the quote, parses the name and matches it against `spellings`.
    // A failed match is positioned by fixed.
    auto variant_name = [&]() -> ReadResult<std::size_t> {
        cursor_.eat();
        auto s = CORVANE_TRY(cursor_.parse_string());
        return fixed(match_variant(s, spellings));
    };
    if (c == '"') return variant_name();
    if (c != '{') return std::unexpected(cursor_.error_at_peek(json_syntax::kExpectedValue));
    // Object form, such as {"A": null}. The single key is the name and its value must be null. An
    // empty object or a non-string key is a syntax error.
    CORVANE_TRY(cursor_.enter());
    cursor_.eat();
    int k = cursor_.skip_whitespace();
    if (k < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofObject));
    if (k == '}') return std::unexpected(cursor_.error_at_peek(json_syntax::kExpectedValue));
    if (k != '"') return std::unexpected(cursor_.error_at_peek(json_syntax::kKeyMustBeString));
    auto index = variant_name();
    if (!index) return index;
    CORVANE_TRY(cursor_.object_colon());
    int v = cursor_.skip_whitespace();
    if (v < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    if (v == 'n') {
        cursor_.eat();
        CORVANE_TRY(cursor_.parse_ident("ull"));
    } else {
        // Any value other than null is a type error that names "unit".
        return std::unexpected(cursor_.invalid_type_here("unit"));
    }
    // The level is left before the closing brace is checked. So in {"A": null, "B": null} the ','
    // is found instead of '}', and the read fails with an expected-value error.
    cursor_.leave();
    int close = cursor_.skip_whitespace();
    if (close == '}') {
        cursor_.eat();
        return index;
    }
    if (close < 0) return std::unexpected(cursor_.error_here(json_syntax::kEofObject));
    return std::unexpected(cursor_.error_here(json_syntax::kExpectedValue));
}

ReadStatus JsonTextSource::read_record_into(const Reader& reader, void* record) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    // The type error names the record, for example "struct AttentionConfig".
    if (c != '[' && c != '{') return std::unexpected(cursor_.invalid_type_here("struct " + std::string(reader.name)));
    CORVANE_TRY(cursor_.enter());
    cursor_.eat();
    ReadStatus result;
    ReadStatus end;
    // '[' reads the fields in order through visit_seq; '{' reads them by key through visit_map.
    if (c == '[') {
        SeqAccess access{*this};
        result = schema::visit_seq(access, reader, record);
        // leave and the closing step run even when the content failed. The content error then wins
        // over any closing error and is positioned only after the closer has moved the cursor.
        cursor_.leave();
        end = cursor_.end_array();
    } else {
        MapAccess access{*this};
        result = schema::visit_map(access, reader, record);
        cursor_.leave();
        end = cursor_.end_object();
    }
    if (!result) return std::unexpected(cursor_.fix(std::move(result.error())));
    return end;
}

// ---- entry points ----

namespace {

// Reads one value from a fresh source and then requires end_of_text, so trailing non-space text is
// an error. A failed read returns before that check.
template <typename T, typename Read>
ReadResult<T> read_whole_text(std::string_view text, Read&& read) {
    JsonTextSource source(text);
    auto value = read(source);
    if (!value) return value;
    CORVANE_TRY(source.cursor().end_of_text());
    return value;
}

}  // namespace

ReadResult<InferenceMetadata> InferenceMetadata::from_json_str(std::string_view text) {
    return read_whole_text<InferenceMetadata>(
        text, [](JsonTextSource& s) { return read_json_record(s, std::type_identity<InferenceMetadata>{}); });
}

ReadResult<HuggingFaceModelConfig> HuggingFaceModelConfig::from_json_str(std::string_view text) {
    return read_whole_text<HuggingFaceModelConfig>(
        text, [](JsonTextSource& s) { return read_json_record(s, std::type_identity<HuggingFaceModelConfig>{}); });
}

// Any JSON value is accepted here, not only an object.
ReadResult<JsonValue> json_value_from_str(std::string_view text) {
    return read_whole_text<JsonValue>(text, [](JsonTextSource& s) { return s.cursor().read_value(false); });
}

}  // namespace corvane::metadata
