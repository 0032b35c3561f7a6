/*
 * Reads metadata records from an already parsed list of YAML events, walking it with next and peek
 * over pos_, and following aliases by replaying the anchored events from a saved position. Scalar
 * readers check a node's kind, style and tag and then use the yaml_scalar parsers. Collection
 * readers call enter and leave to bound nesting, push key or index steps on path_, and consume the
 * closing event only after their contents succeed. Every failure goes through raise, which stores
 * the full error in error_ and returns a token carrying only its text; fix, applied while leaving
 * nested nodes, gives an unpositioned message error the nearest mark and path. Replayed events,
 * replayed bytes and aliases followed are charged against budgets sized from the document.
 */
#include "metadata/yaml_source.hpp"

#include <cmath>
#include <limits>

#include "base/try.hpp"
#include "metadata/yaml_scalars.hpp"

namespace corvane::metadata {

namespace {

// How many times the document's own size aliases may replay (events, and scalar bytes).
// Aliases let a small document expand exponentially ("billion laughs"); replaying is charged against
// budgets proportional to the document, in events and in scalar bytes.
constexpr std::uint64_t kAliasFactor = 100;

// Used instead of the free-form invalid-type message when buffered content, read for the untagged
// readers, meets a locally tagged node.
constexpr std::string_view kUntaggedEnumInput = "untagged and internally tagged enums do not support enum input";

}  // namespace

// Budgets scale with the document: 50 events and 1000 bytes of text give 5000 units of alias work
// and 100100 replayed bytes. The +1 keeps the byte budget above zero for empty text.
YamlSource::YamlSource(const YamlDocument& document, std::size_t text_size)
    : doc_(document),
      alias_budget_(kAliasFactor * document.events.size()),
      replay_byte_budget_(kAliasFactor * (text_size + 1)) {}

// A token built without raise, such as one from MapAccess::error, has no stored error and becomes
// a plain message error with the token's text.
MetadataYamlError YamlSource::error_of(const ReadError& token) {
    if (error_) return *error_;
    return MetadataYamlError::of_message(token.message);
}

// ---- events ----

ReadResult<const YamlEvent*> YamlSource::next() {
    // Running out of events reports the document's stored error when there is one, since the event
    // list can stop early; otherwise it reports EOF.
    if (pos_ >= doc_.events.size()) {
        if (doc_.error) return std::unexpected(raise(*doc_.error));
        return std::unexpected(raise(MetadataYamlError::of_message("EOF while parsing a value")));
    }
    const YamlEvent& e = doc_.events[pos_++];
    // Only events read during a replay are charged: one unit of alias work each, plus their text
    // bytes. The check runs after pos_ has advanced, so the failing event is still consumed.
    if (replaying_ > 0) {
        replayed_bytes_ += e.text.size();
        if (++alias_work_ > alias_budget_ || replayed_bytes_ > replay_byte_budget_) {
            return std::unexpected(raise(MetadataYamlError::of_kind(MetadataYamlError::Kind::RepetitionLimitExceeded)));
        }
    }
    return &e;
}

// Same end-of-events handling as next, but pos_ does not move and nothing is charged.
ReadResult<const YamlEvent*> YamlSource::peek() {
    if (pos_ >= doc_.events.size()) {
        if (doc_.error) return std::unexpected(raise(*doc_.error));
        return std::unexpected(raise(MetadataYamlError::of_message("EOF while parsing a value")));
    }
    return &doc_.events[pos_];
}

// One unit per alias followed, drawn from the same counter that replayed events use in next.
ReadStatus YamlSource::charge_alias() {
    if (++alias_work_ > alias_budget_) {
        return std::unexpected(raise(MetadataYamlError::of_kind(MetadataYamlError::Kind::RepetitionLimitExceeded)));
    }
    return {};
}

// Consumes exactly one node. A scalar, alias or empty node leaves open at 0 after one event. For
// `[a, [b]]` open goes 1, 1, 2, 2, 1, 0 and the loop stops on the outer end. Aliases are skipped
// as single events, not followed.
ReadStatus YamlSource::skip_node() {
    std::size_t open = 0;
    do {
        auto ev = CORVANE_TRY(next());
        switch (ev->kind) {
            case YamlEventKind::SequenceStart:
            case YamlEventKind::MappingStart: ++open; break;
            case YamlEventKind::SequenceEnd:
            case YamlEventKind::MappingEnd: --open; break;
            default: break;
        }
    } while (open > 0);
    return {};
}

// depth_ starts at kDepthLimit (128), so the 129th nested collection fails at its own mark. Every
// successful enter must be paired with leave, even when reading the contents fails.
ReadStatus YamlSource::enter(const YamlMark& mark) {
    if (depth_ == 0) {
        return std::unexpected(
            raise(MetadataYamlError::of_kind(MetadataYamlError::Kind::RecursionLimitExceeded, mark)));
    }
    --depth_;
    return {};
}

// ---- errors ----

ReadError YamlSource::raise(MetadataYamlError error) {
    // Any earlier stored error is replaced; the token keeps only a copy of the message.
    ReadError token{error.message};
    error_ = std::move(error);
    return token;
}

ReadError YamlSource::fail_at(std::string message, const YamlEvent& at) {
    auto error = MetadataYamlError::of_message(std::move(message));
    // Marking the error positioned stops fix from overwriting this mark and path as the error
    // rises.
    error.positioned = true;
    error.mark = at.mark;
    error.path = path_text();
    return raise(std::move(error));
}

// Errors rise through nested records; the innermost one that has no position takes this mark and
// the field path, so the message points at the closest node that knows where it is.
ReadError YamlSource::fix(ReadError token, const YamlMark& mark) {
    // A token that arrived without a stored error is first turned into one, so the checks below
    // can apply.
    if (!error_) error_ = MetadataYamlError::of_message(token.message);
    // Only unpositioned message errors take the mark. Limit errors and errors already positioned
    // nearer the failing node keep theirs.
    if (error_->kind == MetadataYamlError::Kind::Message && !error_->positioned) {
        error_->positioned = true;
        error_->mark = mark;
        error_->path = path_text();
    }
    return token;
}

// Keys join with dots and indices take brackets. Key jobs, index 2, key name gives "jobs[2].name".
// A leading index gives ".[0]", a non-scalar key gives "?", and an empty path gives ".".
std::string YamlSource::path_text() const {
    std::string out;
    for (const auto& step : path_) {
        if (step.kind == PathStep::Kind::Index) {
            if (out.empty()) out = ".";
            out += '[' + std::to_string(step.index) + ']';
        } else {
            if (!out.empty()) out += '.';
            if (step.kind == PathStep::Kind::Key) {
                out += step.key;
            } else {
                out += '?';
            }
        }
    }
    return out.empty() ? "." : out;
}

// ---- scalars ----

ReadResult<std::string> YamlSource::read_text(std::string_view expected) {
    // The key view points into the document's events; the text is copied so it can be owned by the
    // record.
    auto key = CORVANE_TRY(read_key(expected));
    return std::string(key);
}

ReadResult<std::string_view> YamlSource::read_key(std::string_view expected) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    // The replayed scalar's text still lives in doc_, so the view stays valid after follow
    // restores pos_.
    if (e.kind == YamlEventKind::Alias) return follow(e, [&] { return read_key(expected); });
    if (e.kind == YamlEventKind::Scalar) return std::string_view(e.text);
    return std::unexpected(fail_at(yaml_scalar::invalid_type(e, expected), e));
}

