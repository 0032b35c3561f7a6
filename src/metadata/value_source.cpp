/*
 * Reads metadata values out of an nlohmann::json tree. Each read overload checks one value against
 * a schema codec and returns either the value or a read error whose text comes from describe.
 * Integer reads go through number_of, which folds non-negative signed storage into the unsigned
 * form, so range checks and messages see one form per value. read_record_into hands objects to the
 * map walk and arrays to the sequence walk, using the MapAccess and SeqAccess cursors declared in
 * the header. InferenceMetadata::from_json_value is the entry point for a whole document.
 */
#include "metadata/value_source.hpp"

#include <limits>

#include "base/try.hpp"

namespace corvane::metadata::value_source {

// Null reads as "unit value" and arrays as "sequence". Objects, and any other JSON type such as
// binary or discarded, fall to the default and read as "map".
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "unit value";
        case Json::value_t::boolean: return read_text::describe_bool(v.get<bool>());
        case Json::value_t::number_unsigned: return read_text::describe_unsigned(v.get<std::uint64_t>());
        case Json::value_t::number_integer: return read_text::describe_signed(v.get<std::int64_t>());
        case Json::value_t::number_float: return read_text::describe_float(v.get<double>());
        case Json::value_t::string: return read_text::describe_string(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        default: return "map";
    }
}

// Copies recursively. nlohmann::json keeps object members sorted by key, so entries arrive in that
// order. Binary and discarded values become null.
JsonValue to_free(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return JsonValue(nullptr);
        case Json::value_t::boolean: return JsonValue(v.get<bool>());
        case Json::value_t::number_unsigned: return JsonValue(v.get<std::uint64_t>());
        case Json::value_t::number_integer: return JsonValue(v.get<std::int64_t>());
        case Json::value_t::number_float: return JsonValue(v.get<double>());
        case Json::value_t::string: return JsonValue(v.get<std::string>());
        case Json::value_t::array: {
            JsonValue::Array items;
            for (const auto& e : v) items.push_back(to_free(e));
            return JsonValue(std::move(items));
        }
        case Json::value_t::object: {
            JsonValue::Object entries;
            for (const auto& [k, e] : v.items()) entries.emplace_back(k, to_free(e));
            return JsonValue(std::move(entries));
        }
        default: return JsonValue(nullptr);
    }
}

namespace {

// A number as the reader sees it: unsigned (non-negative integers), signed (negative) or float.
struct Number {
    // `form` says which of `u`, `i` and `f` holds the number; the other two stay zero.
    enum class Form { Unsigned, Signed, Float } form;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The JSON library may store a non-negative integer as signed; it reads as unsigned here, so that
// the same text gives the same value and message whichever way it was stored.
std::optional<Number> number_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_unsigned: return Number{Number::Form::Unsigned, v.get<std::uint64_t>()};
        case Json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // For example, 5 stored as int64 becomes Unsigned 5, while -3 stays Signed -3. A
            // Signed number is therefore always negative.
            if (i >= 0) return Number{Number::Form::Unsigned, static_cast<std::uint64_t>(i)};
            return Number{Number::Form::Signed, 0, i};
        }
        case Json::value_t::number_float: return Number{Number::Form::Float, 0, 0, v.get<double>()};
        default: return std::nullopt;
    }
}

std::string describe_number(const Number& n) {
    switch (n.form) {
        case Number::Form::Unsigned: return read_text::describe_unsigned(n.u);
        case Number::Form::Signed: return read_text::describe_signed(n.i);
        case Number::Form::Float: break;
    }
    return read_text::describe_float(n.f);
}

// A non-string gives an invalid-type message built from describe; for example, 12 is described
// through describe_unsigned.
ReadResult<std::string> read_text(const Json& v) {
    if (!v.is_string()) return read_failure(read_text::invalid_type(describe(v), schema::Str::expected));
    return v.get<std::string>();
}

}  // namespace

ReadResult<std::string> read(const Json& v, schema::Str) { return read_text(v); }

ReadResult<bool> read(const Json& v, schema::Bool) {
    if (!v.is_boolean()) return read_failure(read_text::invalid_type(describe(v), schema::Bool::expected));
    return v.get<bool>();
}

// A negative integer is the right type with a wrong value, so -1 gives invalid_value. A float
// gives invalid_type, as does any non-number.
ReadResult<std::uint64_t> read(const Json& v, schema::U64) {
    auto n = number_of(v);
    if (!n) return read_failure(read_text::invalid_type(describe(v), schema::U64::expected));
    if (n->form == Number::Form::Unsigned) return n->u;
    if (n->form == Number::Form::Signed)
        return read_failure(read_text::invalid_value(describe_number(*n), schema::U64::expected));
    return read_failure(read_text::invalid_type(describe_number(*n), schema::U64::expected));
}

// Unsigned values above 9223372036854775807 do not fit and give invalid_value; floats give
// invalid_type.
ReadResult<std::int64_t> read(const Json& v, schema::I64) {
    auto n = number_of(v);
    if (!n) return read_failure(read_text::invalid_type(describe(v), schema::I64::expected));
    if (n->form == Number::Form::Signed) return n->i;
    if (n->form == Number::Form::Unsigned) {
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n->u);
        }
        return read_failure(read_text::invalid_value(describe_number(*n), schema::I64::expected));
    }
    return read_failure(read_text::invalid_type(describe_number(*n), schema::I64::expected));
}

