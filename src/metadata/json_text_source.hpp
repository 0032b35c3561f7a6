/*
 * Declares the JSON text source that the shared record walk reads from. JsonTextSource wraps one
 * JsonCursor and gives one read overload per schema kind, while MapAccess and SeqAccess hand the
 * walk its keys, elements and values by forwarding to that same source. SourceReads provides the
 * generic reads pulled in with `using`, and reaches record kinds through read_nested, which calls
 * the per-record read_json_record functions declared by the macro. Lists and record maps are read
 * here as templates. Like records, they call leave and run their closing step before any content
 * error gets a position.
 */
#pragma once
// Reading metadata records from JSON text (internal to the metadata target). Every value is read
// at the cursor; value-level errors without a position take the cursor's position when they leave
// the enclosing record, list or map, after its closing step has run.
#include <type_traits>

#include "base/json_cursor.hpp"
#include "base/try.hpp"
#include "metadata/source_reads.hpp"

namespace corvane::metadata {

class JsonTextSource;

// One reader per record type, defined (explicitly instantiated) in json_text_records_*.cpp.
#define CORVANE_DECLARE_JSON_RECORD(R) ReadResult<R> read_json_record(JsonTextSource&, std::type_identity<R>);
// One read_json_record declaration per record listed by CORVANE_METADATA_RECORDS. The empty
// type_identity tag picks the overload without needing a value of the record.
CORVANE_METADATA_RECORDS(CORVANE_DECLARE_JSON_RECORD)
#undef CORVANE_DECLARE_JSON_RECORD

class JsonTextSource : public SourceReads<JsonTextSource> {
  public:
    explicit JsonTextSource(std::string_view text) : cursor_(text) {}
    JsonCursor& cursor() { return cursor_; }

    using SourceReads::read;
    // Scalar kinds (json_text_source.cpp).
    ReadResult<std::string> read(schema::Str);
    ReadResult<bool> read(schema::Bool);
    ReadResult<std::uint64_t> read(schema::U64);
    ReadResult<std::int64_t> read(schema::I64);
    ReadResult<std::int32_t> read(schema::I32);
    ReadResult<float> read(schema::F32);
    ReadResult<double> read(schema::F64);
    ReadResult<JsonValue> read(schema::Free);
    ReadResult<ProposalType> read(schema::Proposal);
    ReadResult<RunOn> read(schema::RunOnText);
    ReadResult<PipelineStrategyKind> read(schema::StrategyKindText);
    ReadResult<std::string> read(schema::PresenceKey);
    ReadResult<ImageSizeSpec> read(schema::ImageSize);
    ReadResult<Representation> read(schema::Dim);
    ReadResult<JsonValue> read(schema::FreeObject);

    // The converter From receives the whole captured value, whatever its JSON type, and decides
    // whether it is valid.
    template <typename T, ReadResult<T> (*From)(const JsonValue&)>
    ReadResult<T> read(schema::Content<T, From>) {
        auto content = CORVANE_TRY(cursor_.read_value(true));
        return From(content);
    }

    template <typename E>
    ReadResult<typename schema::List<E>::type> read(schema::List<E>);
    template <typename V>
    ReadResult<std::map<std::string, V>> read(schema::RecMap<V>);

    // null is none; anything else is read as the kind.
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        // Only a value starting with 'n' is treated as null, and the rest must then spell "ull",
        // so "nul" is a syntax error. End of input falls through to read, which reports it.
        if (cursor_.skip_whitespace() == 'n') {
            cursor_.eat();
            CORVANE_TRY(cursor_.parse_ident("ull"));
            return std::optional<typename C::type>{};
        }
        auto v = CORVANE_TRY(read(codec));
        return std::optional<typename C::type>(std::move(v));
    }

    struct MapAccess;
    struct SeqAccess;
    using Reader = schema::RecordReader<MapAccess, SeqAccess>;

    // A record in map or sequence form.
    ReadStatus read_record_into(const Reader& reader, void* record);

  private:
    // Gives SourceReads access to the private read_nested, which it uses for record kinds.
    friend class SourceReads<JsonTextSource>;
    template <typename R>
    static ReadResult<R> read_nested(JsonTextSource& source, std::type_identity<R> record) {
        return read_json_record(source, record);
    }
    ReadResult<std::size_t> read_unit_variant(std::span<const std::string_view> spellings);
    ReadResult<std::string> read_string(std::string_view expected);
    ReadResult<JsonNumber> read_number(std::string_view expected);
    template <typename T>
    ReadResult<T> fixed(ReadResult<T> r) {
        if (!r) return std::unexpected(cursor_.fix(std::move(r.error())));
        return r;
    }

