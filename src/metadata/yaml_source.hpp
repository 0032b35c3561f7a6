#pragma once
// Reading metadata records from a loaded YAML document (internal to the metadata target). One
// source serves a whole read: the position in the events (aliases replay the anchored node from a
// private position), the alias budget, the remaining nesting depth and the key path of the node
// being read.
//
// Errors: the source keeps the one error of the read (a MetadataYamlError). Readers hand a
// ReadError token up the record walk; a message error without a position (a missing or duplicate
// field, an unknown variant named by a tag, an untagged value that matches no shape) takes the mark
// and path of the first node reader it leaves, as the record entry, list, map and value readers
// pass it on.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/try.hpp"
#include "metadata/source_reads.hpp"
#include "metadata/yaml_events.hpp"
#include "metadata/yaml_scalars.hpp"

namespace corvane::metadata {

class YamlSource;

// One reader per record type, defined (explicitly instantiated) in yaml_records_*.cpp.
#define CORVANE_DECLARE_YAML_RECORD(R) ReadResult<R> read_yaml_record(YamlSource&, std::type_identity<R>);
CORVANE_METADATA_RECORDS(CORVANE_DECLARE_YAML_RECORD)
#undef CORVANE_DECLARE_YAML_RECORD

class YamlSource : public SourceReads<YamlSource> {
  public:
    static constexpr std::uint8_t kDepthLimit = 128;

    // `text_size` bounds the bytes that aliases may replay.
    YamlSource(const YamlDocument& document, std::size_t text_size);

    // The error of the read, once a reader has failed with `token`.
    MetadataYamlError error_of(const ReadError& token);

    // ---- value kinds ----
    using SourceReads::read;
    ReadResult<std::string> read(schema::Str) { return read_text(schema::Str::expected); }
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
    ReadResult<typename schema::List<E>::type> read(schema::List<E>);
    template <typename V>
    ReadResult<std::map<std::string, V>> read(schema::RecMap<V>);

    // Absent for an empty plain scalar or a null word (untagged, or with the null tag); anything
    // else is read as the kind. An alias is looked through.
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C codec) {
        auto ev = CORVANE_TRY(peek());
        const YamlEvent& e = *ev;
        if (e.kind == YamlEventKind::Alias) {
            CORVANE_TRY(next());
            return follow(e, [&] { return read_optional(codec); });
        }
        auto absent = CORVANE_TRY(is_absent(e));
        if (absent) {
            CORVANE_TRY(next());
            return std::optional<typename C::type>{};
        }
        auto v = CORVANE_TRY(read(codec));
        return std::optional<typename C::type>(std::move(v));
    }

    struct MapAccess;
    struct SeqAccess;
    using Reader = schema::RecordReader<MapAccess, SeqAccess>;

    // A record: a mapping, or an empty node read as a mapping without keys.
    ReadStatus read_record_into(const Reader& reader, void* record);

  private:
    friend class SourceReads<YamlSource>;
    template <typename R>
    static ReadResult<R> read_nested(YamlSource& source, std::type_identity<R> record) {
        return read_yaml_record(source, record);
    }
    struct PathStep {
        enum class Kind : std::uint8_t { Key, Index, Unknown } kind;
        std::string_view key;
        std::size_t index = 0;
    };

    // ---- events ----
    ReadResult<const YamlEvent*> next();
    ReadResult<const YamlEvent*> peek();
    // Replays the anchored node of `alias` through `read`, from a private position.
    template <typename F>
    auto follow(const YamlEvent& alias, F&& read) -> decltype(read()) {
        CORVANE_TRY(charge_alias());
        std::size_t saved = pos_;
        pos_ = alias.target;
        ++replaying_;
        auto result = read();
        --replaying_;
        pos_ = saved;
        return result;
    }
    ReadStatus charge_alias();
    ReadStatus skip_node();
    // Enters a collection at `mark` (one level of the remaining depth).
    ReadStatus enter(const YamlMark& mark);
    void leave() { ++depth_; }

    // ---- errors ----
    ReadError raise(MetadataYamlError error);
    // A message error at `at` with the current path.
    ReadError fail_at(std::string message, const YamlEvent& at);
    // Gives an unpositioned message error the mark and the current path.
    ReadError fix(ReadError token, const YamlMark& mark);
    std::string path_text() const;