void YamlSource::push_key_step(const YamlEvent& key_event, std::string_view text) {
    // Only the peeked event is checked, so an alias used as a key is also recorded as Unknown and
    // shown as "?".
    if (key_event.kind == YamlEventKind::Scalar) {
        path_.push_back({PathStep::Kind::Key, text});
    } else {
        path_.push_back({PathStep::Kind::Unknown, {}});
    }
}

template <typename T, typename Parse>
ReadResult<T> YamlSource::read_typed(std::string_view expected, std::string_view block_tag, const Parse& parse) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    if (e.kind == YamlEventKind::Alias) {
        return follow(e, [&] { return read_typed<T>(expected, block_tag, parse); });
    }
    // Plain scalars are accepted whatever their tag. A literal block scalar is accepted only when
    // tagged with block_tag, for example the int tag for integer reads. Quoted and folded scalars
    // are never parsed.
    bool readable = e.is_plain_scalar() ||
                    (e.kind == YamlEventKind::Scalar && e.style == YamlScalarStyle::Literal && e.tagged(block_tag));
    if (readable) {
        std::expected<T, std::string> v = parse(e.text);
        if (v) return *v;
        // An empty error means "not of this kind" and falls through to the invalid-type message
        // below. A non-empty error is the parser's own message, such as out of range.
        if (!v.error().empty()) return std::unexpected(fail_at(std::move(v.error()), e));
    }
    return std::unexpected(fail_at(yaml_scalar::invalid_type(e, expected), e));
}