    JsonCursor cursor_;
};

// The record walk's view of the source: values are read at the cursor.
struct JsonTextSource::MapAccess {
    using Seq = SeqAccess;
    JsonTextSource& src;
    // Passed to has_next_key at every key, so the cursor can treat the first key, which has no
    // comma before it, differently.
    bool first = true;

    ReadResult<std::optional<std::string_view>> next_key() {
        auto more = CORVANE_TRY(src.cursor_.has_next_key(first));
        if (!more) return std::optional<std::string_view>{};
        auto key = CORVANE_TRY(src.cursor_.read_key());
        return std::optional<std::string_view>(key);
    }
    // A skipped field still has its colon consumed before its value is skipped. begin_value
    // consumes only the colon and leaves the value for a later read.
    ReadStatus skip_value() {
        CORVANE_TRY(src.cursor_.object_colon());
        return src.cursor_.skip_value();
    }
    ReadStatus begin_value() { return src.cursor_.object_colon(); }
    template <typename C>
    ReadResult<typename C::type> read(C codec) {
        return src.read(codec);
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        return src.read_optional(codec);
    }
    // Errors built here carry no position. They get one when read_record_into applies fix.
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

struct JsonTextSource::SeqAccess {
    using Map = MapAccess;
    JsonTextSource& src;
    bool first = true;

    ReadResult<bool> begin_element() { return src.cursor_.has_next_element(first); }
    template <typename C>
    ReadResult<typename C::type> read(C codec) {
        return src.read(codec);
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        return src.read_optional(codec);
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

template <typename E>
ReadResult<typename schema::List<E>::type> JsonTextSource::read(schema::List<E>) {
    using T = typename schema::List<E>::type;
    // Elements are read one by one with the element kind E. The first failure stops the loop, but
    // leave and end_array still run.
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    if (c != '[') return std::unexpected(cursor_.invalid_type_here(schema::List<E>::expected));
    CORVANE_TRY(cursor_.enter());
    cursor_.eat();
    T items;
    ReadStatus inner;
    bool first = true;
    while (true) {
        auto more = cursor_.has_next_element(first);
        if (!more) {
            inner = std::unexpected(std::move(more.error()));
            break;
        }
        if (!*more) break;
        auto v = read(E{});
        if (!v) {
            inner = std::unexpected(std::move(v.error()));
            break;
        }
        items.push_back(std::move(*v));
    }
    cursor_.leave();
    auto end = cursor_.end_array();
    // The content error is reported first, positioned after end_array has moved the cursor. A
    // closing error such as a missing ']' is reported only when the contents were read without
    // error.
    if (!inner) return std::unexpected(cursor_.fix(std::move(inner.error())));
    CORVANE_TRY(std::move(end));
    return items;
}

template <typename V>
ReadResult<std::map<std::string, V>> JsonTextSource::read(schema::RecMap<V>) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(json_syntax::kEofValue));
    if (c != '{') return std::unexpected(cursor_.invalid_type_here(schema::RecMap<V>::expected));
    CORVANE_TRY(cursor_.enter());
    cursor_.eat();
    std::map<std::string, V> entries;
    ReadStatus inner;
    bool first = true;
    while (true) {
        auto more = cursor_.has_next_key(first);
        if (!more) {
            inner = std::unexpected(std::move(more.error()));
            break;
        }
        if (!*more) break;
        auto key = cursor_.read_key();
        if (!key) {
            inner = std::unexpected(std::move(key.error()));
            break;
        }
        // The key view is copied into a std::string before further reads move the cursor, so the
        // map owns its keys.
        std::string k(*key);
        if (auto st = cursor_.object_colon(); !st) {
            inner = st;
            break;
        }
        // Map values are always records, read through read_json_record for V.
        auto v = read_json_record(*this, std::type_identity<V>{});
        if (!v) {
            inner = std::unexpected(std::move(v.error()));
            break;
        }
        // A repeated key keeps its last value: {"a": x, "a": y} stores only y under "a".
        entries.insert_or_assign(std::move(k), std::move(*v));
    }
    cursor_.leave();
    auto end = cursor_.end_object();
    if (!inner) return std::unexpected(cursor_.fix(std::move(inner.error())));
    CORVANE_TRY(std::move(end));
    return entries;
}

}  // namespace corvane::metadata
