/*
 * Runs libyaml over a text, keeps its first document as a flat list of node events with marks,
 * styles, tags and aliases turned into event indices, and renders the YAML reader's errors as
 * text. load_yaml_document builds a YamlStream whose Impl owns the parser, pulls events until the
 * document ends and records any parser or unknown-anchor error in the document. The same stream
 * then goes to finish_yaml_document, which keeps pulling to check that no second document follows,
 * so load must come first.
 */
#include "metadata/yaml_events.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <yaml.h>

namespace corvane::metadata {

std::string YamlMark::to_string() const { return fmt::format("line {} column {}", line + 1, column + 1); }

std::string YamlSyntaxError::to_string() const {
    std::string out = problem;
    if (!problem_mark.at_start()) {
        out += " at " + problem_mark.to_string();
    } else if (problem_offset != 0) {
        out += fmt::format(" at position {}", problem_offset);
    }
    if (context) {
        out += ", " + *context;
        // The context's position is added only when it differs from the problem's, so one spot is
        // not printed twice.
        bool moved = context_mark.line != problem_mark.line || context_mark.column != problem_mark.column;
        if (!context_mark.at_start() && moved) out += " at " + context_mark.to_string();
    }
    return out;
}

namespace {

std::string with_mark(std::string text, const YamlMark& mark) {
    if (!mark.at_start()) text += " at " + mark.to_string();
    return text;
}

}  // namespace

std::string MetadataYamlError::to_string() const {
    switch (kind) {
        case Kind::Message: {
            if (!positioned) return message;
            // The root path "." gives no prefix, so a root error reads "message at line L column
            // C" while a nested one reads "path: message at ...".
            std::string out = path == "." ? std::string() : path + ": ";
            return with_mark(out + message, mark);
        }
        case Kind::Syntax: return syntax ? syntax->to_string() : std::string("syntax error");
        case Kind::MoreThanOneDocument:
            return "deserializing from YAML containing more than one document is not supported";
        case Kind::RecursionLimitExceeded: return with_mark("recursion limit exceeded", mark);
        case Kind::RepetitionLimitExceeded: return "repetition limit exceeded";
        case Kind::UnknownAnchor: return with_mark("unknown anchor", mark);
    }
    return message;
}

// ---- the parser ----

struct YamlStream::Impl {
    yaml_parser_t parser{};
    // Set only once libyaml initialised the parser, so the destructor frees only a parser that
    // exists and next() can report a failed start.
    bool ready = false;

    explicit Impl(std::string_view text) {
        if (!yaml_parser_initialize(&parser)) return;
        // The parser reads these bytes in place without copying them, which is why the text must
        // outlive the stream.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        ready = true;
    }
    ~Impl() {
        if (ready) yaml_parser_delete(&parser);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    MetadataYamlError syntax_error() const {
        // Copies libyaml's problem and context fields out of the parser now; the shared_ptr lets
        // copies of the error share one record.
        auto e = std::make_shared<YamlSyntaxError>();
        e->problem = parser.problem ? parser.problem : "libyaml parser failed but there is no error";
        e->problem_offset = parser.problem_offset;
        e->problem_mark = mark_of(parser.problem_mark);
        if (parser.context) e->context = std::string(parser.context);
        e->context_mark = mark_of(parser.context_mark);
        auto out = MetadataYamlError::of_kind(MetadataYamlError::Kind::Syntax);
        out.syntax = std::move(e);
        return out;
    }

    static YamlMark mark_of(const yaml_mark_t& m) { return {m.index, m.line, m.column}; }
};

// The special members are defined here, where Impl is complete, because std::unique_ptr must see
// the full type to delete it.
YamlStream::YamlStream(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
YamlStream::~YamlStream() = default;
YamlStream::YamlStream(YamlStream&&) noexcept = default;
YamlStream& YamlStream::operator=(YamlStream&&) noexcept = default;

namespace {

// One parser event, released when it goes out of scope.
struct ParsedEvent {
    yaml_event_t event{};
    // Set only after a successful parse, so an event libyaml never filled is not deleted.
    bool filled = false;
    ~ParsedEvent() {
        if (filled) yaml_event_delete(&event);
    }
};

YamlScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return YamlScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return YamlScalarStyle::Folded;
        default: return YamlScalarStyle::Plain;
    }
}

void set_tag(YamlEvent& out, const yaml_char_t* tag) {
    if (!tag) return;
    out.has_tag = true;
    out.tag = reinterpret_cast<const char*>(tag);
}

}  // namespace

struct YamlLoader {
    // The next parser event, or the parser's error. A parser that failed once keeps failing.
    static bool next(YamlStream::Impl& impl, ParsedEvent& out, std::optional<MetadataYamlError>& error) {
        if (!impl.ready) {
            error = MetadataYamlError::of_message("YAML parser could not be initialised");
            return false;
        }
        // Once the parser has set its error it is not called again: the stored syntax error is
        // returned on every later call.
        if (impl.parser.error != YAML_NO_ERROR || !yaml_parser_parse(&impl.parser, &out.event)) {
            error = impl.syntax_error();
            return false;
        }
        out.filled = true;
        return true;
    }