namespace {

// A parser that knows only "not of this kind".
template <typename T, typename F>
auto plain(F f) {
    // Adapts an optional-returning yaml_scalar parser to read_typed's contract: nullopt becomes
    // the empty error, and a value is cast to T, so F32 narrows the parsed double.
    return [f](std::string_view s) -> std::expected<T, std::string> {
        auto v = f(s);
        if (!v) return std::unexpected(std::string());
        return static_cast<T>(*v);
    };
}

}  // namespace

ReadResult<bool> YamlSource::read(schema::Bool) {
    return read_typed<bool>(schema::Bool::expected, yaml_tag::kBool, plain<bool>(yaml_scalar::parse_bool));
}

ReadResult<std::uint64_t> YamlSource::read(schema::U64) {
    return read_typed<std::uint64_t>(schema::U64::expected, yaml_tag::kInt,
                                     plain<std::uint64_t>(yaml_scalar::parse_unsigned));
}

ReadResult<std::int64_t> YamlSource::read(schema::I64) {
    return read_typed<std::int64_t>(schema::I64::expected, yaml_tag::kInt,
                                    plain<std::int64_t>(yaml_scalar::parse_signed));
}

ReadResult<std::int32_t> YamlSource::read(schema::I32) {
    return read_typed<std::int32_t>(
        schema::I32::expected, yaml_tag::kInt, [](std::string_view s) -> std::expected<std::int32_t, std::string> {
            // The value is parsed as 64-bit first, so "3000000000" parses and then exceeds
            // 2147483647. It gets the invalid-value message rather than invalid-type.
            auto v = yaml_scalar::parse_signed(s);
            if (!v) return std::unexpected(std::string());
            if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
                return std::unexpected(read_text::invalid_value(read_text::describe_signed(*v), schema::I32::expected));
            }
            return static_cast<std::int32_t>(*v);
        });
}

ReadResult<float> YamlSource::read(schema::F32) {
    return read_typed<float>(schema::F32::expected, yaml_tag::kFloat, plain<float>(yaml_scalar::parse_float));
}

ReadResult<double> YamlSource::read(schema::F64) {
    return read_typed<double>(schema::F64::expected, yaml_tag::kFloat, plain<double>(yaml_scalar::parse_float));
}

ReadResult<JsonValue> YamlSource::read(schema::Free) { return read_untyped(Untyped::Free); }

ReadResult<ProposalType> YamlSource::read(schema::Proposal) {
    // These readers accept any scalar text, using the string expectation for non-scalars, and
    // leave the meaning of the text to from_text.
    auto s = CORVANE_TRY(read_text(schema::Str::expected));
    return ProposalType::from_text(std::move(s));
}