    // ---- readers ----
    ReadResult<std::string> read_text(std::string_view expected);
    // A key of a record or free-form mapping: a scalar's text (aliases followed). The view stays
    // valid for the read.
    ReadResult<std::string_view> read_key(std::string_view expected);
    // Pushes the path step of the value of a key whose event is `key_event`.
    void push_key_step(const YamlEvent& key_event, std::string_view text);
    // A plain scalar (any tag), or a literal block scalar with `block_tag`, that `parse` accepts:
    // parse gives the value, or an empty text (not of this kind: the invalid-type message) or a
    // message of its own (out of range).
    template <typename T, typename Parse>
    ReadResult<T> read_typed(std::string_view expected, std::string_view block_tag, const Parse& parse);
    // The optional-value test of a node (an error for a null-tagged scalar that is not a null word).
    ReadResult<bool> is_absent(const YamlEvent& e);
    ReadResult<std::size_t> read_unit_variant(std::span<const std::string_view> spellings);
    enum class Untyped : std::uint8_t { Free, Content };
    ReadResult<JsonValue> read_untyped(Untyped mode);
    ReadResult<JsonValue> untyped_scalar(const YamlEvent& e, Untyped mode);
    ReadResult<JsonValue> read_free_map();
    ReadResult<JsonValue> read_content_map();
    // Elements until the sequence end, each read by `read_one` with its index on the path.
    template <typename T, typename F>
    ReadResult<std::vector<T>> read_elements(const F& read_one);

    const YamlDocument& doc_;
    std::size_t pos_ = 0;
    std::size_t replaying_ = 0;     // nesting of alias replays
    std::uint64_t alias_work_ = 0;  // aliases followed plus events replayed
    std::uint64_t alias_budget_;
    std::uint64_t replayed_bytes_ = 0;
    std::uint64_t replay_byte_budget_;
    int depth_ = kDepthLimit;
    std::vector<PathStep> path_;
    std::optional<MetadataYamlError> error_;
};

// The record walk's view of a mapping (or of an empty node, which has no keys).
struct YamlSource::MapAccess {
    YamlSource& src;
    bool empty = false;
    std::size_t path_size = src.path_.size();

    ReadResult<std::optional<std::string_view>> next_key();
    ReadStatus skip_value() { return src.skip_node(); }
    ReadStatus begin_value() { return {}; }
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

// YAML records have no sequence form; the walk never reaches this.
struct YamlSource::SeqAccess {
    ReadResult<bool> begin_element() { return false; }
    template <typename C>
    ReadResult<typename C::type> read(C) {
        return read_failure("no sequence form");
    }
    template <typename C>
    ReadResult<std::optional<typename C::type>> read_optional(C) {
        return read_failure("no sequence form");
    }
    ReadError error(std::string message) const { return ReadError{std::move(message)}; }
};

template <typename E>
ReadResult<typename schema::List<E>::type> YamlSource::read(schema::List<E>) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    switch (e.kind) {
        case YamlEventKind::Alias: return follow(e, [&] { return read(schema::List<E>{}); });
        case YamlEventKind::SequenceStart: {
            CORVANE_TRY(enter(e.mark));
            auto items = read_elements<typename E::type>([&] { return read(E{}); });
            leave();
            if (!items) return std::unexpected(fix(std::move(items.error()), e.mark));
            CORVANE_TRY(next());
            return items;
        }
        case YamlEventKind::Void: return typename schema::List<E>::type{};
        default: break;
    }
    if (e.is_plain_scalar() && e.text.empty()) return typename schema::List<E>::type{};
    return std::unexpected(fail_at(yaml_scalar::invalid_type(e, schema::List<E>::expected), e));
}

template <typename T, typename F>
ReadResult<std::vector<T>> YamlSource::read_elements(const F& read_one) {
    std::vector<T> items;
    while (true) {
        auto ev = CORVANE_TRY(peek());
        if (ev->kind == YamlEventKind::SequenceEnd) return items;
        path_.push_back({PathStep::Kind::Index, {}, items.size()});
        auto item = read_one();
        path_.pop_back();
        items.push_back(CORVANE_TRY(std::move(item)));
    }
}

template <typename V>
ReadResult<std::map<std::string, V>> YamlSource::read(schema::RecMap<V>) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    if (e.kind == YamlEventKind::Alias) return follow(e, [&] { return read(schema::RecMap<V>{}); });
    std::map<std::string, V> entries;
    if (e.kind == YamlEventKind::Void || (e.is_plain_scalar() && e.text.empty())) return entries;
    if (e.kind != YamlEventKind::MappingStart) {
        return std::unexpected(fail_at(yaml_scalar::invalid_type(e, schema::RecMap<V>::expected), e));
    }
    CORVANE_TRY(enter(e.mark));
    auto entries_read = [&]() -> ReadStatus {
        while (true) {
            auto k = CORVANE_TRY(peek());
            if (k->kind == YamlEventKind::MappingEnd) return {};
            const YamlEvent& key_event = *k;
            auto key = CORVANE_TRY(read_text(schema::Str::expected));
            push_key_step(key_event, key);
            auto value = read_yaml_record(*this, std::type_identity<V>{});
            path_.pop_back();
            entries.insert_or_assign(std::move(key), CORVANE_TRY(std::move(value)));
        }
    }();
    leave();
    if (!entries_read) return std::unexpected(fix(std::move(entries_read.error()), e.mark));
    CORVANE_TRY(next());
    return entries;
}

}  // namespace corvane::metadata
