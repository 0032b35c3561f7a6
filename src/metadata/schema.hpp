#pragma once
// The declarative key tables of the metadata records. Each record type R has a Schema<R> with its
// name and a tuple of fields in declaration order; every reader (JSON text, in-memory value, YAML)
// and the writer walk these tables, so each record's keys are written once (schema_tables.hpp).
//
// A field names its member, its value kind (a codec tag below), its key and optional alias, and its
// presence: required, optional (absent or null is none), defaulted (absent takes the member's
// default initializer; null is a value of the wrong kind). A field that may trail can be left off
// the end of the record's sequence form; defaulted fields always may.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "metadata/box.hpp"
#include "base/json_value.hpp"
#include "base/read_error.hpp"
#include "metadata/values.hpp"

namespace corvane::metadata::schema {

// ---- value kinds ----
struct Str {
    using type = std::string;
    static constexpr std::string_view expected = "a string";
};
struct Bool {
    using type = bool;
    static constexpr std::string_view expected = "a boolean";
};
struct U64 {
    using type = std::uint64_t;
    static constexpr std::string_view expected = "usize";
};
struct I64 {
    using type = std::int64_t;
    static constexpr std::string_view expected = "i64";
};
struct I32 {
    using type = std::int32_t;
    static constexpr std::string_view expected = "i32";
};
struct F32 {
    using type = float;
    static constexpr std::string_view expected = "f32";
};
struct F64 {
    using type = double;
    static constexpr std::string_view expected = "f64";
};
struct Free {
    using type = JsonValue;
};
template <typename E>
struct List {
    using type = std::vector<typename E::type>;
    using element = E;
    static constexpr std::string_view expected = "a sequence";
};
template <typename R>
struct Rec {
    using type = R;
};
template <typename R>
struct Boxed {
    using type = Box<R>;
};
template <typename R>
struct RecMap {
    using type = std::map<std::string, R>;
    static constexpr std::string_view expected = "a map";
};
template <typename E>
struct Unit {
    using type = E;
};
struct Proposal {
    using type = ProposalType;
};
struct RunOnText {
    using type = RunOn;
};
struct StrategyKindText {
    using type = PipelineStrategyKind;
};
struct PresenceKey {
    using type = std::string;
};
struct ImageSize {
    using type = ImageSizeSpec;
};
struct Dim {
    using type = Representation;
};
// A value read whole as free-form content and then converted (untagged values of other readers).
template <typename T, ReadResult<T> (*From)(const JsonValue&)>
struct Content {
    using type = T;
};
// A JSON object kept as a free-form value.
struct FreeObject {
    using type = JsonValue;
    static constexpr std::string_view expected = "a map";
};

template <typename T>
struct is_rec : std::false_type {};
template <typename R>
struct is_rec<Rec<R>> : std::true_type {};

inline constexpr std::string_view kPresenceKeysMustNotBeEmpty = "presence keys must not be empty";

// ---- fields ----
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <auto Member, typename Codec, Presence P, bool Trail>
struct Field {
    using codec = Codec;
    static constexpr auto member = Member;
    static constexpr Presence presence = P;
    static constexpr bool trail = Trail;
    std::string_view key;
    std::string_view alias{};
};

template <auto M, typename C>
constexpr auto required(std::string_view key, std::string_view alias = {}) {
    return Field<M, C, Presence::Required, false>{key, alias};
}
template <auto M, typename C>
constexpr auto optional(std::string_view key) {
    return Field<M, C, Presence::Optional, false>{key};
}
template <auto M, typename C>
constexpr auto optional_trailing(std::string_view key) {
    return Field<M, C, Presence::Optional, true>{key};
}
template <auto M, typename C>
constexpr auto defaulted(std::string_view key, std::string_view alias = {}) {
    return Field<M, C, Presence::Defaulted, true>{key, alias};
}

// Specialised per record in schema_tables.hpp: `name` and `fields`.
template <typename R>
struct Schema;

template <typename R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<R>::fields)>>;

// The field a key names (main key or alias, byte for byte), or field_count<R> for none.
template <typename R>
constexpr std::size_t match_key(std::string_view key) {
    std::size_t found = field_count<R>;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            ((found == field_count<R> && (f.key == key || (!f.alias.empty() && f.alias == key)) ? (found = index) : 0,
              ++index),
             ...);
        },
        Schema<R>::fields);
    return found;
}

// Calls fn(field) for the field at position id.
template <typename R, typename Fn>
constexpr void with_field(std::size_t id, Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((id == I ? (fn(std::get<I>(Schema<R>::fields)), 0) : 0), ...); }
    (std::make_index_sequence<field_count<R>>{});
}

// Calls fn(field) for every field in declaration order.
template <typename R, typename Fn>
constexpr void for_each_field(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Schema<R>::fields);
}

// A field's member in a record: std::optional<T> for optional fields, T otherwise.
template <typename F, typename R>
constexpr auto& member_of(R& record) {
    return record.*(F::member);
}

}  // namespace corvane::metadata::schema