ReadResult<RunOn> YamlSource::read(schema::RunOnText) {
    auto s = CORVANE_TRY(read_text(schema::Str::expected));
    return RunOn::from_text(std::move(s));
}

ReadResult<PipelineStrategyKind> YamlSource::read(schema::StrategyKindText) {
    auto s = CORVANE_TRY(read_text(schema::Str::expected));
    return PipelineStrategyKind::from_text(std::move(s));
}

// The check's message has no position of its own: the enclosing record gives it.
ReadResult<std::string> YamlSource::read(schema::PresenceKey) {
    // CORVANE_TRY is not used, so a failed read returns its own result unchanged.
    auto s = read_text(schema::Str::expected);
    if (!s) return s;
    if (s->empty()) return read_failure(std::string(schema::kPresenceKeysMustNotBeEmpty));
    return s;
}

ReadResult<ImageSizeSpec> YamlSource::read(schema::ImageSize) {
    // Both read the node as buffered content, with non-finite floats kept and mappings as
    // key-value lists, before converting the shape.
    auto content = CORVANE_TRY(read_untyped(Untyped::Content));
    return image_size_from_content(content);
}

ReadResult<Representation> YamlSource::read(schema::Dim) {
    auto content = CORVANE_TRY(read_untyped(Untyped::Content));
    return representation_from_content(content);
}

// An optional field is absent when missing, empty, or a null word; a !!null tag on other text is an
// error, not a string.
ReadResult<bool> YamlSource::is_absent(const YamlEvent& e) {
    if (e.kind == YamlEventKind::Void) return true;
    // Quoted, block and collection nodes are never absent, so a quoted "" is read as a value of
    // the kind.
    if (!e.is_plain_scalar()) return false;
    if (!e.has_tag) return e.text.empty() || yaml_scalar::is_null_word(e.text);
    // A scalar with any other tag is not absent and is read as the kind. With the null tag, text
    // that is not a null word, as in `!!null x`, is an error.
    if (e.tag != yaml_tag::kNull) return false;
    if (yaml_scalar::is_null_word(e.text)) return true;
    return read_failure(read_text::invalid_value(read_text::describe_string(e.text), "null"));
}

// A unit variant: named by a local tag (the node itself then empty or a null word), or by the
// text of a scalar in any style.
ReadResult<std::size_t> YamlSource::read_unit_variant(std::span<const std::string_view> spellings) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    if (e.kind == YamlEventKind::Alias) return follow(e, [&] { return read_unit_variant(spellings); });
    bool collection = e.kind == YamlEventKind::SequenceStart || e.kind == YamlEventKind::MappingStart;
    // Used only when the node is a collection; every other kind is treated as a map here, which
    // only matters for the collection messages.
    std::string_view found = e.kind == YamlEventKind::SequenceStart ? "sequence" : "map";
    if (e.has_local_tag()) {
        // The tag without its leading '!' names the variant: `!Fast` looks up "Fast". A lookup
        // error is returned as is; any mark it lacks comes from an enclosing reader's fix.
        auto index = match_variant(std::string_view(e.tag).substr(1), spellings);
        if (!index) return index;
        if (collection) return std::unexpected(fail_at(read_text::invalid_type(found, "unit"), e));
        if (e.is_plain_scalar() && (e.text.empty() || yaml_scalar::is_null_word(e.text))) return index;
        return std::unexpected(fail_at(read_text::invalid_value(read_text::describe_string(e.text), "null"), e));
    }
    if (collection) return std::unexpected(fail_at(read_text::invalid_type(found, "a YAML tag starting with '!'"), e));
    auto index = match_variant(e.text, spellings);
    // A scalar in any style is looked up by its text, and a failed lookup is positioned at this
    // node.
    if (!index) return std::unexpected(fail_at(std::move(index.error().message), e));
    return index;
}

// ---- records ----

