#pragma once
// The reading rules shared by every source (JSON text, in-memory value, YAML): a record in map form
// (keys matched by the key table, unknown keys skipped, repeated fields refused before their value,
// required fields checked in declaration order) or in sequence form (one element per field in
// declaration order; fields that may trail take their absence value when the sequence ends).
//
// A source plugs in through two small access objects:
//   MapAccess: next_key() -> ReadResult<std::optional<std::string_view>>, skip_value() -> ReadStatus,
//              value(Codec{}) -> ReadResult<T>, optional_value(Codec{}) -> ReadResult<std::optional<T>>,
//              error(std::string) -> ReadError (a value-level error, positioned as the source does)
//   SeqAccess: element(Codec{}) -> ReadResult<std::optional<T>> (none when the sequence ended),
//              optional_element(Codec{}) -> ReadResult<std::optional<std::optional<T>>>, error(...)
#include <array>
#include <optional>
#include <string>

#include "metadata/read_error.hpp"
#include "metadata/schema.hpp"

namespace corvane::metadata::schema {

template <typename R, typename MapAccess>
ReadResult<R> visit_record_map(MapAccess& access) {
    constexpr std::size_t n = field_count<R>;
    R record{};
    std::array<bool, n> seen{};
    while (true) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::size_t id = match_key<R>(**key);
        if (id == n) {
            if (auto st = access.skip_value(); !st) return std::unexpected(std::move(st.error()));
            continue;
        }
        ReadStatus status;
        with_field<R>(id, [&](const auto& field) {
            using F = std::remove_cvref_t<decltype(field)>;
            if (seen[id]) {
                status = std::unexpected(access.error(text::duplicate_field(field.key)));
                return;
            }
            seen[id] = true;
            if constexpr (F::presence == Presence::Optional) {
                auto v = access.optional_value(typename F::codec{});
                if (!v) status = std::unexpected(std::move(v.error()));
                else member_of<F>(record) = std::move(*v);
            } else {
                auto v = access.value(typename F::codec{});
                if (!v) status = std::unexpected(std::move(v.error()));
                else member_of<F>(record) = std::move(*v);
            }
        });
        if (!status) return std::unexpected(std::move(status.error()));
    }
    ReadStatus status;
    std::size_t index = 0;
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if (status && !seen[index] && F::presence == Presence::Required) {
            status = std::unexpected(access.error(text::missing_field(field.key)));
        }
        ++index;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return record;
}

template <typename R, typename SeqAccess>
ReadResult<R> visit_record_seq(SeqAccess& access) {
    R record{};
    ReadStatus status;
    std::size_t index = 0;
    for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if (!status) return;
        bool ended = false;
        if constexpr (F::presence == Presence::Optional) {
            auto v = access.optional_element(typename F::codec{});
            if (!v) status = std::unexpected(std::move(v.error()));
            else if (!*v) ended = true;
            else member_of<F>(record) = std::move(**v);
        } else {
            auto v = access.element(typename F::codec{});
            if (!v) status = std::unexpected(std::move(v.error()));
            else if (!*v) ended = true;
            else member_of<F>(record) = std::move(**v);
        }
        if (ended && !F::trail) {
            status = std::unexpected(access.error(
                text::invalid_length(index, text::struct_length_text(Schema<R>::name, field_count<R>))));
        }
        ++index;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return record;
}

}  // namespace corvane::metadata::schema
