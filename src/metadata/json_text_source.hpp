#pragma once
// Reading metadata records from JSON text (internal to the metadata target). Every value is read
// at the cursor; value-level errors without a position take the cursor's position when they leave
// the enclosing record, list or map, after its closing step has run.
#include <type_traits>

#include "metadata/json_cursor.hpp"
#include "metadata/record_visit.hpp"
#include "metadata/schema_tables.hpp"
#include "metadata/value_readers.hpp"

namespace corvane::metadata {

class JsonTextSource;

// One reader per record type, defined (explicitly instantiated) in json_text_records_*.cpp.
#define CORVANE_DECLARE_JSON_RECORD(R) ReadResult<R> read_json_record(JsonTextSource&, std::type_identity<R>);
CORVANE_METADATA_RECORDS(CORVANE_DECLARE_JSON_RECORD)
#undef CORVANE_DECLARE_JSON_RECORD

class JsonTextSource {
public:
    explicit JsonTextSource(std::string_view text) : cursor_(text) {}
    JsonCursor& cursor() { return cursor_; }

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

    template <typename E>
    ReadResult<E> read(schema::Unit<E>) {
        auto index = read_unit_variant(EnumSpellings<E>::names);
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<E>(*index);
    }
    template <typename R>
    ReadResult<R> read(schema::Rec<R>) {
        return read_json_record(*this, std::type_identity<R>{});
    }
    template <typename R>
    ReadResult<Box<R>> read(schema::Boxed<R>) {
        auto r = read_json_record(*this, std::type_identity<R>{});
        if (!r) return std::unexpected(std::move(r.error()));
        return Box<R>(std::move(*r));
    }
    template <typename E>
    ReadResult<typename schema::List<E>::type> read(schema::List<E>);
    template <typename V>
    ReadResult<std::map<std::string, V>> read(schema::RecMap<V>);

    // null is none; anything else is read as the kind.
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        if (cursor_.skip_whitespace() == 'n') {
            cursor_.eat();
            if (auto st = cursor_.parse_ident("ull"); !st) return std::unexpected(std::move(st.error()));
            return std::optional<typename C::type>{};
        }
        auto v = read(codec);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<typename C::type>(std::move(*v));
    }

    // A record in map or sequence form.
    template <typename R>
    ReadResult<R> read_record();

private:
    struct MapAccess;
    struct SeqAccess;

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

struct JsonTextSource::MapAccess {
    using Seq = SeqAccess;
    JsonTextSource& src;
    bool first = true;

    ReadResult<std::optional<std::string_view>> next_key() {
        auto more = src.cursor_.has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<std::string_view>{};
        auto key = src.cursor_.read_key();
        if (!key) return std::unexpected(std::move(key.error()));
        return std::optional<std::string_view>(*key);
    }
    ReadStatus skip_value() {
        if (auto st = src.cursor_.object_colon(); !st) return st;
        return src.cursor_.skip_value();
    }
    template <typename C>
    ReadResult<typename C::type> value(C codec) {
        if (auto st = src.cursor_.object_colon(); !st) return std::unexpected(std::move(st.error()));
        return src.read(codec);
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> optional_value(C codec) {
        if (auto st = src.cursor_.object_colon(); !st) return std::unexpected(std::move(st.error()));
        return src.read_optional(codec);
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

struct JsonTextSource::SeqAccess {
    using Map = MapAccess;
    JsonTextSource& src;
    bool first = true;

    template <typename C>
    ReadResult<std::optional<typename C::type>> element(C codec) {
        auto more = src.cursor_.has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<typename C::type>{};
        auto v = src.read(codec);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<typename C::type>(std::move(*v));
    }
    template <typename C>
    ReadResult<std::optional<std::optional<typename C::type>>> optional_element(C codec) {
        using Opt = std::optional<typename C::type>;
        auto more = src.cursor_.has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::optional<Opt>{};
        auto v = src.read_optional(codec);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<Opt>(std::move(*v));
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

template <typename E>
ReadResult<typename schema::List<E>::type> JsonTextSource::read(schema::List<E>) {
    using T = typename schema::List<E>::type;
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(syntax::kEofValue));
    if (c != '[') return std::unexpected(cursor_.invalid_type_here(schema::List<E>::expected));
    if (auto st = cursor_.enter(); !st) return std::unexpected(std::move(st.error()));
    cursor_.eat();
    T items;
    ReadStatus inner;
    bool first = true;
    while (true) {
        auto more = cursor_.has_next_element(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        auto v = read(E{});
        if (!v) { inner = std::unexpected(std::move(v.error())); break; }
        items.push_back(std::move(*v));
    }
    cursor_.leave();
    auto end = cursor_.end_array();
    if (!inner) return std::unexpected(cursor_.fix(std::move(inner.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return items;
}

template <typename V>
ReadResult<std::map<std::string, V>> JsonTextSource::read(schema::RecMap<V>) {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(syntax::kEofValue));
    if (c != '{') return std::unexpected(cursor_.invalid_type_here(schema::RecMap<V>::expected));
    if (auto st = cursor_.enter(); !st) return std::unexpected(std::move(st.error()));
    cursor_.eat();
    std::map<std::string, V> entries;
    ReadStatus inner;
    bool first = true;
    while (true) {
        auto more = cursor_.has_next_key(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        auto key = cursor_.read_key();
        if (!key) { inner = std::unexpected(std::move(key.error())); break; }
        std::string k(*key);
        if (auto st = cursor_.object_colon(); !st) { inner = st; break; }
        auto v = read_json_record(*this, std::type_identity<V>{});
        if (!v) { inner = std::unexpected(std::move(v.error())); break; }
        entries.insert_or_assign(std::move(k), std::move(*v));
    }
    cursor_.leave();
    auto end = cursor_.end_object();
    if (!inner) return std::unexpected(cursor_.fix(std::move(inner.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return entries;
}

template <typename R>
ReadResult<R> JsonTextSource::read_record() {
    int c = cursor_.skip_whitespace();
    if (c < 0) return std::unexpected(cursor_.error_at_peek(syntax::kEofValue));
    if (c != '[' && c != '{') {
        return std::unexpected(cursor_.invalid_type_here("struct " + std::string(schema::Schema<R>::name)));
    }
    if (auto st = cursor_.enter(); !st) return std::unexpected(std::move(st.error()));
    cursor_.eat();
    ReadResult<R> result;
    ReadStatus end;
    if (c == '[') {
        SeqAccess access{*this};
        result = schema::visit_record_seq<R>(access);
        cursor_.leave();
        end = cursor_.end_array();
    } else {
        MapAccess access{*this};
        result = schema::visit_record_map<R>(access);
        cursor_.leave();
        end = cursor_.end_object();
    }
    if (!result) return std::unexpected(cursor_.fix(std::move(result.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return result;
}

}  // namespace corvane::metadata