ReadResult<std::optional<std::string_view>> YamlSource::MapAccess::next_key() {
    // Each call trims the path back to its size when the access was made, dropping the previous
    // key's step. Only the current key's step is then on the path while its value reads.
    src.path_.resize(path_size);
    if (empty) return std::optional<std::string_view>{};
    auto ev = CORVANE_TRY(src.peek());
    // The end event is only peeked; read_record_into consumes it after the visit succeeds.
    if (ev->kind == YamlEventKind::MappingEnd) return std::optional<std::string_view>{};
    const YamlEvent& key_event = *ev;
    auto key = CORVANE_TRY(src.read_key("field identifier"));
    src.push_key_step(key_event, key);
    return std::optional<std::string_view>(key);
}

ReadStatus YamlSource::read_record_into(const Reader& reader, void* record) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    if (e.kind == YamlEventKind::Alias) return follow(e, [&] { return read_record_into(reader, record); });
    // Saved so the path can be restored whether the visit succeeds or fails, before fix takes the
    // record's own path.
    std::size_t path_size = path_.size();
    if (e.kind == YamlEventKind::MappingStart) {
        CORVANE_TRY(enter(e.mark));
        MapAccess access{*this};
        auto st = schema::visit_map(access, reader, record);
        leave();
        path_.resize(path_size);
        if (!st) return std::unexpected(fix(std::move(st.error()), e.mark));
        // Consumes the mapping's end event, which next_key left in place.
        CORVANE_TRY(next());
        return {};
    }
    // An empty node reads as a record with every field absent, so that a key with nothing under it
    // takes the defaults.
    if (e.kind == YamlEventKind::Void || (e.is_plain_scalar() && e.text.empty())) {
        MapAccess access{*this, true};
        auto st = schema::visit_map(access, reader, record);
        path_.resize(path_size);
        if (!st) return std::unexpected(fix(std::move(st.error()), e.mark));
        return {};
    }
    return std::unexpected(fail_at(yaml_scalar::invalid_type(e, "struct " + std::string(reader.name)), e));
}

// ---- free-form values and buffered content ----

// Free-form values: a local tag is refused, integers beyond 64 bits are out of range, non-finite
// floats are null, and mappings are objects. Buffered content (for the untagged readers) keeps
// non-finite floats and reads mappings as key-value lists.
ReadResult<JsonValue> YamlSource::read_untyped(Untyped mode) {
    auto ev = CORVANE_TRY(next());
    const YamlEvent& e = *ev;
    switch (e.kind) {
        case YamlEventKind::Alias: return follow(e, [&] { return read_untyped(mode); });
        // An empty node is null in both modes.
        case YamlEventKind::Void: return JsonValue(nullptr);
        default: break;
    }
    if (e.has_local_tag()) {
        return std::unexpected(fail_at(mode == Untyped::Free ? read_text::invalid_type("enum", "any valid JSON value")
                                                             : std::string(kUntaggedEnumInput),
                                       e));
    }
    if (e.kind == YamlEventKind::Scalar) return untyped_scalar(e, mode);
    // Only collections use a depth level; scalars return above.
    CORVANE_TRY(enter(e.mark));
    ReadResult<JsonValue> value;
    if (e.kind == YamlEventKind::SequenceStart) {
        auto items = read_elements<JsonValue>([&] { return read_untyped(mode); });
        if (items) {
            value = JsonValue(std::move(*items));
        } else {
            value = std::unexpected(std::move(items.error()));
        }
    } else {
        value = mode == Untyped::Free ? read_free_map() : read_content_map();
    }
    leave();
    if (!value) return std::unexpected(fix(std::move(value.error()), e.mark));
    // Consumes the collection's end event, which read_elements and the map readers only peek.
    CORVANE_TRY(next());
    return value;
}