    // The first document is read into a flat event list; an alias is recorded as the index of its
    // anchor's event, so readers replay the anchored node from there (YamlSource charges the replay).
    // Events after the first document are left in the stream: finish() then refuses a second one.
    static LoadedYaml load(std::string_view text) {
        // The stream is built inside the result so finish() continues from the parser that
        // produced these events; Impl sits behind a unique_ptr, so moving LoadedYaml leaves the
        // parser's address unchanged.
        LoadedYaml loaded{YamlDocument{}, YamlStream(text)};
        auto& impl = *loaded.stream.impl_;
        auto& doc = loaded.document;
        // Anchor name to event index; a later anchor of the same name overwrites the entry, so an
        // alias binds to the latest earlier one.
        std::unordered_map<std::string, std::size_t> anchors;
        bool started = false;
        while (true) {
            ParsedEvent parsed;
            // On a parser error the events collected so far are returned with doc.error set.
            if (!next(impl, parsed, doc.error)) return loaded;
            const yaml_event_t& ev = parsed.event;
            YamlEvent out;
            out.mark = YamlStream::Impl::mark_of(ev.start_mark);
            auto anchor = [&](const yaml_char_t* name) {
                // doc.events.size() is the index this event will take when it is pushed at the end
                // of the loop.
                if (name) anchors[reinterpret_cast<const char*>(name)] = doc.events.size();
            };
            switch (ev.type) {
                case YAML_STREAM_START_EVENT: continue;
                case YAML_DOCUMENT_START_EVENT: started = true; continue;
                // Stops without reading further, leaving the stream just past the first document
                // for finish().
                case YAML_DOCUMENT_END_EVENT: return loaded;
                case YAML_NO_EVENT:
                case YAML_STREAM_END_EVENT:
                    // (An empty stream is one document with no node: the reader sees absence, not an error.)
                    if (!started && doc.events.empty()) doc.events.push_back(out);  // the void event
                    return loaded;
                case YAML_ALIAS_EVENT: {
                    // An alias whose anchor was not seen earlier in this document stops the load
                    // with an UnknownAnchor error at the alias's mark.
                    auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
                    if (it == anchors.end()) {
                        doc.error = MetadataYamlError::of_kind(MetadataYamlError::Kind::UnknownAnchor, out.mark);
                        return loaded;
                    }
                    out.kind = YamlEventKind::Alias;
                    out.target = it->second;
                    break;
                }
                case YAML_SCALAR_EVENT:
                    out.kind = YamlEventKind::Scalar;
                    out.style = style_of(ev.data.scalar.style);
                    // Copied by the reported length, so a scalar holding NUL characters is kept
                    // whole.
                    out.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                    set_tag(out, ev.data.scalar.tag);
                    anchor(ev.data.scalar.anchor);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    out.kind = YamlEventKind::SequenceStart;
                    set_tag(out, ev.data.sequence_start.tag);
                    anchor(ev.data.sequence_start.anchor);
                    break;
                case YAML_MAPPING_START_EVENT:
                    out.kind = YamlEventKind::MappingStart;
                    set_tag(out, ev.data.mapping_start.tag);
                    anchor(ev.data.mapping_start.anchor);
                    break;
                case YAML_SEQUENCE_END_EVENT: out.kind = YamlEventKind::SequenceEnd; break;
                case YAML_MAPPING_END_EVENT: out.kind = YamlEventKind::MappingEnd; break;
            }
            doc.events.push_back(std::move(out));
        }
    }

    // Any parser failure here is also reported as a second document, dropping the syntax detail;
    // read_yaml_metadata checks the document's own error first, so a failure inside the first
    // document reaches the caller as that error instead.
    static std::expected<void, MetadataYamlError> finish(YamlStream& stream) {
        auto& impl = *stream.impl_;
        while (true) {
            ParsedEvent parsed;
            std::optional<MetadataYamlError> error;
            if (!next(impl, parsed, error) || parsed.event.type == YAML_DOCUMENT_START_EVENT) {
                return std::unexpected(MetadataYamlError::of_kind(MetadataYamlError::Kind::MoreThanOneDocument));
            }
            if (parsed.event.type == YAML_STREAM_END_EVENT || parsed.event.type == YAML_NO_EVENT) return {};
        }
    }
};

LoadedYaml load_yaml_document(std::string_view text) { return YamlLoader::load(text); }

std::expected<void, MetadataYamlError> finish_yaml_document(YamlStream& stream) { return YamlLoader::finish(stream); }

}  // namespace corvane::metadata
