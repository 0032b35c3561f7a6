/*
 * Turns metadata records into JsonValue trees by walking each record type's schema field table and
 * picking a `write` overload from each field's codec tag type. Each exported `to_json_value` calls
 * `write_record`, which calls `write` per field; the record, boxed, list and map overloads recurse
 * into `write_record` for nested records. Optional fields appear only when they hold a value, and
 * object entries keep the order in which the table visits fields.
 */
#include "metadata/writer.hpp"

#include <charconv>

#include "metadata/schema_tables.hpp"

namespace corvane::metadata {

namespace {

// Declared ahead because the nested-record overloads below call it, and its own definition calls
// those overloads back.
template <typename R>
JsonValue write_record(const R& record);

JsonValue write(const std::string& v, schema::Str) { return JsonValue(v); }
JsonValue write(const std::string& v, schema::PresenceKey) { return JsonValue(v); }
JsonValue write(bool v, schema::Bool) { return JsonValue(v); }
JsonValue write(std::uint64_t v, schema::U64) { return JsonValue(v); }
JsonValue write(std::int64_t v, schema::I64) { return JsonValue(v); }
// Widened so the value is stored in the same 64-bit signed form as I64 fields.
JsonValue write(std::int32_t v, schema::I32) { return JsonValue(static_cast<std::int64_t>(v)); }
JsonValue write(double v, schema::F64) { return JsonValue(v); }
JsonValue write(const JsonValue& v, schema::Free) { return v; }

// A 32-bit float as the double of its shortest decimal text (0.7f writes as 0.7).
JsonValue write(float v, schema::F32) {
    // The shortest text that reads back as the same float, parsed as a double: 0.7f becomes "0.7"
    // and then 0.7, not the 0.699999988... that plain widening gives. If to_chars fails, d keeps
    // the widened value.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double d = v;
    if (ec == std::errc{}) std::from_chars(buf, end, d);
    return JsonValue(d);
}

JsonValue write(const ProposalType& v, schema::Proposal) {
    using K = ProposalType::Kind;
    switch (v.kind) {
        // Known kinds are written lower-case; `Other` falls through to its text as written.
        case K::Eagle3: return JsonValue("eagle3");
        case K::PEagle: return JsonValue("peagle");
        case K::Mtp: return JsonValue("mtp");
        case K::DFlash: return JsonValue("dflash");
        case K::SharedKv: return JsonValue("shared_kv");
        case K::Other: break;
    }
    return JsonValue(v.other);
}
JsonValue write(const RunOn& v, schema::RunOnText) { return JsonValue(std::string(v.name())); }
JsonValue write(const PipelineStrategyKind& v, schema::StrategyKindText) { return JsonValue(std::string(v.name())); }

JsonValue write(const ImageSizeSpec& v, schema::ImageSize) {
    // A single edge length is written as a bare number, a width/height pair as an object with
    // those two keys.
    if (v.is_single()) return JsonValue(static_cast<std::uint64_t>(std::get<0>(v.value)));
    const auto& d = std::get<1>(v.value);
    return JsonValue(JsonValue::Object{{"width", JsonValue(static_cast<std::uint64_t>(d.width))},
                                       {"height", JsonValue(static_cast<std::uint64_t>(d.height))}});
}
JsonValue write(const Representation& v, schema::Dim) {
    if (v.is_fixed()) return JsonValue(v.as_fixed());
    return JsonValue(v.as_symbol());
}

template <typename E>
JsonValue write(E v, schema::Unit<E>) {
    return JsonValue(std::string(spelling(v)));
}
template <typename R>
JsonValue write(const R& v, schema::Rec<R>) {
    return write_record(v);
}
template <typename R>
JsonValue write(const Box<R>& v, schema::Boxed<R>) {
    return write_record(*v);
}
template <typename E>
JsonValue write(const typename schema::List<E>::type& v, schema::List<E>) {
    JsonValue::Array items;
    for (const auto& item : v) items.push_back(write(item, E{}));
    return JsonValue(std::move(items));
}
template <typename V>
JsonValue write(const std::map<std::string, V>& v, schema::RecMap<V>) {
    JsonValue::Object entries;
    // std::map iterates in key order, so entries come out sorted by key.
    for (const auto& [k, item] : v) entries.emplace_back(k, write_record(item));
    return JsonValue(std::move(entries));
}

template <typename R>
JsonValue write_record(const R& record) {
    JsonValue::Object entries;
    schema::for_each_field<R>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        const auto& member = record.*(F::member);
        if constexpr (F::presence == schema::Presence::Optional) {
            // `if (member)` tests presence; an absent optional field leaves no key at all rather
            // than a null.
            if (member) entries.emplace_back(std::string(field.key), write(*member, typename F::codec{}));
        } else {
            entries.emplace_back(std::string(field.key), write(member, typename F::codec{}));
        }
    });
    return JsonValue(std::move(entries));
}

}  // namespace

// Defines the exported `to_json_value` for each record type listed, matching the declarations in
// writer.hpp.
#define CORVANE_DEFINE_WRITER(R) \
    JsonValue to_json_value(const R& record) { return write_record(record); }
CORVANE_DEFINE_WRITER(InferenceMetadata)
CORVANE_DEFINE_WRITER(HuggingFaceModelConfig)
CORVANE_DEFINE_WRITER(PipelineSpec)
CORVANE_DEFINE_WRITER(PipelineStrategy)
CORVANE_DEFINE_WRITER(SpeculatorConfig)
CORVANE_DEFINE_WRITER(ModelIoSpec)
CORVANE_DEFINE_WRITER(QuantizationIntent)
CORVANE_DEFINE_WRITER(ImagePreprocessingProgram)
#undef CORVANE_DEFINE_WRITER

}  // namespace corvane::metadata