ReadResult<JsonValue> YamlSource::untyped_scalar(const YamlEvent& e, Untyped mode) {
    using K = yaml_scalar::Resolved::Kind;
    auto r = yaml_scalar::resolve(e);
    switch (r.kind) {
        case K::Null: return JsonValue(nullptr);
        case K::Bool: return JsonValue(r.b);
        case K::Unsigned: return JsonValue(r.u);
        case K::Signed: return JsonValue(r.i);
        // Integers beyond 64 bits: free-form values report out of range, while content reports the
        // described value, for example "integer `N` as u128", as an invalid type where any value
        // was wanted.
        case K::BigUnsigned:
        case K::BigSigned:
            return std::unexpected(fail_at(mode == Untyped::Free
                                               ? std::string("JSON number out of range")
                                               : read_text::invalid_type(yaml_scalar::describe(r), "any value"),
                                           e));
        // In free-form mode .inf, -.inf and .nan become null; content keeps them as floats.
        case K::Float: return mode == Untyped::Free && !std::isfinite(r.f) ? JsonValue(nullptr) : JsonValue(r.f);
        case K::String: return JsonValue(std::move(r.text));
        // The resolver put its invalid-value message in r.text.
        case K::Invalid: break;
    }
    return std::unexpected(fail_at(std::move(r.text), e));
}

// The entries of a free-form mapping: keys are any scalar's text, in document order; a repeated
// key keeps its first place and takes the last value.
ReadResult<JsonValue> YamlSource::read_free_map() {
    JsonValue object(JsonValue::Object{});
    bool first = true;
    while (true) {
        auto ev = CORVANE_TRY(peek());
        if (ev->kind == YamlEventKind::MappingEnd) return object;
        const YamlEvent& key_event = *ev;
        // Only the wording of the expectation differs between the first key and later ones.
        auto key = CORVANE_TRY(read_key(first ? "a string key" : schema::Str::expected));
        first = false;
        push_key_step(key_event, key);
        auto value = read_untyped(Untyped::Free);
        // The step is popped before the value's result is checked, so a failed value leaves the
        // path as it was before the key.
        path_.pop_back();
        object.set(std::string(key), CORVANE_TRY(std::move(value)));
    }
}

namespace {

// Buffered maps are only ever tried as ImageSizeSpec dimensions, where an integer key names a
// field by its position (0 `width`, 1 `height`, others ignored) and a key that is neither text
// nor a non-negative integer fails the shape.
std::optional<std::string> dimension_key(JsonValue key) {
    // Key 1 gives "height" and key 7 gives "7"; keys such as -1, true or a list give nullopt.
    if (key.is_string()) return key.as_string();
    if (!key.is_unsigned()) return std::nullopt;
    switch (key.as_unsigned()) {
        case 0: return "width";
        case 1: return "height";
        default: return std::to_string(key.as_unsigned());
    }
}

}  // namespace

// The entries of a buffered mapping, keys resolved like values, in document order with repeats
// kept; a mapping with a key that cannot name a field reads as null.
ReadResult<JsonValue> YamlSource::read_content_map() {
    JsonValue::Object entries;
    bool keys_fit = true;
    while (true) {
        auto ev = CORVANE_TRY(peek());
        if (ev->kind == YamlEventKind::MappingEnd) {
            if (!keys_fit) return JsonValue(nullptr);
            return JsonValue(std::move(entries));
        }
        const YamlEvent& key_event = *ev;
        // Keys are read as full content values, so a key may be a collection or an alias; its path
        // step is then Unknown.
        auto key = read_untyped(Untyped::Content);
        if (!key) return key;
        push_key_step(key_event, key_event.text);
        auto value = read_untyped(Untyped::Content);
        path_.pop_back();
        if (!value) return value;
        auto name = dimension_key(std::move(*key));
        // A key that cannot name a field does not stop the loop. The remaining entries are still
        // read so that the stream reaches the mapping end, and then the whole mapping is null. For
        // example, {width: 3, true: 4} reads as null.
        keys_fit = keys_fit && name.has_value();
        if (name) entries.emplace_back(std::move(*name), std::move(*value));
    }
}

}  // namespace corvane::metadata
