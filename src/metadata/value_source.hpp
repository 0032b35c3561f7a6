/*
 * Declares the in-memory JSON source the record walk reads from. A macro declares one
 * read_value_record overload per metadata record type, and tag-typed read overloads choose the
 * reader for each schema codec. The list, map and optional forms recurse into those overloads for
 * their elements. MapAccess and SeqAccess are cursors that schema::visit_map and visit_seq drive
 * one member or element at a time, reading values in place through the cursor's iterator.
 * read_record builds a default-constructed record and fills it through read_record_into.
 */
#pragma once
// Reading metadata records from an in-memory JSON value (internal to the metadata target).
// Errors carry no position; null is described as "unit value".
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "metadata/record_visit.hpp"
#include "metadata/schema_tables.hpp"
#include "metadata/value_readers.hpp"

namespace corvane::metadata {

// Expanded once for each record type listed by CORVANE_METADATA_RECORDS, then undefined so the
// helper name does not leak.
#define CORVANE_DECLARE_VALUE_RECORD(R) ReadResult<R> read_value_record(const nlohmann::json&, std::type_identity<R>);
CORVANE_METADATA_RECORDS(CORVANE_DECLARE_VALUE_RECORD)
#undef CORVANE_DECLARE_VALUE_RECORD

namespace value_source {

using Json = nlohmann::json;

// The description of a value for invalid-type and invalid-value messages.
std::string describe(const Json& v);
// The free-form copy of a value (objects in the value's key order).
JsonValue to_free(const Json& v);

ReadResult<std::string> read(const Json& v, schema::Str);
ReadResult<bool> read(const Json& v, schema::Bool);
ReadResult<std::uint64_t> read(const Json& v, schema::U64);
ReadResult<std::int64_t> read(const Json& v, schema::I64);
ReadResult<std::int32_t> read(const Json& v, schema::I32);
ReadResult<float> read(const Json& v, schema::F32);
ReadResult<double> read(const Json& v, schema::F64);
ReadResult<JsonValue> read(const Json& v, schema::Free);
ReadResult<ProposalType> read(const Json& v, schema::Proposal);
ReadResult<RunOn> read(const Json& v, schema::RunOnText);
ReadResult<PipelineStrategyKind> read(const Json& v, schema::StrategyKindText);
ReadResult<std::string> read(const Json& v, schema::PresenceKey);
ReadResult<ImageSizeSpec> read(const Json& v, schema::ImageSize);
ReadResult<Representation> read(const Json& v, schema::Dim);
ReadResult<std::size_t> read_unit_variant(const Json& v, std::span<const std::string_view> spellings);

// The matched index is cast straight to E, so EnumSpellings<E>::names must list spellings in
// enumerator order.
template <typename E>
ReadResult<E> read(const Json& v, schema::Unit<E>) {
    auto index = CORVANE_TRY(read_unit_variant(v, EnumSpellings<E>::names));
    return static_cast<E>(index);
}
template <typename R>
ReadResult<R> read(const Json& v, schema::Rec<R>) {
    return read_value_record(v, std::type_identity<R>{});
}
template <typename R>
ReadResult<Box<R>> read(const Json& v, schema::Boxed<R>) {
    auto r = CORVANE_TRY(read_value_record(v, std::type_identity<R>{}));
    return Box<R>(std::move(r));
}
// The first element that fails ends the read with its error. An empty array gives an empty list.
template <typename E>
ReadResult<typename schema::List<E>::type> read(const Json& v, schema::List<E>) {
    if (!v.is_array()) return read_failure(read_text::invalid_type(describe(v), schema::List<E>::expected));
    typename schema::List<E>::type items;
    items.reserve(v.size());
    for (const auto& element : v) {
        auto item = CORVANE_TRY(read(element, E{}));
        items.push_back(std::move(item));
    }
    return items;
}
// Each member value is read as a record V and stored under its key; a non-object gives
// invalid_type.
template <typename V>
ReadResult<std::map<std::string, V>> read(const Json& v, schema::RecMap<V>) {
    if (!v.is_object()) return read_failure(read_text::invalid_type(describe(v), schema::RecMap<V>::expected));
    std::map<std::string, V> entries;
    for (const auto& [key, value] : v.items()) {
        auto item = CORVANE_TRY(read_value_record(value, std::type_identity<V>{}));
        entries.insert_or_assign(key, std::move(item));
    }
    return entries;
}
// An explicit null gives an empty optional instead of a type error; any other value must read
// under the codec.
template <typename C>
ReadResult<std::optional<typename C::type>> read_optional(const Json& v, C codec) {
    if (v.is_null()) return std::optional<typename C::type>{};
    auto r = CORVANE_TRY(read(v, codec));
    return std::optional<typename C::type>(std::move(r));
}

struct SeqAccess;

// The record walk's view of a value: the current member or element.
struct MapAccess {
    using Seq = SeqAccess;
    Json::const_iterator it;
    Json::const_iterator end;
    // The first next_key must not advance, so that it returns the first member; each later call
    // steps past the member just read.
    bool started = false;

    // For {"a": 1, "b": 2}, successive calls give "a", "b", then an empty optional marking the
    // end.
    ReadResult<std::optional<std::string_view>> next_key() {
        if (started) ++it;
        started = true;
        if (it == end) return std::optional<std::string_view>{};
        return std::optional<std::string_view>(it.key());
    }
    // Values are read in place through `it`, so skipping or preparing one needs no work.
    ReadStatus skip_value() { return {}; }
    ReadStatus begin_value() { return {}; }
    template <typename C>
    ReadResult<typename C::type> read(C codec) {
        return value_source::read(it.value(), codec);
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        return value_source::read_optional(it.value(), codec);
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

// begin_element moves `it` past the element and keeps that element in `current` for the reads.
// read_record_into compares `it` with `end` afterwards to detect elements the record did not
// consume.
struct SeqAccess {
    using Map = MapAccess;
    Json::const_iterator it;
    Json::const_iterator end;
    Json::const_iterator current{};

    ReadResult<bool> begin_element() {
        if (it == end) return false;
        current = it++;
        return true;
    }
    template <typename C>
    ReadResult<typename C::type> read(C codec) {
        return value_source::read(*current, codec);
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        return value_source::read_optional(*current, codec);
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

using Reader = schema::RecordReader<MapAccess, SeqAccess>;
ReadStatus read_record_into(const Json& v, const Reader& reader, void* record);

// The record starts default-constructed, and the walk fills it through a type-erased pointer.
template <typename R>
ReadResult<R> read_record(const Json& v) {
    R record{};
    CORVANE_TRY(read_record_into(v, schema::record_reader<R, MapAccess, SeqAccess>(), &record));
    return record;
}

}  // namespace value_source
}  // namespace corvane::metadata