ReadResult<std::int32_t> read(const Json& v, schema::I32) {
    auto n = number_of(v);
    if (!n) return read_failure(read_text::invalid_type(describe(v), schema::I32::expected));
    if (n->form == Number::Form::Float)
        return read_failure(read_text::invalid_type(describe_number(*n), schema::I32::expected));
    // Signed numbers are always negative here, so only the lower bound needs checking: -2147483648
    // passes, -2147483649 fails.
    if (n->form == Number::Form::Signed && n->i >= std::numeric_limits<std::int32_t>::min()) {
        return static_cast<std::int32_t>(n->i);
    }
    // Likewise only the upper bound applies to the unsigned form: 2147483647 passes, 2147483648
    // falls through to invalid_value.
    if (n->form == Number::Form::Unsigned &&
        n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return static_cast<std::int32_t>(n->u);
    }
    return read_failure(read_text::invalid_value(describe_number(*n), schema::I32::expected));
}

ReadResult<double> read(const Json& v, schema::F64) {
    auto n = number_of(v);
    if (!n) return read_failure(read_text::invalid_type(describe(v), schema::F64::expected));
    // Integers of either form are accepted as doubles. An unsigned value above 2^53 may lose low
    // bits in the conversion.
    if (n->form == Number::Form::Unsigned) return static_cast<double>(n->u);
    if (n->form == Number::Form::Signed) return static_cast<double>(n->i);
    return n->f;
}

ReadResult<float> read(const Json& v, schema::F32) {
    // Every case where the F64 read fails is a non-number, which this check refuses first, so `*d`
    // always holds a value.
    if (!v.is_number()) return read_failure(read_text::invalid_type(describe(v), schema::F32::expected));
    auto d = read(v, schema::F64{});
    return static_cast<float>(*d);
}

ReadResult<JsonValue> read(const Json& v, schema::Free) { return to_free(v); }

ReadResult<ProposalType> read(const Json& v, schema::Proposal) {
    auto s = CORVANE_TRY(read_text(v));
    return ProposalType::from_text(std::move(s));
}

ReadResult<RunOn> read(const Json& v, schema::RunOnText) {
    auto s = CORVANE_TRY(read_text(v));
    return RunOn::from_text(std::move(s));
}

ReadResult<PipelineStrategyKind> read(const Json& v, schema::StrategyKindText) {
    auto s = CORVANE_TRY(read_text(v));
    return PipelineStrategyKind::from_text(std::move(s));
}

// Beyond the text check, an empty key is refused with the fixed presence-key message.
ReadResult<std::string> read(const Json& v, schema::PresenceKey) {
    auto s = read_text(v);
    if (!s) return s;
    if (s->empty()) return read_failure(std::string(schema::kPresenceKeysMustNotBeEmpty));
    return s;
}

// Both untagged readers work on the free-form copy, so every source shares the same matching rules
// and messages.
ReadResult<ImageSizeSpec> read(const Json& v, schema::ImageSize) { return image_size_from_content(to_free(v)); }

ReadResult<Representation> read(const Json& v, schema::Dim) { return representation_from_content(to_free(v)); }

// For an array, elements left over after the walk has read every field give invalid_length with
// the array's total size. Any value that is neither object nor array gives invalid_type naming the
// expected struct.
ReadStatus read_record_into(const Json& v, const Reader& reader, void* record) {
    if (v.is_object()) {
        MapAccess access{v.cbegin(), v.cend()};
        return schema::visit_map(access, reader, record);
    }
    if (v.is_array()) {
        SeqAccess access{v.cbegin(), v.cend()};
        CORVANE_TRY(schema::visit_seq(access, reader, record));
        if (access.it != access.end)
            return read_failure(read_text::invalid_length(v.size(), "fewer elements in array"));
        return {};
    }
    return read_failure(read_text::invalid_type(describe(v), "struct " + std::string(reader.name)));
}

// A bare string is matched directly. A map must hold exactly one key naming the variant, with a
// null value: {"mtp": null} matches, {"mtp": 1} gives invalid_type against "unit", and a two-key
// map is refused before any key is matched.
ReadResult<std::size_t> read_unit_variant(const Json& v, std::span<const std::string_view> spellings) {
    if (v.is_string()) return match_variant(v.get_ref<const std::string&>(), spellings);
    if (v.is_object()) {
        if (v.size() != 1) return read_failure(read_text::invalid_value("map", "map with a single key"));
        auto it = v.begin();
        auto index = match_variant(it.key(), spellings);
        if (!index) return index;
        if (!it.value().is_null()) return read_failure(read_text::invalid_type(describe(it.value()), "unit"));
        return index;
    }
    return read_failure(read_text::invalid_type(describe(v), "string or map"));
}

}  // namespace corvane::metadata::value_source

namespace corvane::metadata {

// The whole document goes through the same generated record reader used for nested records.
ReadResult<InferenceMetadata> InferenceMetadata::from_json_value(const nlohmann::json& value) {
    return read_value_record(value, std::type_identity<InferenceMetadata>{});
}

}  // namespace corvane::metadata
