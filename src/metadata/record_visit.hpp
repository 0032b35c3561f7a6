#pragma once
// The reading rules shared by every source (JSON text, in-memory value, YAML): a record in map form
// (keys matched by the key table, unknown keys skipped, repeated fields refused before their value,
// required fields checked in declaration order) or in sequence form (one element per field in
// declaration order; fields that may trail take their absence value when the sequence ends).
//
// A source plugs in through two small access objects:
//   MapAccess: next_key() -> ReadResult<std::optional<std::string_view>> (none at the end),
//              skip_value() -> ReadStatus (an unknown key's value), begin_value() -> ReadStatus,
//              read(Codec{}) -> ReadResult<T>, read_optional(Codec{}) -> ReadResult<std::optional<T>>,
//              error(std::string) -> ReadError (a value-level error, positioned as the source does)
//   SeqAccess: begin_element() -> ReadResult<bool> (false when the sequence ended), read, read_optional,
//              error, as above
//
// Each record's key table becomes a runtime table of field readers (one small function per field),
// so the walk over keys and elements below exists once per source, not once per record.
#include <array>
#include <optional>
#include <span>
#include <string>

#include "base/read_error.hpp"
#include "base/try.hpp"
#include "metadata/schema.hpp"

namespace corvane::metadata::schema {

template <typename MapAccess, typename SeqAccess>
struct FieldReader {
    std::string_view key;
    std::string_view alias;
    Presence presence;
    bool trail;
    ReadStatus (*from_map)(MapAccess&, void* record);
    // False when the sequence has ended before this field.
    ReadResult<bool> (*from_seq)(SeqAccess&, void* record);
};

template <typename MapAccess, typename SeqAccess>
struct RecordReader {
    std::string_view name;
    std::span<const FieldReader<MapAccess, SeqAccess>> fields;
};

namespace detail {

template <typename R, std::size_t I>
using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, std::remove_cvref_t<decltype(Schema<R>::fields)>>>;

// Reading one member, shared by every field of the same kind and presence.
template <typename Codec, Presence P, typename Access, typename T>
ReadStatus read_member(Access& access, T& member) {
    if constexpr (P == Presence::Optional) {
        auto v = CORVANE_TRY(access.read_optional(Codec{}));
        member = std::move(v);
    } else {
        auto v = CORVANE_TRY(access.read(Codec{}));
        member = std::move(v);
    }
    return {};
}

template <typename Codec, Presence P, typename MapAccess, typename T>
ReadStatus member_from_map(MapAccess& access, T& member) {
    CORVANE_TRY(access.begin_value());
    return read_member<Codec, P>(access, member);
}

template <typename Codec, Presence P, typename SeqAccess, typename T>
ReadResult<bool> member_from_seq(SeqAccess& access, T& member) {
    auto more = access.begin_element();
    if (!more || !*more) return more;
    CORVANE_TRY(read_member<Codec, P>(access, member));
    return true;
}

template <typename R, std::size_t I, typename MapAccess>
ReadStatus field_from_map(MapAccess& access, void* record) {
    using F = FieldAt<R, I>;
    return member_from_map<typename F::codec, F::presence>(access, static_cast<R*>(record)->*(F::member));
}

template <typename R, std::size_t I, typename SeqAccess>
ReadResult<bool> field_from_seq(SeqAccess& access, void* record) {
    using F = FieldAt<R, I>;
    return member_from_seq<typename F::codec, F::presence>(access, static_cast<R*>(record)->*(F::member));
}

template <typename R, typename MapAccess, typename SeqAccess, std::size_t... I>
constexpr auto make_field_readers(std::index_sequence<I...>) {
    return std::array<FieldReader<MapAccess, SeqAccess>, sizeof...(I)>{FieldReader<MapAccess, SeqAccess>{
        std::get<I>(Schema<R>::fields).key, std::get<I>(Schema<R>::fields).alias, FieldAt<R, I>::presence,
        FieldAt<R, I>::trail, &field_from_map<R, I, MapAccess>, &field_from_seq<R, I, SeqAccess>}...};
}

}  // namespace detail

template <typename R, typename MapAccess, typename SeqAccess>
const RecordReader<MapAccess, SeqAccess>& record_reader() {
    static_assert(field_count<R> <= 32, "visit_map tracks at most 32 fields");
    static constexpr auto fields =
        detail::make_field_readers<R, MapAccess, SeqAccess>(std::make_index_sequence<field_count<R>>{});
    static constexpr RecordReader<MapAccess, SeqAccess> reader{Schema<R>::name, fields};
    return reader;
}

template <typename MapAccess, typename SeqAccess>
ReadStatus visit_map(MapAccess& access, const RecordReader<MapAccess, SeqAccess>& reader, void* record) {
    std::array<bool, 32> seen{};
    const auto& fields = reader.fields;
    while (true) {
        auto key = CORVANE_TRY(access.next_key());
        if (!key) break;
        std::size_t id = 0;
        while (id < fields.size() && fields[id].key != *key && (fields[id].alias.empty() || fields[id].alias != *key))
            ++id;
        if (id == fields.size()) {
            CORVANE_TRY(access.skip_value());
            continue;
        }
        if (seen[id]) return std::unexpected(access.error(read_text::duplicate_field(fields[id].key)));
        seen[id] = true;
        CORVANE_TRY(fields[id].from_map(access, record));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return std::unexpected(access.error(read_text::missing_field(fields[i].key)));
        }
    }
    return {};
}

template <typename MapAccess, typename SeqAccess>
ReadStatus visit_seq(SeqAccess& access, const RecordReader<MapAccess, SeqAccess>& reader, void* record) {
    const auto& fields = reader.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto present = CORVANE_TRY(fields[i].from_seq(access, record));
        if (!present && !fields[i].trail) {
            return std::unexpected(
                access.error(read_text::invalid_length(i, read_text::struct_length_text(reader.name, fields.size()))));
        }
    }
    return {};
}

}  // namespace corvane::metadata::schema
